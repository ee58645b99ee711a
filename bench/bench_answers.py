"""Decoding of SDK answers by the client against the same decoding written directly.

Run by hand after a build: .venv/bin/python bench/bench_answers.py
Each row decodes one answer body with `zm_api._handle_response` (the size limit, the pickle and
MessagePack checks, the stepwise inflation) and with the plain library calls
`msgpack.unpackb(zlib.decompress(pickle.loads(body)))` (pickle fallback: `pickle.loads` of the
inflated bytes), alternating the two in one run and keeping the best of nine rounds. Answers
are checked equal first. The overhead column is client time / direct time - 1.
"""

import pickle
import timeit
import types
import zlib

import msgpack
import numpy as np
import pandas as pd

from corvane.mod.zelmo.utils import zmrpc


def direct(body):
    packed = zlib.decompress(pickle.loads(body))
    try:
        return msgpack.unpackb(packed, raw=False, strict_map_key=False)
    except Exception:
        return pickle.loads(packed)


def client(body):
    return zmrpc.zm_api._handle_response(types.SimpleNamespace(status_code=200, content=body))


def answers():
    rng = np.random.default_rng(7)
    rows = [{"code": "%06d.XSHE" % i, "close": float(rng.random() * 50), "volume": int(i * 100)}
            for i in range(5000)]
    frame = pd.DataFrame({
        "open": rng.random(250_000), "close": rng.random(250_000),
        "volume": rng.integers(0, 10**6, 250_000),
        "code": np.repeat(["000001.XSHE", "600000.XSHG"], 125_000),
    }, index=pd.date_range("2015-01-01", periods=250_000, freq="min"))
    small = {"trading_dates": ["2021-01-%02d" % d for d in range(4, 9)]}
    yield "msgpack, small dict", zlib.compress(msgpack.packb(small)), 20000
    yield "msgpack, 5,000 rows", zlib.compress(msgpack.packb(rows)), 200
    yield "pickle, 250,000-row frame", zlib.compress(pickle.dumps(frame, 4)), 20
    yield "pickle, 5,000 rows", zlib.compress(pickle.dumps(rows, 4)), 200


def equal(a, b):
    if isinstance(a, pd.DataFrame):
        return a.equals(b)
    return a == b


def main():
    print("| answer | body bytes | client us | direct us | overhead |")
    print("|---|---|---|---|---|")
    for name, packed, number in answers():
        body = pickle.dumps(packed)
        assert equal(client(body), direct(body))
        ours = theirs = float("inf")
        for _ in range(9):
            ours = min(ours, timeit.timeit(lambda: client(body), number=number) / number)
            theirs = min(theirs, timeit.timeit(lambda: direct(body), number=number) / number)
        print(f"| {name} | {len(body)} | {ours * 1e6:.1f} | {theirs * 1e6:.1f} | "
              f"{(ours / theirs - 1) * 100:+.1f}% |")


if __name__ == "__main__":
    main()
