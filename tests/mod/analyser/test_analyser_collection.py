import datetime as dt
import math
from enum import Enum
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import analyser_engine as ae
from corvane.mod.analyser.mod import AnalyserMod
from zmquant.const import POSITION_EFFECT, SIDE
from zmquant.events import EVENT


class RecordingBus:
    def __init__(self):
        self.calls = []

    def add_listener(self, event, handler):
        self.calls.append((event, handler.__name__))

    def prepend_listener(self, event, handler):  # pragma: no cover - must not be used
        raise AssertionError("prepend_listener")


ALL_LISTENERS = [(EVENT.POST_USER_INIT, "_process_init"),
                 (EVENT.POST_SETTLEMENT, "_collect_daily"),
                 (EVENT.TRADE, "_collect_trade"),
                 (EVENT.ORDER_CREATION_PASS, "_collect_order")]


@pytest.mark.parametrize("options, enabled", [
    (dict(report_save_path=False), False),
    (dict(record=None, plot=0, output_file="", plot_save_file=None, report_save_path=""), ""),
    (dict(report_save_path=None), None),
    (dict(report_save_path="/tmp/report"), "/tmp/report"),
    (dict(output_file="out.pkl", report_save_path="/tmp/report"), "out.pkl"),
    (dict(plot_save_file="chart.png"), "chart.png"),
    (dict(record=True), True),
])
def test_enabling_keeps_the_first_true_option(options, enabled):
    env = SimpleNamespace(event_bus=RecordingBus())
    mod = AnalyserMod()
    mod.start_up(env, ae.mod_config(**options))
    assert mod._env is env
    assert mod._enabled == enabled and type(mod._enabled) is type(enabled)
    assert env.event_bus.calls == (ALL_LISTENERS if enabled else [])


def test_options_are_read_lazily():
    env = SimpleNamespace(event_bus=RecordingBus())
    # `plot` is never read once `record` is true.
    mod = AnalyserMod()
    mod.start_up(env, SimpleNamespace(record=True))
    assert mod._enabled is True and env.event_bus.calls == ALL_LISTENERS
    # A missing option that the test reaches fails, leaving the mod disabled.
    mod = AnalyserMod()
    config = SimpleNamespace(record=False)
    with pytest.raises(AttributeError):
        mod.start_up(env, config)
    assert mod._env is env and mod._mod_config is config and mod._enabled is False


def test_a_disabled_mod_collects_nothing(stock_run):
    mod = AnalyserMod()
    mod.start_up(stock_run.env, ae.mod_config())
    stock_run.init()
    stock_run.trade(ae.make_trade())
    stock_run.settle(dt.date(2021, 1, 6))
    assert (mod._total_portfolios, mod._trades, mod._orders) == ([], [], [])
    assert dict(mod._sub_accounts) == {} and dict(mod._positions) == {}


class Color(Enum):
    RED = 1


@pytest.mark.parametrize("value, ndigits, expected", [
    (SIDE.SELL, 4, "SELL"),
    (Color.RED, 4, "RED"),
    (1.23456789, 4, 1.2346),
    (1.23456789, 6, 1.234568),
    (1000000.123456, 4, 1000000.1235),
    (0.125, 2, 0.12),
    (0.375, 2, 0.38),
    (np.float64(2.71828), 2, np.float64(2.72)),
    (np.float32(1.23456), 3, np.float32(1.235)),
    (np.float16(1.5), 0, np.float16(2.0)),
    (np.int64(7), 4, np.int64(7)),
    (100000, 4, 100000),
    (True, 4, True),
    (None, 4, None),
    ("text", 4, "text"),
    (dt.date(2021, 1, 6), 4, dt.date(2021, 1, 6)),
    (np.longdouble("1.23456789"), 4, np.longdouble("1.23456789")),
])
def test_safe_convert(value, ndigits, expected):
    got = AnalyserMod._safe_convert(value, ndigits)
    assert got == expected
    assert type(got) is type(expected)


def test_operations_stand_in_the_class_in_their_order():
    names = [n for n in vars(AnalyserMod) if callable(getattr(AnalyserMod, n))
             and not n.startswith("__") or n == "__init__"]
    assert names == ["__init__", "start_up", "_process_init", "_collect_trade",
                     "_collect_order", "_collect_daily", "_symbol", "_safe_convert",
                     "_to_portfolio_record", "_to_account_record", "_to_position_record",
                     "_to_trade_record", "tear_down"]
    assert isinstance(vars(AnalyserMod)["_safe_convert"], staticmethod)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf"), np.float32("nan")])
def test_safe_convert_keeps_nan_and_infinities(value):
    got = AnalyserMod._safe_convert(value)
    assert type(got) is type(value)
    assert (math.isnan(got) and math.isnan(value)) or got == value


def test_portfolio_record_rounds_all_but_units():
    portfolio = SimpleNamespace(cash=1000000.123456, total_value=float("nan"),
                                market_value=float("inf"), unit_net_value=1.23456789,
                                units=1000000.123456, static_unit_net_value=1.23456789)
    record = AnalyserMod()._to_portfolio_record("D", portfolio)
    assert list(record) == ["date", "cash", "total_value", "market_value", "unit_net_value",
                            "units", "static_unit_net_value"]
    assert record["date"] == "D" and record["cash"] == 1000000.1235
    assert math.isnan(record["total_value"]) and record["market_value"] == float("inf")
    assert record["unit_net_value"] == 1.234568 and record["static_unit_net_value"] == 1.2346
    assert record["units"] == 1000000.123456


COMMON = ["date", "cash", "transaction_cost", "market_value", "total_value"]


@pytest.mark.parametrize("account_type, extra", [
    ("STOCK", ["dividend_receivable"]),
    ("FUTURE", ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]),
    ("OPTION", []),
    ("BENCHMARK", []),
])
def test_account_record_fields_by_type(account_type, extra):
    account = ae.Account(account_type, cash=100000, **{f: 1.234567 for f in extra})
    account.transaction_cost = 5.123456
    record = AnalyserMod()._to_account_record("D", account)
    assert list(record) == COMMON + extra
    assert record["cash"] == 100000 and type(record["cash"]) is int
    assert record["transaction_cost"] == 5.1235
    assert all(record[f] == 1.2346 for f in extra)


def test_account_record_needs_the_fields_of_its_type():
    with pytest.raises(AttributeError):
        AnalyserMod()._to_account_record("D", ae.Account("FUTURE", holding_pnl=1.0))


STOCK_ROW = {"symbol_ty": "CUSTOM", "asset_code": "000001.SZ", "profit_and_loss": 1.234567,
             "avg_price": 10.0, "close_price": 10.5, "pos_amount": 100, "pos_value": 1050.0,
             "pos_type": "STOCK", "markup": None}
LONG = dict(STOCK_ROW, pos_type="FUTURE", pos_direction="LONG", margin=10.0)
SHORT = dict(LONG, pos_direction="SHORT")


def analyser_on(env):
    mod = AnalyserMod()
    mod._env = env
    return mod


@pytest.mark.parametrize("rows, expected", [
    ([STOCK_ROW], [list(STOCK_ROW) + ["order_book_id", "symbol", "date"]]),
    ([LONG, SHORT], [list(LONG) + ["order_book_id", "symbol", "date"]] * 2),
    ([], []),
    (STOCK_ROW, [list(STOCK_ROW) + ["order_book_id", "symbol", "date"]]),
    ([{"date": "old", "a": 1}], [["date", "a", "order_book_id", "symbol"]]),
])
def test_position_records(engine_env, rows, expected):
    env = ae.Engine(ae.Portfolio({})).env
    position = ae.Position(rows)
    records = analyser_on(env)._to_position_record("D", "000001.SZ", position)
    assert [list(r) for r in records] == expected
    for r in records:
        assert (r["order_book_id"], r["symbol"], r["date"]) == ("000001.SZ", "PAB", "D")
    # Raw values, and the holding's own rows untouched.
    if records and "profit_and_loss" in records[0]:
        assert records[0]["profit_and_loss"] == 1.234567
    if isinstance(rows, dict):
        assert "date" not in rows
    if len(rows) == 2:
        assert [r["pos_direction"] for r in records] == ["LONG", "SHORT"]


@pytest.mark.parametrize("rows", [None, [STOCK_ROW, "text"], "text", 5])
def test_position_rows_must_be_mappings(engine_env, rows):
    env = ae.Engine(ae.Portfolio({})).env
    with pytest.raises(TypeError):
        analyser_on(env)._to_position_record("D", "000001.SZ", ae.Position(rows))


def test_trade_record(engine_env):
    env = ae.Engine(ae.Portfolio({})).env
    trade = ae.make_trade(price=10.123456, commission=5.123456, tax=1.000001, side=SIDE.SELL,
                          position_effect=None, quantity=300,
                          when=dt.datetime(2020, 1, 2, 9, 31, 0, 500000))
    trade.trading_datetime = dt.datetime(2020, 1, 3, 21, 5, 7)
    record = analyser_on(env)._to_trade_record(trade)
    assert record == {
        "datetime": "2020-01-02 09:31:00", "trading_datetime": "2020-01-03 21:05:07",
        "order_book_id": "000001.SZ", "symbol": "PAB", "side": "SELL",
        "position_effect": None, "exec_id": 1, "tax": 1.000001, "commission": 5.123456,
        "last_quantity": 300, "last_price": 10.1235, "order_id": 11,
        "transaction_cost": 6.123457}
    assert list(record) == ["datetime", "trading_datetime", "order_book_id", "symbol", "side",
                            "position_effect", "exec_id", "tax", "commission", "last_quantity",
                            "last_price", "order_id", "transaction_cost"]


def test_unknown_instrument_is_recorded_under_its_id(engine_env):
    env = ae.Engine(ae.Portfolio({})).env
    mod = analyser_on(env)
    assert mod._to_trade_record(ae.make_trade(order_book_id="OLD2001"))["symbol"] == "OLD2001"
    records = mod._to_position_record("D", "OLD2001", ae.Position([STOCK_ROW]))
    assert records[0]["symbol"] == "OLD2001"
    # Looked up again on each call.
    assert env.data_proxy.lookups == ["OLD2001", "OLD2001"]


def two_account_engine():
    stock = ae.Account("STOCK", dividend_receivable=0.0,
                       positions={"000001.SZ": ae.Position([STOCK_ROW]),
                                  "000002.SZ": ae.Position([])})
    future = ae.Account("FUTURE", holding_pnl=0.0, realized_pnl=0.0, daily_pnl=0.0, margin=0.0,
                        positions={"IF2103": ae.Position([LONG, SHORT])})
    option = ae.Account("OPTION")
    return ae.Engine(ae.Portfolio({"STOCK": stock, "FUTURE": future, "OPTION": option}))


@pytest.mark.parametrize("days", [0, 1, 3])
def test_a_run_of_n_settlements_gives_n_plus_one_snapshots(engine_env, days):
    engine = two_account_engine()
    mod = AnalyserMod()
    mod.start_up(engine.env, ae.mod_config(record=True))
    engine.init()
    settled = [dt.date(2021, 1, 6) + dt.timedelta(days=i) for i in range(days)]
    for day in settled:
        engine.settle(day)
    dates = [r["date"] for r in mod._total_portfolios]
    # The day-0 record is dated the trading day before the configured start (a Tuesday).
    assert dates == [dt.datetime(2021, 1, 5)] + settled
    assert list(mod._sub_accounts) == ["STOCK", "FUTURE", "OPTION"]
    assert [len(v) for v in mod._sub_accounts.values()] == [days + 1] * 3
    assert [len(mod._sub_accounts[k][0]) for k in mod._sub_accounts] == [6, 9, 5]
    # The option account holds no position, so it has no key; the stock account's empty
    # holding adds nothing to its list.
    assert list(mod._positions) == ["STOCK", "FUTURE"]
    assert len(mod._positions["STOCK"]) == days + 1
    assert [r["pos_direction"] for r in mod._positions["FUTURE"]] == ["LONG", "SHORT"] * (days + 1)
    assert [r["date"] for r in mod._positions["STOCK"]] == dates


def test_an_empty_holding_still_creates_the_positions_key(engine_env):
    engine = ae.Engine(ae.Portfolio({"STOCK": ae.Account(
        "STOCK", dividend_receivable=0, positions={"000001.SZ": ae.Position([])})}))
    mod = AnalyserMod()
    mod.start_up(engine.env, ae.mod_config(record=True))
    engine.init()
    assert dict(mod._positions) == {"STOCK": []}


def test_day_zero_without_a_previous_trading_day_takes_the_calendar_date(stock_run):
    stock_run.env.data_proxy.previous = lambda date: None
    stock_run.env.calendar_dt = dt.datetime(2021, 1, 6, 8, 30)
    mod = AnalyserMod()
    mod.start_up(stock_run.env, ae.mod_config(record=True))
    stock_run.init()
    assert mod._total_portfolios[0]["date"] == dt.date(2021, 1, 6)


def test_a_failed_snapshot_keeps_what_it_appended(engine_env):
    stock = ae.Account("STOCK", dividend_receivable=0,
                       positions={"000001.SZ": ae.Position([STOCK_ROW]),
                                  "BAD": ae.Position(None)})
    engine = ae.Engine(ae.Portfolio({"STOCK": stock}))
    mod = AnalyserMod()
    mod.start_up(engine.env, ae.mod_config(record=True))
    with pytest.raises(TypeError):
        engine.init()
    assert len(mod._total_portfolios) == 1 and len(mod._sub_accounts["STOCK"]) == 1
    assert [r["order_book_id"] for r in mod._positions["STOCK"]] == ["000001.SZ"]


def test_trades_and_orders_are_collected_in_event_order(stock_run):
    mod = AnalyserMod()
    mod.start_up(stock_run.env, ae.mod_config(record=True))
    orders = [SimpleNamespace(status="ACTIVE"), SimpleNamespace(status="ACTIVE")]
    for order in orders:
        stock_run.publish(EVENT.ORDER_CREATION_PASS, order=order)
    stock_run.trade(ae.make_trade(exec_id=2, when=dt.datetime(2021, 1, 6, 10, 0)))
    stock_run.trade(ae.make_trade(exec_id=1, when=dt.datetime(2021, 1, 6, 9, 30),
                                  position_effect=POSITION_EFFECT.CLOSE))
    orders[0].status = "CANCELLED"
    assert mod._orders == orders and mod._orders[0].status == "CANCELLED"
    assert [(t["exec_id"], t["position_effect"]) for t in mod._trades] == [(2, "OPEN"),
                                                                          (1, "CLOSE")]


class Moment(dt.datetime):
    def strftime(self, fmt):
        return "own " + super().strftime(fmt)


@pytest.mark.parametrize("when, text", [
    (dt.datetime(2020, 1, 2, 9, 31, 0, 999999), "2020-01-02 09:31:00"),
    (dt.datetime(2020, 12, 31, 23, 59, 59, tzinfo=dt.timezone.utc), "2020-12-31 23:59:59"),
    (pd.Timestamp("2021-03-04 05:06:07.123456789"), "2021-03-04 05:06:07"),
    (Moment(2021, 3, 4, 5, 6, 7), "own 2021-03-04 05:06:07"),
    (dt.datetime(999, 1, 2, 3, 4, 5), dt.datetime(999, 1, 2, 3, 4, 5).strftime("%Y-%m-%d %H:%M:%S")),
])
def test_trade_times_are_formatted_to_the_second(engine_env, when, text):
    env = ae.Engine(ae.Portfolio({})).env
    record = analyser_on(env)._to_trade_record(ae.make_trade(when=when))
    assert record["datetime"] == record["trading_datetime"] == text


def test_a_trade_time_that_cannot_be_formatted(engine_env):
    env = ae.Engine(ae.Portfolio({})).env
    with pytest.raises(AttributeError):
        analyser_on(env)._to_trade_record(ae.make_trade(when=None))
