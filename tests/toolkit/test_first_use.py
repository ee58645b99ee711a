"""First use of compiled code's made-once objects: a daemon thread ended at interpreter exit
while it makes one must not block a later use of the same site during finalisation, and many
threads making their first calls at once all get correct results. Each case runs in fresh
child processes with a time limit."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

LIMIT = 60


def run_child(code, timeout=LIMIT):
    """Runs `code` in a fresh interpreter; a child still running after `timeout` is killed and
    reported as hung (returncode None)."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as exc:
        return subprocess.CompletedProcess(exc.cmd, None, exc.stdout or "", exc.stderr or "")


def run_children(codes, timeout=LIMIT):
    workers = min(8, os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda code: run_child(code, timeout), codes))


def text(out):
    return out.decode(errors="replace") if isinstance(out, bytes) else out


def assert_clean(proc):
    assert proc.returncode is not None, "the child hung:\n" + text(proc.stderr)[-2000:]
    assert proc.returncode == 0, text(proc.stderr)[-2000:]
    assert "FATAL" not in proc.stderr and "terminate" not in proc.stderr, proc.stderr[-2000:]


# --- a daemon thread ended inside a first use at exit ----------------------------------------

# The daemon makes the site's object with Python code that drops the GIL; the interpreter
# starts finalising meanwhile, so taking the GIL back ends the daemon inside the first use.
# `LATE` then uses the same site from the finalising main thread.
MINIMAL = """
import atexit, os, threading, time, weakref
from corvane import _toolkit_selftest as tk
inside = threading.Event()
def slow():
    inside.set()
    time.sleep(0.3)
    return "daemon"
threading.Thread(target=lambda: tk.once_probe(slow), daemon=True).start()
inside.wait()
def late(probe=tk.once_probe, write=os.write):
    write(1, ("late use: %s\\n" % probe(lambda: "late")).encode())
"""

LATE = {
    "del-in-final-collection": """
class Late(object):
    def __init__(self):
        self.me = self
    def __del__(self, late=late):
        late()
Late()
""",
    # The final collection frees the target; its weakref lives on in the sys module.
    "weakref-callback": """
import sys
class Target(object):
    pass
target = Target()
target.me = target
sys.late_ref = weakref.ref(target, lambda r, late=late: late())
del target
""",
    "atexit": """
atexit.register(late)
""",
}


@pytest.mark.parametrize("shape", sorted(LATE))
def test_late_use_after_a_daemon_ended_inside_the_first_use(shape):
    for proc in run_children([MINIMAL + LATE[shape]] * 3, timeout=30):
        assert_clean(proc)
        assert proc.stdout.startswith("late use: "), proc.stderr[-2000:]


# Daemon threads make the first calls of compiled functions as the interpreter starts to
# finalise (an exit hook lets them go); a finaliser and a weakref callback run by the final
# collection call the same functions again.
EXIT_RACE = """
import atexit, datetime, os, random, sys, threading, time, types, weakref
sys.setswitchinterval(1e-5)
from corvane import _toolkit_selftest as tk
from corvane.mod.stock.decider import slippage
from corvane.mod.stock.order import MarketOrder, Order
from zmquant.const import POSITION_EFFECT, SIDE
from zmquant.environment import Environment
Environment._env = types.SimpleNamespace(calendar_dt=datetime.datetime(2021, 1, 4, 9, 31),
                                         trading_dt=datetime.datetime(2021, 1, 4, 9, 31, 30))
model = slippage.PriceSlippage(0.002)
style = MarketOrder()
def calls(tag):
    model.get_trade_price(SIDE.BUY, 10.0)
    Order.__from_create__("000001.SZ", 100, SIDE.BUY, style, POSITION_EFFECT.OPEN)
    tk.once_probe(lambda: time.sleep(0.001) or tag)
def late(tag, calls=calls, write=os.write):
    try:
        calls(tag)
    finally:
        write(1, (tag + "\\n").encode())
go = threading.Event()
def daemon():
    go.wait()
    calls("daemon")
for _ in range(4):
    threading.Thread(target=daemon, daemon=True).start()
class Late(object):
    def __init__(self):
        self.me = self
    def __del__(self, late=late):
        late("del")
Late()
class Target(object):
    pass
target = Target()
target.me = target
sys.late_ref = weakref.ref(target, lambda r, late=late: late("ref"))
del target
def release():
    go.set()
    time.sleep(random.random() * 0.001)
atexit.register(release)
"""


def test_first_calls_of_daemons_at_exit_never_hang():
    runs = run_children([EXIT_RACE] * 100)
    hung = sum(proc.returncode is None for proc in runs)
    assert hung == 0, "%d of 100 children hung" % hung
    for proc in runs:
        assert_clean(proc)
        assert sorted(proc.stdout.split()) == ["del", "ref"], proc.stderr[-2000:]


# --- many threads making the first calls at once ---------------------------------------------

FIRST_CALLS = """
import datetime, itertools, threading, time, types
from corvane import _toolkit_selftest as tk
from corvane.mod.stock import order, trade
from corvane.mod.stock.decider import slippage, tax
from zmquant.const import POSITION_EFFECT, SIDE
from zmquant.environment import Environment
Environment._env = types.SimpleNamespace(
    calendar_dt=datetime.datetime(2021, 1, 4, 9, 31),
    trading_dt=datetime.datetime(2021, 1, 4, 9, 31, 30),
    get_instrument=lambda obid: types.SimpleNamespace(type="stock"))
# Fresh id iterators are made by Python code that drops the GIL.
def slow_id_gen():
    time.sleep(0.01)
    return itertools.count(1)
order.id_gen = trade.id_gen = slow_id_gen
made = []
def make():
    made.append(1)
    time.sleep(0.01)
    return object()
THREADS = %d
gate = threading.Barrier(THREADS)
results, errors = [], []
def run():
    gate.wait()
    try:
        price = slippage.PriceSlippage(0.002).get_trade_price(SIDE.SELL, 10)
        o = order.Order.__from_create__("000001.SZ", 100, SIDE.BUY, order.cal_style(9.5, None),
                                        POSITION_EFFECT.OPEN)
        t = trade.Trade.__from_create__(o.order_id, 9.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN,
                                        "000001.SZ")
        taxed = tax.StockTax().cal_tax("000001.SZ", 10, 100, SIDE.SELL)
        results.append((price, o.order_id, o.limit_price, t.exec_id, taxed, tk.once_probe(make)))
    except BaseException as exc:
        errors.append(repr(exc))
workers = [threading.Thread(target=run) for _ in range(THREADS)]
for w in workers:
    w.start()
for w in workers:
    w.join()
assert not errors, errors
prices, order_ids, limits, exec_ids, taxes, probes = zip(*results)
assert len(results) == THREADS
assert all(abs(p - 9.99) < 1e-9 for p in prices), prices
assert sorted(order_ids) == list(range(1, THREADS + 1)), order_ids
assert sorted(exec_ids) == list(range(1, THREADS + 1)), exec_ids
assert set(limits) == {9.5} and all(abs(t - 1.0) < 1e-9 for t in taxes), (limits, taxes)
assert len(set(map(id, probes))) == 1 and tk.once_probe(make) is probes[0]
print("ok", len(made))
"""


@pytest.mark.parametrize("threads", [8, 16])
def test_threads_racing_first_calls_get_correct_results(threads):
    runs = run_children([FIRST_CALLS % threads] * 10)
    for proc in runs:
        assert_clean(proc)
        assert proc.stdout.split()[0] == "ok", proc.stderr[-2000:]
