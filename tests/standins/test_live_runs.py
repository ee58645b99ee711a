"""Live runs of the engine stand-in: a trading day as a series of single-step runs in resume
mode over the sample data, configured as the real-time service configures each bar, with the
state, the strategy context, the trade log and the order relay carried between them."""
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import uuid
from unittest import mock

import pandas as pd
import pytest

from corvane.mod.realtime.order_relay import OrderRelay
from corvane.mod.zelmo.modules.qycelery_utils.qypaper import QyPaper
from corvane.mod.zelmo.simulate import SimulateService
from corvane.mod.zelmo.utils.paths import get_user_path
from zmquant import live
from zmquant.environment import Environment
from zmquant.live import commit_step, read_committed, recover_step
from zmquant.main import run
from zmquant.utils.disk_persist_provider import DiskPersistProvider
from zmquant.utils.exception import ZMUserError
from zmquant.utils.logger import basic_system_log
from gateway_server import call_within

CAPITAL = 100000
DAY = "2020-12-28"  # a day with one-minute bars of 000001.SZ; 2020-12-29 has them too
STATE_FILES = ["broker", "live_day", "portfolio", "user_context"]

# Buys 100 shares at each bar and notes each engine phase it sees in its context.
STRATEGY = """\
def init(context):
    context.n = 0
    context.events = ["init"]
    update_universe("000001.SZ")

def before_trading(context):
    context.events.append("before")

def handle_bar(context, bar_dict):
    context.n += 1
    context.events.append("bar " + context.now.strftime("%H:%M"))
    order_shares("000001.SZ", 100)

def after_trading(context):
    context.events.append("after")
"""


@pytest.fixture(autouse=True)
def _engine(sample_data):
    yield
    Environment.del_instance()


@pytest.fixture
def persist_path():
    # Under the user's own persist directory, where the paper-account reader may read.
    path = os.path.join(get_user_path("persist"), "live-" + uuid.uuid4().hex[:12])
    os.makedirs(path, mode=0o700)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def bar_config(dt, path, first, frequency="MINUTE", trade_api=None, signal_mode=True,
               source=STRATEGY, accounts=None):
    """The engine configuration of one live bar, built as the real-time service builds it."""
    dt = pd.Timestamp(dt)
    service = SimulateService(None, None, None, None)
    config = {
        "base": {"frequency": service.map_frequncy[frequency], "start_date": dt,
                 "end_date": dt, "benchmark": None, "current_dt": dt, "resume_mode": True,
                 "persist": True, "persist_mode": "on_normal_exit"},
        "extra": {"force_run_init_when_pt_resume": first},
        "mod": {"zelmo": {"enable_stream_output": False},
                "realtime": {"enabled": True, "priority": 110, "persist_path": path,
                             "trade_api": trade_api, "signal_mode": signal_mode}}}
    if accounts:
        config["base"]["accounts"] = dict(accounts)
    return service.gen_mod_config(config, "stock", CAPITAL, source_code=source)


def step(dt, path, first=False, source=STRATEGY, **kwargs):
    """Runs one live step; answers the strategy's context afterwards."""
    run(bar_config(dt, path, first, source=source, **kwargs), source_code=source)
    return Environment.get_instance().user_strategy.context


def trade_log(path):
    with open(os.path.join(path, "trade_logs"), encoding="ascii") as f:
        text = f.read()
    assert text == "" or text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def state(path):
    files = {}
    for name in STATE_FILES:
        with open(os.path.join(path, name), "rb") as f:
            files[name] = f.read()
    return files


def holdings():
    positions = Environment.get_instance().portfolio.positions
    return {k: p.quantity for k, p in positions.items() if p.quantity}


@pytest.mark.parametrize("frequency, steps", [
    # step time, the phases the strategy has seen after that step
    ("MINUTE", [
        ("2020-12-28 09:00", ["init", "before"]),
        ("2020-12-28 09:31", ["init", "before", "bar 09:31"]),
        ("2020-12-28 09:32", ["init", "before", "bar 09:31", "bar 09:32"]),
        ("2020-12-28 12:00", ["init", "before", "bar 09:31", "bar 09:32"]),
        ("2020-12-28 13:01", ["init", "before", "bar 09:31", "bar 09:32", "bar 13:01"]),
        ("2020-12-28 15:00", ["init", "before", "bar 09:31", "bar 09:32", "bar 13:01",
                              "bar 15:00", "after"]),
        ("2020-12-28 15:01", ["init", "before", "bar 09:31", "bar 09:32", "bar 13:01",
                              "bar 15:00", "after"]),
    ]),
    ("DAILY", [
        ("2020-12-28 04:00", ["init", "before"]),
        ("2020-12-28 09:26", ["init", "before"]),
        ("2020-12-28 09:30", ["init", "before", "bar 09:30"]),
        ("2020-12-28 09:31", ["init", "before", "bar 09:30"]),
        ("2020-12-28 15:15", ["init", "before", "bar 09:30", "after"]),
        ("2020-12-28 15:30", ["init", "before", "bar 09:30", "after"]),
    ]),
    # A day that does not trade publishes nothing; the first step still runs init.
    ("MINUTE", [
        ("2020-12-26 10:00", ["init"]),
        ("2020-12-27 10:00", ["init"]),
        ("2020-12-28 09:31", ["init", "before", "bar 09:31"]),
    ]),
    # The first step of the day may come late: the phases due then run in their order.
    ("DAILY", [("2020-12-28 15:15", ["init", "before", "bar 15:15", "after"])]),
    ("MINUTE", [("2020-12-28 15:00", ["init", "before", "bar 15:00", "after"])]),
])
def test_a_trading_day_step_by_step(persist_path, frequency, steps):
    for i, (dt, seen) in enumerate(steps):
        context = step(dt, persist_path, first=i == 0, frequency=frequency)
        assert context.events == seen, dt
        bars = sum(e.startswith("bar") for e in seen)
        assert context.n == bars
        assert holdings() == ({"000001.SZ": 100 * bars} if bars else {})
    assert sorted(os.listdir(persist_path)) == sorted(STATE_FILES + ["trade_logs"])


def test_cash_and_positions_carry_over_and_match_the_trade_log(persist_path):
    for i, minute in enumerate(["09:31", "09:32", "09:33"]):
        step("%s %s" % (DAY, minute), persist_path, first=i == 0)
    rows = trade_log(persist_path)
    assert [r["dt"] for r in rows] == ["2020-12-28 09:31:00", "2020-12-28 09:32:00",
                                       "2020-12-28 09:33:00"]
    assert [pd.Timestamp(r["dt"]) for r in rows] == [
        pd.Timestamp("2020-12-28 09:31"), pd.Timestamp("2020-12-28 09:32"),
        pd.Timestamp("2020-12-28 09:33")]
    assert {(r["symbol_ty"], r["asset_code"], r["trade_amount"], r["operation_type"], r["cost"])
            for r in rows} == {("CUSTOM", "000001.SZ", 100, "BUY", None)}
    paid = sum(r["trade_value"] + r["commissions"] for r in rows)
    portfolio = Environment.get_instance().portfolio
    assert portfolio.cash == pytest.approx(CAPITAL - paid)
    assert holdings() == {"000001.SZ": 300}


@pytest.mark.parametrize("force, events, counter", [
    (False, ["init", "before", "bar 09:31", "bar 09:32"], 2),
    # Init runs again and starts the context afresh; the account is kept.
    (True, ["init", "bar 09:32"], 1),
])
def test_init_runs_on_the_first_step_or_when_forced(persist_path, force, events, counter):
    step(DAY + " 09:31", persist_path, first=True)
    context = step(DAY + " 09:32", persist_path, first=force)
    assert (context.events, context.n) == (events, counter)
    assert holdings() == {"000001.SZ": 200}


def test_a_day_left_unsettled_is_settled_before_the_next_one(persist_path):
    sell_next_day = STRATEGY.replace(
        'order_shares("000001.SZ", 100)',
        'order_shares("000001.SZ", 100 if context.now.day == 28 else -100)')
    step("2020-12-28 09:31", persist_path, first=True, source=sell_next_day)
    context = step("2020-12-29 09:31", persist_path, source=sell_next_day)
    assert context.events == ["init", "before", "bar 09:31", "after", "before", "bar 09:31"]
    # Bought on the first day, the shares could be sold on the next.
    assert [(r["dt"], r["trade_amount"]) for r in trade_log(persist_path)] == [
        ("2020-12-28 09:31:00", 100), ("2020-12-29 09:31:00", -100)]
    assert holdings() == {}


def test_the_context_keeps_plain_values_only(persist_path, caplog):
    source = STRATEGY + textwrap.dedent("""\

        import datetime

        def before_trading(context):
            context.events.append("before")
            context.table = {"a": [1, 2.5, None, True, "x"], "b": {"c": []}}
            context.when = datetime.date(2020, 1, 2)
            context.keys = {1: "one"}
        """)
    with caplog.at_level(logging.WARNING, logger="zmquant.system_log"):
        step(DAY + " 09:31", persist_path, first=True, source=source)
    warnings = sorted(r.getMessage() for r in caplog.records
                      if r.name == "zmquant.system_log" and r.getMessage().startswith("context."))
    assert len(warnings) == 2
    assert "context.keys" in warnings[0] and "dict" in warnings[0]
    assert "context.when" in warnings[1] and "date" in warnings[1]
    with open(os.path.join(persist_path, "user_context"), encoding="utf-8") as f:
        assert json.load(f) == {"n": 1, "events": ["init", "before", "bar 09:31"],
                                "table": {"a": [1, 2.5, None, True, "x"], "b": {"c": []}}}
    context = step(DAY + " 09:32", persist_path, source=source)
    assert context.table == {"a": [1, 2.5, None, True, "x"], "b": {"c": []}}
    assert not hasattr(context, "when") and not hasattr(context, "keys")


def test_a_failed_step_persists_nothing(persist_path):
    failing = STRATEGY.replace("    context.n += 1\n", "    context.n += 1\n    1 / 0\n")
    step(DAY + " 09:31", persist_path, first=True)
    before, log = state(persist_path), trade_log(persist_path)
    with pytest.raises(ZMUserError, match="ZeroDivisionError"):
        step(DAY + " 09:32", persist_path, source=failing)
    assert state(persist_path) == before and trade_log(persist_path) == log
    # The next step goes on from the last state persisted.
    context = step(DAY + " 09:33", persist_path)
    assert context.events == ["init", "before", "bar 09:31", "bar 09:33"]
    assert holdings() == {"000001.SZ": 200}


def test_a_step_failing_after_a_fill_keeps_neither_the_fill_nor_its_log_line(persist_path):
    failing = STRATEGY.replace('    order_shares("000001.SZ", 100)\n',
                               '    order_shares("000001.SZ", 100)\n    1 / 0\n')
    step(DAY + " 09:31", persist_path, first=True)
    before, log = state(persist_path), trade_log(persist_path)
    with pytest.raises(ZMUserError, match="ZeroDivisionError"):
        step(DAY + " 09:32", persist_path, source=failing)
    assert state(persist_path) == before and trade_log(persist_path) == log
    assert len(log) == 1


@pytest.mark.parametrize("name", ["portfolio", "trade_logs"])
def test_a_fifo_among_the_run_files_fails_the_step_without_waiting(persist_path, name):
    step(DAY + " 09:31", persist_path, first=True)
    os.unlink(os.path.join(persist_path, name))
    os.mkfifo(os.path.join(persist_path, name))
    with pytest.raises(OSError):
        call_within(step, DAY + " 09:32", persist_path, timeout=60)


def test_the_trade_log_starts_with_the_positions_held(persist_path):
    # A back-test leaves a held position in the directory; the live run takes it over.
    buy = "def handle_bar(context, bar_dict):\n    order_shares('000001.SZ', 300)\n"
    config = SimulateService(None, None, None, None).gen_mod_config(
        {"base": {"start_date": "2020-12-24", "end_date": "2020-12-24", "persist": True,
                  "persist_path": persist_path}, "mod": {"analyser": {"enabled": False}}},
        "stock", CAPITAL)
    run(config, buy, show_progress=False)
    held = Environment.get_instance().portfolio.positions["000001.SZ"]
    quantity, avg_price = held.quantity, held.avg_price
    assert not os.path.exists(os.path.join(persist_path, "trade_logs"))
    step(DAY + " 09:31", persist_path, first=True)
    step(DAY + " 09:32", persist_path)
    rows = trade_log(persist_path)
    assert rows[0] == {"symbol_ty": "INIT", "dt": "2020-12-28 09:31:00", "order_id": None,
                       "asset_code": "000001.SZ", "trade_price": avg_price,
                       "commissions": 0, "trade_amount": quantity,
                       "trade_value": pytest.approx(quantity * avg_price),
                       "operation_type": "BUY", "cost": None}
    assert quantity == 300
    assert [r["symbol_ty"] for r in rows] == ["INIT", "CUSTOM", "CUSTOM"]
    assert set(rows[0]) == set(rows[1])


def test_a_first_step_without_positions_creates_an_empty_log(persist_path):
    step(DAY + " 09:00", persist_path, first=True)
    assert trade_log(persist_path) == []


def test_the_paper_account_reader_reads_the_persisted_day(persist_path):
    for i, minute in enumerate(["09:31", "09:32", "15:00"]):
        step("%s %s" % (DAY, minute), persist_path, first=i == 0)
    portfolio = Environment.get_instance().portfolio
    cash, total = portfolio.cash, portfolio.total_value
    Environment.del_instance()
    reader = QyPaper("STOCK", "MINUTE", "live", CAPITAL, persist_path)
    assert reader.ending_cash == pytest.approx(cash)
    assert reader.total_asset_value == pytest.approx(total)
    assert [(r["asset_code"], r["pos_amount"]) for r in reader.positions] == [
        ("000001.SZ", 300)]
    del reader


class FakeTradeApi(object):
    """A broker API that records its orders; it holds a login that must go nowhere."""

    password = "pw-" + uuid.uuid4().hex

    def __init__(self):
        self.orders = []

    def order(self, *args, **kwargs):
        self.orders.append((args, kwargs))
        return len(self.orders)

    def __repr__(self):
        return "FakeTradeApi(password=%s)" % self.password


@pytest.mark.parametrize("calls, relayed", [
    ("order_shares('000001.SZ', 100)", [(("000001.SZ", 100, None), {})]),
    ("order_shares('000001.SZ', 200, price=1.5)", [(("000001.SZ", 200, 1.5), {})]),
    # Refused by the engine (not enough cash): not sent.
    ("order_shares('000001.SZ', 10 ** 9)", []),
    ("order_shares('000001.SZ', 100); order_shares('000001.SZ', -100)",
     [(("000001.SZ", 100, None), {})]),
    ("buy_open(get_dominant_future('RB'), 2); sell_close(get_dominant_future('RB'), 1)",
     [(("RB2101", 2, None), {}), (("RB2101", -1, None), {"comb_offset_flag": "1"})]),
])
def test_orders_are_relayed_to_the_trade_api(persist_path, caplog, calls, relayed):
    api = FakeTradeApi()
    source = ("def init(context):\n    update_universe(['000001.SZ', get_dominant_future('RB')])\n"
              "def handle_bar(context, bar_dict):\n    %s\n" % calls)
    with caplog.at_level(logging.DEBUG):
        step(DAY + " 09:31", persist_path, first=True, source=source, trade_api=api,
             signal_mode=False, accounts={"stock": CAPITAL, "future": CAPITAL})
    relay = Environment.get_instance()._order_relay
    assert isinstance(relay, OrderRelay)
    assert (relay.trade_api, relay.signal_mode) == (api, False)
    assert api.orders == relayed
    for name in os.listdir(persist_path):
        with open(os.path.join(persist_path, name), "rb") as f:
            assert api.password.encode() not in f.read()
    assert api.password not in caplog.text


def test_without_a_trade_api_the_relay_is_unbound(persist_path):
    step(DAY + " 09:31", persist_path, first=True)
    relay = Environment.get_instance()._order_relay
    assert relay.trade_api is None and relay.trade_apis is None


def steps_script(times, persist_path, first=True):
    """A script running one live step per time of `times` over `persist_path` (the first step
    of a new run initialises it when `first`)."""
    code = """\
        import pandas as pd
        from corvane.mod.zelmo.simulate import SimulateService
        from zmquant.main import run
        for i, dt in enumerate(TIMES):
            dt = pd.Timestamp(dt)
            config = {"base": {"frequency": "1m", "start_date": dt, "end_date": dt,
                               "current_dt": dt, "resume_mode": True, "persist": True,
                               "persist_mode": "on_normal_exit"},
                      "extra": {"force_run_init_when_pt_resume": FIRST and i == 0},
                      "mod": {"realtime": {"enabled": True, "persist_path": PATH}}}
            config = SimulateService(None, None, None, None).gen_mod_config(
                config, "stock", CAPITAL, source_code=STRATEGY)
            run(config, source_code=STRATEGY)
        """
    for key, value in {"TIMES": list(times), "PATH": persist_path, "CAPITAL": CAPITAL,
                       "STRATEGY": STRATEGY, "FIRST": first}.items():
        code = code.replace(key, repr(value))
    return textwrap.dedent(code)


def test_a_restart_in_another_process_applies_its_fills(persist_path, run_python):
    # Fill ids start again in a new process; the restored account must not take the new
    # fills for ones it applied already.
    home = os.environ["HOME"]
    run_python(steps_script([DAY + " 09:31", DAY + " 09:32"], persist_path), home=home)
    run_python(steps_script([DAY + " 09:33"], persist_path, first=False), home=home)
    context = step(DAY + " 09:34", persist_path)
    assert context.n == 4
    assert len(trade_log(persist_path)) == 4
    assert holdings() == {"000001.SZ": 400}


def test_the_run_log_takes_extra_fields_and_warnings(caplog):
    with caplog.at_level(logging.INFO, logger="zmquant.basic_system_log"):
        basic_system_log.info("realtime_run_time_delta", extra={"status": "success"})
        basic_system_log.warn("traceback text")
    assert [(r.levelname, r.getMessage(), r.extra) for r in caplog.records] == [
        ("INFO", "realtime_run_time_delta", {"status": "success"}),
        ("WARNING", "traceback text", None)]


LIMIT_BUY = """\
def init(context):
    update_universe("000001.SZ")

def handle_bar(context, bar_dict):
    if not hasattr(context, "placed"):
        context.placed = order_shares("000001.SZ", 100, price=LIMIT).order_id
"""


def test_an_open_order_waits_for_a_later_step(persist_path):
    step(DAY + " 09:00", persist_path, first=True, source=LIMIT_BUY.replace("LIMIT", "1"))
    closes = Environment.get_instance().data_proxy.history_bars(
        "000001.SZ", 10, "1m", "close", pd.Timestamp(DAY + " 09:40"))
    limit = float(min(closes[1:]))
    assert closes[0] > limit
    fills_at = 32 + [float(c) <= limit for c in closes[1:]].index(True)
    source = LIMIT_BUY.replace("LIMIT", repr(limit))
    for minute in range(31, fills_at + 1):
        step("%s 09:%02d" % (DAY, minute), persist_path, source=source)
        assert bool(trade_log(persist_path)) == (minute == fills_at)
    assert [(r["dt"], r["trade_price"], r["order_id"]) for r in trade_log(persist_path)] == [
        ("%s 09:%02d:00" % (DAY, fills_at), float(closes[fills_at - 31]), mock.ANY)]
    assert holdings() == {"000001.SZ": 100}


def test_an_order_left_open_is_cancelled_at_the_day_end(persist_path):
    sell_high = STRATEGY.replace(
        'order_shares("000001.SZ", 100)',
        'order_shares("000001.SZ", 100) if context.n == 1 else '
        'order_shares("000001.SZ", -100, price=99.0) if context.n == 2 else None')
    step("2020-12-25 09:31", persist_path, first=True, source=sell_high)
    step("2020-12-28 09:31", persist_path, source=sell_high)
    step("2020-12-28 09:32", persist_path, source=sell_high)
    account = Environment.get_instance().portfolio.stock_account
    assert [o.limit_price for o in Environment.get_instance().broker.get_open_orders()] == [99.0]
    assert account.positions["000001.SZ"].sellable == 0
    step("2020-12-28 15:00", persist_path, source=sell_high)
    account = Environment.get_instance().portfolio.stock_account
    assert Environment.get_instance().broker.get_open_orders() == []
    assert account.positions["000001.SZ"].sellable == 100


# ---- readers of a run a kill left with a step journal ---------------------------------------

class Killed(BaseException):
    pass


def killed_while_writing_the_log(dt, path):
    """Runs a step that stops once its journal and state files are written, before its trade-log
    lines, as a kill there leaves it."""
    def kill(*args):
        raise Killed()

    with mock.patch("zmquant.live._write_log", kill), pytest.raises(Killed):
        step(dt, path)
    Environment.del_instance()


def service_over(path):
    from corvane.mod.realtime.realtime import realtime_trade

    return realtime_trade("STOCK", "MINUTE", dry_run=True, name=os.path.basename(path),
                          source_code=STRATEGY, capital_base=CAPITAL, benchmark=None)


def folder_bytes(path):
    return {name: (open(os.path.join(path, name), "rb").read()
                   if os.path.isfile(os.path.join(path, name)) else None)
            for name in os.listdir(path)}


def read_all(path, svc):
    """What each reader makes of the folder: the paper account's holdings and cash, the trade
    log's fills and the profit statistics' quantities."""
    reader = QyPaper("STOCK", "MINUTE", "live", CAPITAL, path)
    try:
        held = {r["asset_code"]: r["pos_amount"] for r in reader.positions}
        cash = reader.ending_cash
    finally:
        del reader
        Environment.del_instance()
    fills = svc.get_tradelogs()
    profit = svc.calcu_symbol_profit().df("000001.SZ")
    return held, cash, fills, profit


def test_readers_see_a_step_left_unfinished_as_applied_and_write_nothing(persist_path):
    step(DAY + " 09:31", persist_path, first=True)
    Environment.del_instance()
    killed_while_writing_the_log(DAY + " 09:32", persist_path)
    svc = service_over(persist_path)
    before = folder_bytes(persist_path)
    assert "live_step" in before and len(trade_log(persist_path)) == 1
    held, cash, fills, profit = read_all(persist_path, svc)
    assert [str(r["dt"]) for r in fills] == ["2020-12-28 09:31:00", "2020-12-28 09:32:00"]
    assert held == {"000001.SZ": sum(r["trade_amount"] for r in fills)} == {"000001.SZ": 200}
    assert cash == pytest.approx(CAPITAL - sum(r["trade_value"] + r["commissions"]
                                               for r in fills))
    assert profit["数量"].tolist() == [r["trade_amount"] for r in fills]
    # Honoured in place: the folder stays as the kill left it, for the next step to complete.
    assert folder_bytes(persist_path) == before
    step(DAY + " 09:33", persist_path)
    assert "live_step" not in os.listdir(persist_path)
    Environment.del_instance()
    after = svc.get_tradelogs()
    assert after[:2] == fills and len(after) == 3


def test_a_reader_of_a_folder_it_cannot_write_honours_the_journal(persist_path, run_python):
    step(DAY + " 09:31", persist_path, first=True)
    Environment.del_instance()
    killed_while_writing_the_log(DAY + " 09:32", persist_path)
    before = folder_bytes(persist_path)
    # Every write into the folder fails in the reading process, as in a read-only folder.
    code = """\
        import json, os, sys
        folder = PATH

        def read_only(event, args):
            if event == "open":
                path, mode, flags = args
                writes = any(c in mode for c in "wax+") if mode else flags & (
                    os.O_WRONLY | os.O_RDWR | os.O_CREAT)
            elif event in ("os.rename", "os.remove", "os.truncate", "os.mkdir", "os.chmod"):
                path, writes = args[0], True
            else:
                return
            if writes and isinstance(path, str) and path.startswith(folder):
                raise PermissionError(13, "Read-only folder", path)

        sys.addaudithook(read_only)
        from corvane.mod.zelmo.modules.qycelery_utils.qypaper import QyPaper
        from corvane.mod.realtime.realtime import RealtimeService
        reader = QyPaper("STOCK", "MINUTE", "live", 100000, folder)
        held = {r["asset_code"]: r["pos_amount"] for r in reader.positions}
        svc = RealtimeService.__new__(RealtimeService)
        svc._persist_path = folder
        fills = [r["trade_amount"] for r in svc.get_tradelogs()]
        print(json.dumps([held, reader.ending_cash, fills]))
        """
    proc = run_python(code.replace("PATH", repr(persist_path)), home=os.environ["HOME"])
    held, cash, fills = json.loads(proc.stdout)
    assert held == {"000001.SZ": sum(fills)} == {"000001.SZ": 200}
    assert folder_bytes(persist_path) == before


def _journal(**fields):
    journal = {"log_size": 0, "log_lines": "", "state": {}}
    journal.update(fields)
    return json.dumps(journal).encode()


HOSTILE_JOURNALS = [
    # what lies at the journal's name, the error
    ("fifo", (OSError, "not a regular file")),
    ("link out", (OSError, "not a regular file")),
    ("link within", (OSError, "not a regular file")),
    ("directory", (IsADirectoryError, "Is a directory")),
    (b'{"log_size": 0, "log_li', (ValueError, "damaged live step journal")),
    (b"\xff\xfe", (ValueError, "damaged live step journal")),
    (b"[]", (ValueError, "damaged live step journal")),
    (b"[" * 100000, (ValueError, "damaged live step journal")),
    (b'{"log_size": 0, "state": {}}', (ValueError, "damaged live step journal")),
    (_journal(extra=1), (ValueError, "damaged live step journal")),
    (_journal(state={"trade_logs": "eA=="}), (ValueError, "damaged live step journal")),
    (_journal(state={"../portfolio": "eA=="}), (ValueError, "damaged live step journal")),
    (_journal(state={"portfolio": "not base64!"}), (ValueError, "damaged live step journal")),
    (_journal(state={"portfolio": 5}), (ValueError, "damaged live step journal")),
    (_journal(state=[]), (ValueError, "damaged live step journal")),
    (_journal(log_size=-1), (ValueError, "damaged live step journal")),
    (_journal(log_size="3"), (ValueError, "damaged live step journal")),
    (_journal(log_size=True), (ValueError, "damaged live step journal")),
    (_journal(log_size=1.5), (ValueError, "damaged live step journal")),
    (_journal(log_lines=5), (ValueError, "damaged live step journal")),
    (_journal(log_lines="{}"), (ValueError, "damaged live step journal")),
    (_journal(log_lines="\u00e9\n"), (ValueError, "damaged live step journal")),
    # Valid state first: nothing of it may be applied before the bad log lines are seen.
    (_journal(state={"portfolio": "eA=="}, log_lines=[]),
     (ValueError, "damaged live step journal")),
]


@pytest.mark.parametrize("planted, error", HOSTILE_JOURNALS,
                         ids=[p if isinstance(p, str) else "damaged-%d" % i
                              for i, (p, _) in enumerate(HOSTILE_JOURNALS)])
def test_a_hostile_journal_is_refused_by_readers_and_the_next_step_alike(
        persist_path, tmp_path, planted, error):
    step(DAY + " 09:31", persist_path, first=True)
    Environment.del_instance()
    svc = service_over(persist_path)
    journal = os.path.join(persist_path, "live_step")
    valid = _journal(log_size=0, log_lines="")
    if planted == "fifo":
        os.mkfifo(journal)
    elif planted == "directory":
        os.mkdir(journal)
    elif planted == "link out":
        (tmp_path / "journal").write_bytes(valid)
        os.symlink(str(tmp_path / "journal"), journal)
    elif planted == "link within":
        with open(journal + ".kept", "wb") as f:
            f.write(valid)
        os.symlink("live_step.kept", journal)
    else:
        with open(journal, "wb") as f:
            f.write(planted)
    before = folder_bytes(persist_path)
    kind, message = error
    paper = QyPaper("STOCK", "MINUTE", "live", CAPITAL, persist_path)
    for read in (lambda: paper.ending_cash, svc.get_tradelogs, svc.calcu_symbol_profit,
                 lambda: step(DAY + " 09:32", persist_path)):
        with pytest.raises(kind, match=message):
            call_within(read, timeout=60)
        assert folder_bytes(persist_path) == before


def test_readers_beside_steps_of_another_process(persist_path, tmp_path):
    # Each reader sees the files of one committed step, never one step's state with another's
    # log; a step writing meanwhile is not disturbed by them.
    import time

    minutes = ["09:%02d" % m for m in range(31, 51)]
    code = steps_script(["%s %s" % (DAY, m) for m in minutes], persist_path)
    svc = service_over(persist_path)
    child = subprocess.Popen([sys.executable, "-c", code], cwd=str(tmp_path),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    reads = 0
    try:
        deadline = time.monotonic() + 300
        while child.poll() is None:
            assert time.monotonic() < deadline, "the steps did not finish"
            if not os.path.exists(os.path.join(persist_path, "portfolio")):
                time.sleep(0.05)
                continue
            reader = QyPaper("STOCK", "MINUTE", "live", CAPITAL, persist_path)
            held = {r["asset_code"]: r["pos_amount"] for r in reader.positions}
            cash = reader.ending_cash
            del reader
            Environment.del_instance()
            fills = svc.get_tradelogs()
            # The paper account is of a step no later than the log read after it.
            k = held.get("000001.SZ", 0) // 100
            assert held in ({}, {"000001.SZ": 100 * k}) and k <= len(fills)
            assert cash == pytest.approx(
                CAPITAL - sum(r["trade_value"] + r["commissions"] for r in fills[:k]))
            # One read gives the state and the log of one step: its last bar is the last fill.
            for _ in range(20):
                values = read_committed(persist_path, ["live_day"], log=True)
                last_bar = json.loads(values["live_day"])["last_bar"]
                last_fill = json.loads(values["trade_logs"].splitlines()[-1])["dt"]
                assert last_bar.replace("T", " ")[:16] == last_fill[:16]
            reads += 1
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert reads > 0
    assert [str(r["dt"])[11:16] for r in svc.get_tradelogs()] == minutes
    assert "live_step" not in os.listdir(persist_path)


# ---- steps never wait on readers -------------------------------------------------------------

def test_steps_and_readers_where_flock_fails(persist_path, failing_flock):
    step(DAY + " 09:31", persist_path, first=True)
    Environment.del_instance()
    killed_while_writing_the_log(DAY + " 09:32", persist_path)
    svc = service_over(persist_path)
    held, cash, fills, profit = read_all(persist_path, svc)
    assert [str(r["dt"]) for r in fills] == ["2020-12-28 09:31:00", "2020-12-28 09:32:00"]
    assert held == {"000001.SZ": 200} and profit["数量"].tolist() == [100, 100]
    recover_step(persist_path)
    assert "live_step" not in os.listdir(persist_path) and len(trade_log(persist_path)) == 2
    commit_step(persist_path, [("user_context", b'{"n": 7, "events": []}')], "")
    assert step(DAY + " 09:33", persist_path).n == 8
    assert len(trade_log(persist_path)) == 3


def _run_between(intervene):
    """Wraps a reader of files so that it runs `intervene` once, after its first file other
    than the journal."""
    done = []

    def wrap(read):
        def reading(*args):
            value = read(*args)
            if args[-1] != "live_step" and not done:
                done.append(True)
                intervene()
            return value
        return reading
    return wrap


def _killed_commit(path, values, lines):
    def kill(*args):
        raise Killed()

    with mock.patch("zmquant.live._write_log", kill), pytest.raises(Killed):
        commit_step(path, values, lines)


NEW_STEP = [("portfolio", b"p2"), ("broker", b"b2")]


@pytest.mark.parametrize("reader", ["own files", "given load"])
@pytest.mark.parametrize("left, during, expected", [
    # the journal a kill left before the read, what steps do while it reads, what it reads
    (None, lambda path: commit_step(path, NEW_STEP, "2\n"), (b"p2", b"b2", b"1\n2\n")),
    (None, lambda path: _killed_commit(path, NEW_STEP, "2\n"), (b"p2", b"b2", b"1\n2\n")),
    ("2\n", recover_step, (b"p1", b"b1", b"1\n2\n")),
    ("2\n", lambda path: (recover_step(path), commit_step(path, NEW_STEP, "3\n")),
     (b"p2", b"b2", b"1\n2\n3\n")),
], ids=["whole step", "step left unfinished", "unfinished step completed",
        "completed and another step"])
def test_a_read_a_step_overlaps_is_made_again(tmp_path, monkeypatch, reader, left, during,
                                              expected):
    path = str(tmp_path / "run")
    commit_step(path, [("portfolio", b"p1"), ("broker", b"b1")], "1\n")
    if left is not None:
        _killed_commit(path, [], left)
    wrap = _run_between(lambda: during(path))
    load = None
    if reader == "given load":
        load = wrap(DiskPersistProvider(path).load)
    else:
        monkeypatch.setattr(DiskPersistProvider, "open", wrap(DiskPersistProvider.open))
    got = call_within(read_committed, path, ["portfolio", "broker"], log=True, load=load,
                      timeout=60)
    assert (got["portfolio"], got["broker"], got["trade_logs"]) == expected
    # The next step finds the same.
    monkeypatch.undo()
    recover_step(path)
    assert got == read_committed(path, ["portfolio", "broker"], log=True)


def test_keys_given_as_a_generator_serve_every_attempt(tmp_path, monkeypatch):
    path = str(tmp_path / "run")
    commit_step(path, [("portfolio", b"p1"), ("broker", b"b1")], "1\n")
    wrap = _run_between(lambda: commit_step(path, NEW_STEP, "2\n"))
    monkeypatch.setattr(DiskPersistProvider, "open", wrap(DiskPersistProvider.open))
    keys = (key for key in ["portfolio", "broker"])
    got = call_within(read_committed, path, keys, log=True, timeout=60)
    assert got == {"portfolio": b"p2", "broker": b"b2", "trade_logs": b"1\n2\n"}


def test_a_read_that_a_step_changes_every_time_gives_up(tmp_path):
    path = str(tmp_path / "run")
    commit_step(path, [("portfolio", b"p")], "")
    loads = []

    def load(key):
        loads.append(key)
        commit_step(path, [("portfolio", b"p%d" % len(loads))], "")
        return DiskPersistProvider(path).load(key)

    message = "changed during each of %d reads" % live.READ_ATTEMPTS
    with pytest.raises(RuntimeError, match=message):
        call_within(read_committed, path, ["portfolio"], load=load, timeout=60)
    assert len(loads) == live.READ_ATTEMPTS


# Reads the run at PATH in a fresh process with one of the readers, pausing at its first file:
# stopped by SIGSTOP there, or forking a child that lingers with what the reader holds open.
# Prints the reader's answer.
PAUSED_READER = """\
import json, os, signal, sys, time

paused = []

def pause():
    if paused:
        return
    paused.append(True)
    if PAUSE == "stop":
        print(json.dumps({"stopped": os.getpid()}), flush=True)
        os.kill(os.getpid(), signal.SIGSTOP)
        return
    child = os.fork()
    if child == 0:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        time.sleep(120)
        os._exit(0)
    print(json.dumps({"lingering": child}), flush=True)

def pausing(read):
    def reading(key):
        value = read(key)
        pause()
        return value
    return reading

if READER == "paper account":
    from corvane.mod.zelmo.modules.qycelery_utils.qypaper import QyPaper
    reader = QyPaper("STOCK", "MINUTE", "live", CAPITAL, PATH)
    reader.cluster_conn.load = pausing(reader.cluster_conn.load)
    held = {r["asset_code"]: r["pos_amount"] for r in reader.positions}
    answer = {"held": held, "cash": reader.ending_cash}
elif READER == "trade log":
    def hook(event, args):
        if event == "open" and isinstance(args[0], str) and args[0].endswith("/trade_logs"):
            pause()

    sys.addaudithook(hook)
    from corvane.mod.realtime.realtime import RealtimeService
    svc = RealtimeService.__new__(RealtimeService)
    svc._persist_path = PATH
    answer = {"fills": [str(r["dt"]) for r in svc.get_tradelogs()]}
else:
    from zmquant.live import read_committed
    from zmquant.utils.disk_persist_provider import DiskPersistProvider
    values = read_committed(PATH, ["live_day"], log=True,
                            load=pausing(DiskPersistProvider(PATH).load))
    answer = {"last_bar": json.loads(values["live_day"])["last_bar"],
              "fills": [json.loads(line)["dt"] for line in values["trade_logs"].splitlines()]}
print(json.dumps({"answer": answer}), flush=True)
"""
# Far more than a step takes on a loaded machine; a step waiting on the reader never ends.
STEP_WITHIN = 30


def paused_reader(path, tmp_path, reader, pause):
    code = PAUSED_READER
    for key, value in {"PATH": path, "CAPITAL": CAPITAL, "READER": reader,
                       "PAUSE": pause}.items():
        code = code.replace(key, repr(value))
    return subprocess.Popen([sys.executable, "-c", code], cwd=str(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def reader_line(proc):
    line = proc.stdout.readline()
    assert line, proc.stderr.read()
    return json.loads(line)


def expected_answer(path, reader):
    fills = trade_log(path)
    if reader == "paper account":
        return {"held": {"000001.SZ": 100 * len(fills)},
                "cash": pytest.approx(CAPITAL - sum(r["trade_value"] + r["commissions"]
                                                    for r in fills))}
    if reader == "trade log":
        return {"fills": [r["dt"] for r in fills]}
    with open(os.path.join(path, "live_day"), "rb") as f:
        last_bar = json.loads(f.read())["last_bar"]
    assert last_bar.replace("T", " ")[:16] == fills[-1]["dt"][:16]
    return {"last_bar": last_bar, "fills": [r["dt"] for r in fills]}


READERS = ["paper account", "trade log", "state and log"]


@pytest.mark.parametrize("reader", READERS)
def test_a_reader_stopped_mid_read_does_not_hold_a_step(persist_path, tmp_path, reader):
    step(DAY + " 09:31", persist_path, first=True)
    Environment.del_instance()
    proc = paused_reader(persist_path, tmp_path, reader, "stop")
    try:
        assert "stopped" in reader_line(proc)
        os.waitpid(proc.pid, os.WUNTRACED)
        call_within(step, DAY + " 09:32", persist_path, timeout=STEP_WITHIN)
        Environment.del_instance()
        with open("/proc/%d/stat" % proc.pid) as f:
            assert f.read().rsplit(")", 1)[1].split()[0] == "T", "the reader was continued"
        expected = expected_answer(persist_path, reader)
        os.kill(proc.pid, signal.SIGCONT)
        # Continued, it reads again what the step changed under it.
        assert reader_line(proc)["answer"] == expected
        assert len(trade_log(persist_path)) == 2
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


@pytest.mark.parametrize("reader", READERS)
def test_a_reader_forking_mid_read_does_not_hold_a_step(persist_path, tmp_path, reader):
    step(DAY + " 09:31", persist_path, first=True)
    Environment.del_instance()
    proc = paused_reader(persist_path, tmp_path, reader, "fork")
    lingering = None
    try:
        lingering = reader_line(proc)["lingering"]
        assert reader_line(proc)["answer"] == expected_answer(persist_path, reader)
        assert proc.wait(timeout=60) == 0
        os.kill(lingering, 0)  # still there, with what the reader had open
        call_within(step, DAY + " 09:32", persist_path, timeout=STEP_WITHIN)
        assert len(trade_log(persist_path)) == 2
    finally:
        if lingering is not None:
            os.kill(lingering, signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
