"""Compiled code under threads: a daemon thread inside a compiled call when the interpreter
exits, and many threads making a module's first call at once. Each case runs in a fresh
child process with a time limit."""
import subprocess
import sys
import textwrap

import pytest

LIMIT = 60


def run_child(code, timeout=LIMIT):
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the child process hung")


def assert_exits_cleanly(setup, count=20, after="", runs=3):
    """Runs `setup` (which defines `body()`), then `count` daemon threads calling `body()` over
    and over; once they have all started, runs `after` and lets the interpreter exit."""
    code = textwrap.dedent(setup) + textwrap.dedent("""
        import threading, time
        started = threading.Barrier(%d + 1)
        def loop():
            started.wait()
            while True:
                try:
                    body()
                except Exception:
                    pass
        for _ in range(%d):
            threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.3)
        print("ready")
        """ % (count, count)) + after
    for _ in range(runs):
        proc = run_child(code)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert "FATAL" not in proc.stderr and "terminate" not in proc.stderr, proc.stderr[-2000:]
        assert proc.stdout.strip() == "ready", proc.stderr[-2000:]


@pytest.mark.parametrize("server, setup", [
    ("gateway", """
        from corvane.mod.tradeapi.sdk.session import GatewaySession
        session = GatewaySession("127.0.0.1", %d)
        n = iter(range(10 ** 9))
        def body():
            session.recv_response("never-%%d" %% next(n))
        """),
    ("gateway", """
        from corvane.mod.tradeapi.sdk.session import GatewaySession
        from corvane.mod.tradeapi.sdk.common.enums import PacketType
        session = GatewaySession("127.0.0.1", %d)
        def body():
            session.recv_packet(PacketType.Response)
        """),
    ("lumora_server", """
        from corvane.mod.tradeapi.sdk.lumora_session import LumoraSession
        session = LumoraSession("127.0.0.1", %d)
        def body():
            session.request_json({"ReqType": 77})
        """),
], ids=["gateway-responses", "gateway-packets", "desktop-client-requests"])
def test_exit_while_daemons_wait_in_sessions(request, server, setup):
    port = request.getfixturevalue(server).port
    assert_exits_cleanly(setup % port, after="session.close()\n")


def test_exit_while_daemons_crunch_without_the_gil():
    assert_exits_cleanly("""
        import numpy as np, pandas as pd
        from corvane.mod.zelmo.utils import factor_cleaning
        frame = pd.DataFrame(np.random.default_rng(1).random((2000, 200)))
        def body():
            factor_cleaning._four_point(frame)
        """, count=8)


@pytest.mark.parametrize("setup", [
    """
    import time, types
    from corvane import _toolkit_selftest as tk
    Probe = tk.make_class(types.ModuleType("scope"), object)
    class Slow(object):
        def __mul__(self, other):
            time.sleep(0.001)
            return self
    probe = Probe(Slow())
    def body():
        probe.double()
    """,
    # The wrapper's frame holds the argument tuple it made for the call.
    """
    import time
    from corvane import _toolkit_selftest as tk
    @tk.counted
    def nap(*args):
        time.sleep(0.001)
    def body():
        del nap.calls[:]
        nap(1, [2], "three")
    """,
], ids=["method", "wrapper"])
def test_exit_while_daemons_are_in_a_compiled_callable(setup):
    assert_exits_cleanly(setup)


# --- first use from many threads -------------------------------------------------------------

def first_calls(setup, threads=8):
    """Code where `threads` threads make their first `call()` at once after `setup`; prints
    "done" when every thread has finished."""
    return setup + """
import threading
gate = threading.Barrier(%d)
errors = []
def run():
    gate.wait()
    try:
        call()
    except BaseException as exc:
        errors.append(exc)
workers = [threading.Thread(target=run) for _ in range(%d)]
for w in workers:
    w.start()
for w in workers:
    w.join()
print("done", errors)
""" % (threads, threads)


LIVE_QUOTES = """
from corvane.mod.stock.data import live_quotes as lq
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
STOCK = Instrument(dict(order_book_id="600000.SH", enum_type=INSTRUMENT_TYPE.CS,
                        market_hq="17", symbol_hq="600000"))
ANSWER = ('<?xml version="1.0" encoding="gb2312"?><Root><DataResult><CodeIndex Code="600000">'
          '<Record><Item Id="1"><Value>3403050930</Value></Item><Item Id="11"><Value>10.5'
          '</Value></Item></Record><Record><Item Id="1"><Value>3403050931</Value></Item>'
          '<Item Id="11"><Value>10.6</Value></Item></Record></CodeIndex></DataResult></Root>'
          ).encode("gb2312")
class Api(object):
    def keldra_request(self, **kwargs):
        return ANSWER
def call():
    request = lq.StockBaseDataRequest(STOCK, data_fix_fn=lambda row, **kw: dict(row))
    request.zm_api = Api()
    request.set_start("20240305093000")
    request.set_end("20240305150000")
    assert len(request.handle_minute()) == 2
"""

PROXY = """
import pandas as pd
from corvane.mod.stock.data import live_quote_proxy as proxy
ROW = {"trade_date": pd.Timestamp("2024-03-05"), "open": 12.4, "high": 12.6, "low": 12.3,
       "close": 12.5, "volume": 200.0, "turnover": 2500.0, "ticker": "600000"}
REF = {"close": 12.34, "order_book_id": "600000.SH", "is_st": 0.0, "high_limit": 13.57}
def call():
    assert proxy._data_fix(dict(ROW), REF, {})["high_limit"] == 13.57
"""

# Live quotes with a repair callback hung in some runs before; 15 runs showed it every time.
@pytest.mark.parametrize("setup, runs", [(LIVE_QUOTES, 15), (PROXY, 5)], ids=["live_quotes",
                                                                              "proxy"])
def test_first_calls_from_many_threads_do_not_hang(setup, runs):
    code = first_calls(setup)
    for _ in range(runs):
        proc = run_child(code, timeout=30)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout.strip() == "done []", proc.stderr[-2000:]
