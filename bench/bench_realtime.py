"""The live run's file reads and writes against plain Python versions of the same behaviour
(run by hand: .venv/bin/python bench/bench_realtime.py).

Contenders: reading a trade log of 10^4 and 10^5 fills (decode, time conversion, bounds,
stable sort) and one run attribute assignment and read (read, merge, a temporary file made
durable and renamed over the old one). Answers are checked equal first; the best of five
rounds is kept."""
import json
import operator
import os
import tempfile
import timeit
from types import SimpleNamespace

import pandas as pd

from corvane.mod.realtime.realtime import JSONAttrs, RealtimeService


def py_get_tradelogs(path, start_time=None, end_time=None):
    start_time = pd.Timestamp(start_time) if start_time else None
    end_time = pd.Timestamp(end_time) if end_time else None
    records = []
    with open(path) as f:
        for line in f:
            record = json.loads(line)
            record["dt"] = dt = pd.Timestamp(record["dt"])
            if start_time is not None and dt < start_time:
                continue
            if end_time is not None and dt > end_time:
                continue
            records.append(record)
    records.sort(key=operator.itemgetter("dt"))
    return records


class PyAttrs(object):
    def __init__(self, path):
        self.path = path

    def read(self):
        try:
            with open(self.path) as f:
                return json.loads(f.read())
        except FileNotFoundError:
            return {}

    def get(self, name, default=None):
        return self.read().get(name, default)

    def __setitem__(self, name, value):
        content = self.read()
        content[name] = value
        text = json.dumps(content)
        fd, tmp = tempfile.mkstemp(prefix=".__attrs__.", dir=os.path.dirname(self.path))
        with os.fdopen(fd, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)


def trade_log(path, n):
    start = pd.Timestamp("2021-06-01 09:31")
    with open(path, "w") as f:
        for i in range(n):
            # Out of order in blocks, as fills of several runs may be.
            dt = start + pd.Timedelta(minutes=(i * 7919) % n)
            f.write(json.dumps({"dt": str(dt), "symbol_ty": "CUSTOM", "asset_code": "%06d.XSHE" % (i % 50),
                                "operation_type": "BUY", "trade_amount": 100, "trade_price": 10.5,
                                "trade_value": 1050.0, "commissions": 5.0, "cost": None,
                                "order_id": i}) + "\n")


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    directory = tempfile.mkdtemp(prefix="bench-realtime-")
    path = os.path.join(directory, "trade_logs")
    service = SimpleNamespace(_persist_path=directory)
    read = RealtimeService.get_tradelogs
    print("%-44s %12s %12s %8s" % ("operation", "C++", "Python", "C++/Py"))
    for n in (10 ** 4, 10 ** 5):
        trade_log(path, n)
        for bounds in ((None, None), ("2021-06-01 12:00", "2021-06-02")):
            assert read(service, *bounds) == py_get_tradelogs(path, *bounds)
            cpp = best(lambda: read(service, *bounds), 1)
            py = best(lambda: py_get_tradelogs(path, *bounds), 1)
            label = "get_tradelogs %d lines%s" % (n, " bounded" if bounds[0] else "")
            print("%-44s %10.2f ms %10.2f ms %8.2f" % (label, cpp * 1e3, py * 1e3, cpp / py))
    cpp_store = JSONAttrs(os.path.join(directory, "a"))
    py_store = PyAttrs(os.path.join(directory, "b"))
    for store in (cpp_store, py_store):
        store["signal_mode"] = True
        store["last_run_dt"] = "2021-06-01 10:00:00"
    assert cpp_store.read() == py_store.read()
    for label, cpp_fn, py_fn, number in (
            ("attribute assignment (durable)",
             lambda: cpp_store.__setitem__("last_run_dt", "2021-06-01 10:01:00"),
             lambda: py_store.__setitem__("last_run_dt", "2021-06-01 10:01:00"), 200),
            ("attribute read", lambda: cpp_store.get("last_run_dt"),
             lambda: py_store.get("last_run_dt"), 20000)):
        cpp = best(cpp_fn, number)
        py = best(py_fn, number)
        print("%-44s %10.2f us %10.2f us %8.2f" % (label, cpp * 1e6, py * 1e6, cpp / py))


if __name__ == "__main__":
    main()
