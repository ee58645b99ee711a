import datetime
import math
import types

import pandas as pd
import pytest

from corvane.mod.stock.account_model.benchmark_book import BenchmarkBook
from corvane.mod.stock.account_model.stock_account import StockAccount
from corvane.mod.stock.bar import BarObject
from corvane.mod.stock.model import Instrument
from corvane.mod.stock.position_model.stock_holding import StockHolding
from zmquant.environment import Environment
from zmquant.events import EVENT, Event
from zmquant.model.base_position import Positions

BENCH = "000300.SH"
NAN = float("nan")


@pytest.fixture
def env(monkeypatch):
    env = Environment(config=types.SimpleNamespace(base=types.SimpleNamespace(benchmark=BENCH)))
    monkeypatch.setattr(Environment, "_env", env)
    env.calendar_dt = datetime.datetime(2021, 1, 4, 15)
    records = {i: Instrument({"order_book_id": i, "type": t})
               for i, t in [(BENCH, "INDX"), ("000001.SZ", "CS")]}
    env.data_proxy = types.SimpleNamespace(instruments=records.__getitem__)
    return env


def book(cash=1000, **kwargs):
    return BenchmarkBook(cash, Positions(StockHolding), **kwargs)


def bar(close, order_book_id=BENCH):
    return Event(EVENT.PRE_BAR, bar_dict={order_book_id: types.SimpleNamespace(close=close)})


def tick(last, order_book_id=BENCH):
    return Event(EVENT.TICK, tick=types.SimpleNamespace(order_book_id=order_book_id, last=last))


def bought(b):
    if not len(b._positions):
        return None
    h = b._positions[BENCH]
    return h._quantity, h._avg_price, b._total_cash


@pytest.mark.parametrize("cash, events, expected", [
    (1000, [bar(3.7)], (270, 3.7, 1000 - 270 * 3.7)),
    (1000, [bar(7.3)], (136, 7.3, 1000 - 136 * 7.3)),
    (1000, [bar(NAN), bar(0), bar(-1.0), bar(4.0)], (250, 4.0, 0.0)),
    (1000, [bar(3.7), bar(1.0), tick(1.0)], (270, 3.7, 1000 - 270 * 3.7)),
    (1000, [tick(5.0, "000001.SZ"), tick(8.0)], (125, 8.0, 0.0)),
    (1000, [tick(NAN), tick(0), tick(0.0), tick(8.0)], (125, 8.0, 0.0)),
    (1000, [tick(8.0), bar(1.0)], (125, 8.0, 0.0)),
    (5, [bar(7.3), bar(1.0)], (0, 7.3, 5)),    # a purchase of nothing still ends the wait
    (1000, [], None),
])
def test_buys_once_whole_shares_on_the_first_valid_price(env, cash, events, expected):
    b = book(cash)
    b.register_event()
    for event in events:
        env.event_bus.publish_event(event)
    assert bought(b) == expected
    if expected:
        assert type(bought(b)[0]) is int


def test_the_purchase_touches_only_quantity_and_price(env):
    b = book(1000)
    b._on_bar(event=bar(4.0))
    h = b._positions[BENCH]
    assert isinstance(h, StockHolding)
    assert (h._non_closable, h._frozen, h._transaction_cost, h._position_days) == (0, 0, 0, None)
    assert math.isnan(h._last_price)


def test_a_book_restored_with_a_holding_never_buys(env):
    positions = Positions(StockHolding)
    positions.get_or_create("000001.SZ")
    b = BenchmarkBook(1000, positions)
    b._on_bar(bar(4.0))
    b._on_tick(tick(4.0))
    assert list(positions) == ["000001.SZ"] and b._total_cash == 1000


class Bus(object):
    def __init__(self):
        self.calls = []

    def prepend_listener(self, event, handler):
        self.calls.append((event, handler))


def test_handlers_are_prepended_in_order(env):
    env.event_bus = bus = Bus()

    class Mine(BenchmarkBook):
        def _on_settlement(self, event):
            pass

    b = Mine(1000, Positions(StockHolding))
    b.register_event()
    assert [(e, h.__name__, h.__self__) for e, h in bus.calls] == [
        (EVENT.SETTLEMENT, "_on_settlement", b), (EVENT.PRE_BEFORE_TRADING, "_before_trading", b),
        (EVENT.PRE_BAR, "_on_bar", b), (EVENT.TICK, "_on_tick", b)]
    assert bus.calls[0][1].__func__ is Mine._on_settlement


def test_book_runs_before_earlier_listeners(env):
    seen = []
    b = book(1000)
    env.event_bus.add_listener(EVENT.PRE_BAR, lambda e: seen.append(bought(b)))
    b.register_event()
    env.event_bus.publish_event(bar(4.0))
    assert seen == [(250, 4.0, 0.0)]


def test_construction(env):
    a, b = book(1000), book(2000, dividend_receivable=3)
    assert isinstance(a, StockAccount) and a.benchmark == BENCH
    assert a._backward_trade_set == set() and a._backward_trade_set is not b._backward_trade_set
    assert b.dividend_receivable == 3 and a.dividend_receivable == 0
    given = {"t1"}
    c = BenchmarkBook(total_cash=5, positions=Positions(StockHolding), backward_trade_set=given)
    assert c._backward_trade_set is given and c._total_cash == 5


@pytest.mark.parametrize("call, words", [
    (lambda: BenchmarkBook(1000), "at least"),
    (lambda: BenchmarkBook(), "at least"),
    (lambda: BenchmarkBook(1, Positions(StockHolding), set(), None, 5), "at most"),
    (lambda: BenchmarkBook(1, Positions(StockHolding), cash=3), "unexpected keyword"),
    (lambda: BenchmarkBook(1, Positions(StockHolding), positions=3), "multiple values"),
    (lambda: book()._on_bar(), "exactly"),
    (lambda: book()._on_tick(tick(1.0), tick(1.0)), "exactly"),
    (lambda: book()._on_bar(evt=1), "unexpected keyword"),
])
def test_wrong_calls(env, call, words):
    with pytest.raises(TypeError, match=words):
        call()


def test_buys_and_holds_over_the_sample_data_set(sample_data, env):
    """Daily bars of the sample benchmark drive the book through a run of the engine's events."""
    from corvane.mod.stock.data.stock_bar_data_store import StockBarBcolzStore

    store = StockBarBcolzStore("daily")
    rows = [dict(zip(store.fields, r)) for r in store.get_bars(sample_data["index"]).tolist()]
    assert sample_data["index"] == BENCH and len(rows) > 100
    # the first days have no bar of the benchmark yet
    rows[0] = dict(rows[0], close=NAN)
    instrument = env.data_proxy.instruments(BENCH)
    current = {}
    env.price_board = types.SimpleNamespace(get_last_price=lambda i: current[i].close)
    b = book(1_000_000)
    b.register_event()
    for row in rows:
        env.calendar_dt = pd.Timestamp(int(row["trade_date"])).to_pydatetime()
        env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
        current[BENCH] = BarObject(instrument, row)
        env.event_bus.publish_event(Event(EVENT.PRE_BAR, bar_dict=current))
        env.event_bus.publish_event(Event(EVENT.SETTLEMENT))
    first = rows[1]["close"]
    quantity = int(1_000_000 / first)
    assert bought(b) == (quantity, first, 1_000_000 - quantity * first)
    last = rows[-1]["close"]
    assert b.total_value == pytest.approx(1_000_000 - quantity * first + quantity * last)
