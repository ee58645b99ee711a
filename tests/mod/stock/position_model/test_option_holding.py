import datetime
import math
import types

import pytest

from corvane.mod.stock.model import Instrument
from corvane.mod.stock.order import Order
from corvane.mod.stock.position_model.option_holding import OptionHolding
from corvane.mod.stock.trade import Trade
from zmquant.const import POSITION_EFFECT, SIDE
from zmquant.environment import Environment
from zmquant.model.base_position import BasePosition
from zmquant.utils.repr import property_repr

OBID = "10002345.SH"
NAN = float("nan")
DAY = datetime.datetime(2020, 6, 22, 14, 0)
PREV_DAY = datetime.datetime(2020, 6, 19)

STATE_KEYS = [
    "order_book_id", "last_price", "buy_old_holding_list", "sell_old_holding_list",
    "buy_today_holding_list", "sell_today_holding_list", "buy_avg_open_price",
    "sell_avg_open_price", "buy_transaction_cost", "sell_transaction_cost",
    "history_buy_holding_list", "history_sell_holding_list", "is_settled",
    "is_pre_before_trading", "is_before_trading", "buy_realized_pnl_before_settle",
    "sell_realized_pnl_before_settle", "buy_realized_pnl", "sell_realized_pnl",
    "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle",
    "old_buy_pnl", "old_sell_pnl",
]
ROW_KEYS = ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
            "pos_amount", "pos_value", "pos_type", "pos_direction", "margin", "markup"]


class FakeDataSource(object):
    """Settlement prices by (order book id, day), recording every question."""

    def __init__(self):
        self.settle = {}
        self.pre_settle = {}
        self.pre_trade = {}
        self.calls = []

    def get_settle_price(self, instrument, date):
        self.calls.append(("get_settle_price", instrument.order_book_id, date))
        return self.settle.get((instrument.order_book_id, date), NAN)

    def get_pre_settle_price(self, instrument, date):
        self.calls.append(("get_pre_settle_price", instrument.order_book_id, date))
        return self.pre_settle.get((instrument.order_book_id, date), NAN)

    def get_pre_trade_date(self, date):
        self.calls.append(("get_pre_trade_date", date))
        return self.pre_trade.get(date)


class FakeDataProxy(object):
    def __init__(self):
        self.settle = {}
        self.calls = []

    def get_settle_price(self, order_book_id, dt):
        self.calls.append((order_book_id, dt))
        return self.settle[(order_book_id, dt)]


class FakePriceBoard(object):
    def __init__(self):
        self.opens = {}

    def get_open_price(self, order_book_id):
        return self.opens.get(order_book_id, NAN)


class FakeBroker(object):
    def __init__(self):
        self.orders = []

    def get_open_orders(self, order_book_id):
        return [o for o in self.orders if o.order_book_id == order_book_id]


def option(multiplier=10000, **fields):
    dic = dict(order_book_id=OBID, type="Option", contract_multiplier=multiplier,
               strike_price=2.5, option_type="C", expiry_date=datetime.datetime(2020, 6, 24))
    dic.update(fields)
    return Instrument(dic)


@pytest.fixture
def env():
    """A fake engine environment, current for the test, holding one option contract."""
    e = types.SimpleNamespace(
        calendar_dt=DAY,
        trading_dt=DAY,
        instruments={OBID: option()},
        data_source=FakeDataSource(),
        data_proxy=FakeDataProxy(),
        price_board=FakePriceBoard(),
        broker=FakeBroker(),
    )
    e.get_instrument = lambda order_book_id: e.instruments[order_book_id]
    saved = Environment._env
    Environment._env = e
    yield e
    Environment._env = saved


def fill(side, effect, quantity, price, commission=0.0, tax=0.0):
    return Trade.__from_create__(1, price, quantity, side, effect, OBID, commission=commission,
                                 tax=tax)


def holding(**fields):
    h = OptionHolding(OBID)
    for name, value in fields.items():
        setattr(h, "_" + name, value)
    return h


def same(a, b):
    """Equal, NaN matching NaN, and of the same number kind."""
    if isinstance(b, float) and math.isnan(b):
        return isinstance(a, float) and math.isnan(a)
    return a == b and type(a) is type(b)


# ---- class, fields and identity ----

def test_class_statement():
    assert issubclass(OptionHolding, BasePosition)
    assert OptionHolding.__abandon_properties__ == []
    assert OptionHolding.__repr__ is property_repr
    assert OptionHolding.__module__ == "corvane.mod.stock.position_model.option_holding"


def test_new_holding(env):
    h = OptionHolding(OBID)
    for name in ("buy_old", "sell_old", "buy_today", "sell_today", "history_buy", "history_sell"):
        assert getattr(h, "_%s_holding_list" % name) == []
    for name in ("buy_avg_open_price", "sell_avg_open_price", "buy_transaction_cost",
                 "sell_transaction_cost", "buy_realized_pnl", "sell_realized_pnl",
                 "buy_realized_pnl_before_settle", "old_buy_pnl", "old_sell_pnl",
                 "buy_avg_holding_price_before_settle"):
        assert same(getattr(h, "_" + name), 0.0)
    assert (h._is_settled, h._is_pre_before_trading, h._is_before_trading) == (False,) * 3
    assert math.isnan(h._settle_price) and math.isnan(h._last_price)
    assert h.order_book_id == h.symbol == OBID
    assert h.type == "OPTION"
    assert h.option_type == "C" and h.strike_price == 2.5 and h.datetime == DAY
    # Two lists per side are distinct objects: an open must not show up in the other side.
    assert h._buy_today_holding_list is not h._sell_today_holding_list
    assert "OptionHolding(" in repr(h)


@pytest.mark.parametrize("name", [
    "buy_quantity", "sell_quantity", "buy_old_quantity", "sell_old_quantity",
    "buy_today_quantity", "sell_today_quantity", "_buy_holding_cost", "_sell_holding_cost",
    "buy_margin", "sell_margin", "margin", "buy_avg_holding_price", "sell_avg_holding_price",
    "buy_close_order_quantity", "sell_close_order_quantity", "closable_buy_quantity",
])
def test_empty_sums_are_the_integer_zero(env, name):
    assert same(getattr(OptionHolding(OBID), name), 0)


def test_empty_holding_with_a_price(env):
    h = holding(last_price=0.61)
    assert same(h.buy_realized_pnl, 0.0)
    assert same(h.buy_holding_pnl, 0.0)
    assert same(h.buy_market_value, 0.0)
    assert h.output_json() == []


# ---- the worked example ----

WORKED = dict(
    buy_old_holding_list=[(0.5, 10)], buy_today_holding_list=[(0.75, 6)],
    sell_today_holding_list=[(1.25, 4)], last_price=1.0, buy_realized_pnl=30.0,
    sell_realized_pnl=-10.0, old_buy_pnl=200.0, old_sell_pnl=-50.0,
)


@pytest.fixture
def worked(env):
    env.instruments[OBID] = option(multiplier=100)
    env.data_source.pre_settle[(OBID, DAY)] = 0.625
    return holding(**WORKED)


@pytest.mark.parametrize("name, expected", [
    ("buy_quantity", 16), ("sell_quantity", 4), ("_buy_holding_cost", 950.0),
    ("_sell_holding_cost", 500.0), ("margin", 1450.0), ("buy_avg_holding_price", 0.59375),
    ("sell_avg_holding_price", 1.25), ("buy_holding_pnl", 650.0), ("sell_holding_pnl", 100.0),
    ("buy_daily_pnl", 680.0), ("sell_daily_pnl", 90.0), ("buy_pnl", 880.0), ("sell_pnl", 40.0),
    ("pnl", 920.0), ("realtime_daily_pnl", 770.0), ("buy_market_value", 1600.0),
    ("sell_market_value", 400.0), ("market_value", 1200.0), ("markup", 0.6),
    ("buy_holding_list", [(0.5, 10), (0.75, 6)]), ("transaction_cost", 0.0),
])
def test_worked_example(worked, name, expected):
    assert same(getattr(worked, name), expected)


@pytest.mark.parametrize("name, expected", [
    ("buy_avg_holding_price", 1.0), ("buy_avg_holding_price_before_settle", 0.59375),
    ("buy_holding_pnl", 650.0), ("buy_realized_pnl", 30.0), ("buy_daily_pnl", 680.0),
    ("buy_pnl", 880.0), ("realtime_daily_pnl", 0.0), ("sell_realized_pnl", -10.0),
    ("sell_pnl", 40.0), ("pnl", 920.0), ("last_price", 1.0),
])
def test_worked_example_after_settlement(worked, env, name, expected):
    env.data_proxy.settle[(OBID, DAY)] = 1.0
    worked._settle_price = 1.0
    worked.record_holding_price()
    worked.start_settlement()
    worked.apply_settlement()
    assert worked._buy_old_holding_list == [(1.0, 16)]
    assert worked._sell_old_holding_list == [(1.0, 4)]
    assert worked._buy_today_holding_list == [] == worked._sell_today_holding_list
    assert (worked._buy_realized_pnl, worked._sell_realized_pnl) == (0.0, 0.0)
    assert same(getattr(worked, name), expected)


def test_the_next_day_counts_from_the_settled_profit(worked, env):
    env.data_proxy.settle[(OBID, DAY)] = 1.0
    worked._settle_price = 1.0
    worked.record_holding_price()
    worked.start_settlement()
    worked.apply_settlement()
    worked.end_settlement()
    assert same(worked.buy_realized_pnl, 0.0)
    worked._last_price = 1.5
    # (1.5 - 1.0) × 16 × 100 on top of the 880.0 of the settled days.
    assert same(worked.buy_pnl, 880.0 + 800.0)


# ---- number kinds and NaN ----

def test_a_side_emptied_by_settlement(env):
    env.data_proxy.settle[(OBID, DAY)] = 0.5
    h = holding(buy_today_holding_list=[(0.4, 2)], last_price=0.5)
    h.apply_settlement()
    assert h._sell_old_holding_list == [(0.5, 0)]
    assert same(h.sell_quantity, 0) and same(h.sell_avg_holding_price, 0)
    assert same(h.sell_margin, 0.0) and same(h._sell_holding_cost, 0.0)
    assert [row["pos_direction"] for row in h.output_json()] == ["LONG"]


def test_a_nan_settlement_price_is_carried(env):
    env.data_proxy.settle[(OBID, DAY)] = NAN
    h = holding(buy_today_holding_list=[(0.4, 2)])
    h.apply_settlement()
    assert same(h.sell_margin, NAN) and same(h.margin, NAN)
    assert same(h.sell_avg_holding_price, 0)
    assert same(h.buy_avg_holding_price, NAN)


def test_nan_last_price(env):
    h = holding(settle_price=NAN, old_buy_pnl=5.0)
    assert same(h.buy_market_value, NAN) and same(h.buy_holding_pnl, NAN)
    assert same(h.pnl, NAN)
    h.start_settlement()
    env.data_source.settle[(OBID, DAY)] = NAN
    # Settled, the cumulative profit is the stored sum alone.
    assert same(h.buy_pnl, 5.0)


@pytest.mark.parametrize("lot, error, message", [
    ((0.5, 1, 2), ValueError, "too many values to unpack (expected 2)"),
    ([0.5], ValueError, "not enough values to unpack (expected 2, got 1)"),
    (range(3), ValueError, "too many values to unpack (expected 2)"),
    (range(1), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (0.5, TypeError, "cannot unpack non-iterable float object"),
])
def test_a_lot_must_be_two_values(env, lot, error, message):
    for name in ("buy_quantity", "margin", "buy_old_quantity"):
        h = holding(buy_old_holding_list=[lot])
        with pytest.raises(error) as err:
            getattr(h, name)
        assert str(err.value) == message


def test_a_lot_restored_as_a_list_counts_like_a_tuple(env):
    as_lists = holding(buy_old_holding_list=[[0.5, 3]], buy_today_holding_list=[[0.25, 1]])
    as_tuples = holding(buy_old_holding_list=[(0.5, 3)], buy_today_holding_list=[(0.25, 1)])
    for name in ("buy_quantity", "margin", "buy_avg_holding_price"):
        assert same(getattr(as_lists, name), getattr(as_tuples, name))


# ---- pending close orders ----

def order(side, effect, quantity, filled=0, order_book_id=OBID):
    o = Order.__from_create__(order_book_id, quantity, side, None, effect)
    if filled:
        o.fill(Trade.__from_create__(o.order_id, 0.5, filled, side, effect, order_book_id))
    return o


@pytest.mark.parametrize("orders, buy_close, sell_close", [
    ([], 0, 0),
    ([(SIDE.BUY, POSITION_EFFECT.CLOSE, 5, 2)], 3, 0),
    ([(SIDE.BUY, POSITION_EFFECT.OPEN, 5, 0), (SIDE.SELL, POSITION_EFFECT.CLOSE_ONLY_TODAY, 4, 0)],
     0, 0),
    ([(SIDE.SELL, POSITION_EFFECT.CLOSE_TODAY, 4, 1), (SIDE.SELL, POSITION_EFFECT.CLOSE, 2, 0)],
     0, 5),
    ([(SIDE.BUY, None, 3, 0)], 0, 0),
    ([(SIDE.BUY, POSITION_EFFECT.CLOSE, 9, 0)], 9, 0),
])
def test_pending_close_orders(env, orders, buy_close, sell_close):
    env.broker.orders = [order(*o) for o in orders]
    env.broker.orders.append(order(SIDE.BUY, POSITION_EFFECT.CLOSE, 7, order_book_id="other"))
    h = holding(buy_old_holding_list=[(0.5, 4)], sell_today_holding_list=[(0.5, 6)])
    assert same(h.buy_close_order_quantity, buy_close)
    assert same(h.sell_close_order_quantity, sell_close)
    # A closing buy reduces the writer's side, a closing sell the buyer's; not floored at 0.
    assert h.closable_sell_quantity == 6 - buy_close
    assert h.closable_buy_quantity == 4 - sell_close


# ---- prices by phase ----

PHASES = ["_is_settled", "_is_pre_before_trading", "_is_before_trading"]


@pytest.mark.parametrize("flags, last, settle, expected, asked", [
    ((), 0.61, 0.5, 0.61, []),
    ((), NAN, 0.5, 0.7, []),
    (("_is_settled",), 0.61, 0.5, 0.5, []),
    (("_is_settled",), 0.61, NAN, 0.55, [("get_settle_price", OBID, DAY)]),
    (("_is_pre_before_trading",), 0.61, 0.5, 0.61, [("get_pre_trade_date", DAY)]),
    (("_is_pre_before_trading",), NAN, 0.5, 0.45,
     [("get_pre_trade_date", DAY), ("get_settle_price", OBID, PREV_DAY)]),
    (("_is_before_trading",), 0.61, 0.5, 0.5, [("get_pre_trade_date", DAY)]),
    (("_is_before_trading",), 0.61, NAN, 0.45,
     [("get_pre_trade_date", DAY), ("get_settle_price", OBID, PREV_DAY)]),
    (("_is_settled", "_is_before_trading"), 0.61, 0.5, 0.5, []),
    (("_is_settled", "_is_pre_before_trading"), 0.61, 0.5, 0.5, []),
    (("_is_pre_before_trading", "_is_before_trading"), 0.61, 0.5, 0.61,
     [("get_pre_trade_date", DAY)]),
])
def test_last_price_by_phase(env, flags, last, settle, expected, asked):
    env.price_board.opens[OBID] = 0.7
    env.data_source.settle[(OBID, DAY)] = 0.55
    env.data_source.settle[(OBID, PREV_DAY)] = 0.45
    env.data_source.pre_trade[DAY] = PREV_DAY
    h = holding(last_price=last, settle_price=settle)
    for flag in flags:
        setattr(h, flag, True)
    assert h.last_price == expected
    assert env.data_source.calls == asked


def test_before_trading_on_the_first_calendar_day(env):
    env.data_source.settle[(OBID, None)] = 0.3
    h = holding(settle_price=NAN)
    h.start_before_trading()
    assert h.last_price == 0.3


def test_before_the_first_bar_there_is_no_price(env):
    assert math.isnan(OptionHolding(OBID).last_price)


@pytest.mark.parametrize("start, end, field", [
    ("start_settlement", "end_settlement", "_is_settled"),
    ("start_pre_before_trading", "end_pre_before_trading", "_is_pre_before_trading"),
    ("start_before_trading", "end_before_trading", "_is_before_trading"),
])
def test_phase_hooks(env, start, end, field):
    h = OptionHolding(OBID)
    assert getattr(h, start)() is None
    assert [getattr(h, f) for f in PHASES] == [f == field for f in PHASES]
    getattr(h, end)()
    assert [getattr(h, f) for f in PHASES] == [False] * 3


@pytest.mark.parametrize("board, settle, last_after, settle_after", [
    (0.7, 0.55, 0.7, 0.55),
    (NAN, NAN, 0.61, 0.5),
])
def test_updating_the_stored_prices(env, board, settle, last_after, settle_after):
    if board == board:
        env.price_board.opens[OBID] = board
    env.data_source.settle[(OBID, DAY)] = settle
    h = holding(last_price=0.61, settle_price=0.5)
    h.update_last_price()
    h.update_settle_price()
    assert (h._last_price, h._settle_price) == (last_after, settle_after)


def test_previous_settle_price_and_markup(env):
    h = holding(last_price=0.75)
    env.data_source.pre_settle[(OBID, DAY)] = 0.5
    assert h.prev_settle_price == 0.5 and h.markup == 0.5
    # No previous settlement price to compare with: no change to report, and no error.
    env.data_source.pre_settle[(OBID, DAY)] = 0.0
    assert math.isnan(h.markup)
    env.data_source.pre_settle[(OBID, DAY)] = NAN
    assert math.isnan(h.markup)


@pytest.mark.parametrize("trading_dt, expected", [
    (datetime.datetime(2020, 6, 24, 0, 0), True),
    (datetime.datetime(2020, 6, 24, 14, 59), True),
    (datetime.datetime(2020, 6, 23, 21, 0), False),
    (datetime.datetime(2020, 6, 25, 9, 30), False),
])
def test_is_expired_compares_the_trading_day(env, trading_dt, expected):
    env.trading_dt = trading_dt
    env.calendar_dt = datetime.datetime(2020, 6, 24, 10, 0)
    assert OptionHolding(OBID).is_expired() is expected


# ---- fills ----

def test_buyer_first_in_first_out(env):
    h = OptionHolding(OBID)
    assert h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.OPEN, 2, 0.5)) == -10000
    assert h._buy_today_holding_list == [(0.5, 2)] and h._buy_avg_open_price == 0.5
    assert h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.OPEN, 3, 0.25)) == -7500
    assert h._buy_today_holding_list == [(0.25, 3), (0.5, 2)]
    assert h._buy_avg_open_price == pytest.approx(0.35)
    assert h.margin == 17500
    assert h.apply_trade(fill(SIDE.SELL, POSITION_EFFECT.CLOSE, 4, 0.5)) == 15000
    assert h._buy_today_holding_list == [(0.25, 1)]
    assert h._buy_realized_pnl == 5000 and h.margin == 2500
    assert h._buy_avg_open_price == pytest.approx(0.35)

    env.data_proxy.settle[(OBID, DAY)] = 0.5
    h.apply_settlement()
    assert h._buy_old_holding_list == [(0.5, 1)] and h._sell_old_holding_list == [(0.5, 0)]
    assert h._buy_today_holding_list == [] == h._sell_today_holding_list
    assert h._buy_realized_pnl_before_settle == 5000 and same(h._buy_realized_pnl, 0.0)
    assert env.data_proxy.calls == [(OBID, DAY)]

    assert h.apply_trade(fill(SIDE.SELL, POSITION_EFFECT.CLOSE, 1, 0.75)) == 5000
    assert h._buy_old_holding_list == [] and h._buy_realized_pnl == 2500
    assert len(h._history_buy_holding_list) == 2 and h._history_sell_holding_list == []


def test_writer_opens_and_closes(env):
    h = OptionHolding(OBID)
    assert h.apply_trade(fill(SIDE.SELL, POSITION_EFFECT.OPEN, 1, 0.5, commission=3.0)) == -5000
    assert h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.CLOSE, 1, 0.25, commission=2.0,
                              tax=0.5)) == 5000
    assert h._sell_realized_pnl == 2500 and h._buy_realized_pnl == 0.0
    assert h._sell_transaction_cost == 5.5 and h._buy_transaction_cost == 0.0
    assert h.transaction_cost == 5.5
    assert h._sell_avg_open_price == 0.5 and h._buy_avg_open_price == 0.0


def test_opening_fill_records_its_history(env):
    h = OptionHolding(OBID)
    h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.OPEN, 2, 0.5, commission=10))
    env.trading_dt = DAY + datetime.timedelta(minutes=1)
    h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.OPEN, 1, 0.6, commission=4))
    assert h._history_buy_holding_list == [(0.6, 1, env.trading_dt, 4.0), (0.5, 2, DAY, 5.0)]
    assert h._buy_transaction_cost == 14


# Lots before the fill, the fill, then the lots after it, the realized profit booked and the
# returned change of margin (multiplier 10000).
@pytest.mark.parametrize("before, trade, after, realized, returned", [
    # openings of both sides, onto lots already held
    (dict(buy_today=[(0.5, 2)]), (SIDE.BUY, POSITION_EFFECT.OPEN, 1, 0.25),
     dict(buy_today=[(0.25, 1), (0.5, 2)]), None, -2500),
    (dict(sell_old=[(0.5, 2)]), (SIDE.SELL, POSITION_EFFECT.OPEN, 2, 0.5),
     dict(sell_old=[(0.5, 2)], sell_today=[(0.5, 2)]), None, -10000),
    # a sell closes the buyer's old lot, partly then wholly, then into today's lots
    (dict(buy_old=[(0.5, 3)]), (SIDE.SELL, POSITION_EFFECT.CLOSE, 1, 0.75),
     dict(buy_old=[(0.5, 2)]), ("buy", 2500.0), 5000),
    (dict(buy_old=[(0.5, 3)], buy_today=[(0.25, 2), (0.75, 1)]),
     (SIDE.SELL, POSITION_EFFECT.CLOSE, 4, 0.5),
     dict(buy_today=[(0.25, 2)]), ("buy", -2500.0), 22500),
    # a buy closes the writer's lots, oldest first, keeping the rest of a lot at the end
    (dict(sell_today=[(0.25, 2), (0.75, 3)]), (SIDE.BUY, POSITION_EFFECT.CLOSE, 4, 0.5),
     dict(sell_today=[(0.25, 1)]), ("sell", 7500.0 - 2500.0), 25000),
    # close-today effects still take the old lot first
    (dict(buy_old=[(0.5, 1)], buy_today=[(0.25, 1)]),
     (SIDE.SELL, POSITION_EFFECT.CLOSE_TODAY, 1, 0.5), dict(buy_today=[(0.25, 1)]),
     ("buy", 0.0), 5000),
    (dict(sell_old=[(0.5, 1)], sell_today=[(0.25, 1)]),
     (SIDE.BUY, POSITION_EFFECT.CLOSE_ONLY_TODAY, 1, 0.25), dict(sell_today=[(0.25, 1)]),
     ("sell", 2500.0), 5000),
    # a close beyond the holding consumes what is held and drops the rest
    (dict(buy_today=[(0.5, 3)]), (SIDE.SELL, POSITION_EFFECT.CLOSE, 5, 0.75),
     dict(), ("buy", 7500.0), 15000),
    # a close with nothing to close
    (dict(buy_today=[(0.5, 3)]), (SIDE.BUY, POSITION_EFFECT.CLOSE, 2, 0.75),
     dict(buy_today=[(0.5, 3)]), ("sell", 0), 0),
    # a missing position effect counts as a close
    (dict(buy_today=[(0.5, 1)]), (SIDE.SELL, None, 1, 0.5), dict(), ("buy", 0.0), 5000),
])
def test_fills(env, before, trade, after, realized, returned):
    h = holding(**{k + "_holding_list": list(v) for k, v in before.items()})
    result = h.apply_trade(fill(*trade, commission=1.0))
    assert result == returned
    for name in ("buy_old", "sell_old", "buy_today", "sell_today"):
        assert getattr(h, "_%s_holding_list" % name) == after.get(name, [])
    if realized is None:
        assert (h._buy_realized_pnl, h._sell_realized_pnl) == (0.0, 0.0)
    else:
        side, amount = realized
        other = "sell" if side == "buy" else "buy"
        assert getattr(h, "_%s_realized_pnl" % side) == amount
        assert getattr(h, "_%s_realized_pnl" % other) == 0.0
        # A close books its cost to the side it closes, and leaves the fill history alone.
        assert getattr(h, "_%s_transaction_cost" % side) == 1.0
        assert h._history_buy_holding_list == [] == h._history_sell_holding_list


def test_a_fill_of_nothing_changes_nothing(env):
    h = holding(buy_today_holding_list=[(0.5, 1)], last_price=0.5)
    before = h.get_state()
    for effect in (POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE):
        with pytest.raises(ZeroDivisionError):
            h.apply_trade(fill(SIDE.SELL, effect, 0, 0.5, commission=1.0))
    assert h.get_state() == before


@pytest.mark.parametrize("lots, amount, side, expected", [
    (dict(buy_old=[(0.5, 3)]), 5, SIDE.SELL, 2),
    (dict(buy_old=[(0.5, 3)]), 2, SIDE.SELL, 0),
    (dict(buy_old=[(0.5, 3)]), 4, SIDE.BUY, 4),
    (dict(sell_old=[(0.5, 1)], buy_old=[(0.5, 9)]), 3, SIDE.BUY, 2),
])
def test_cal_close_today_amount(env, lots, amount, side, expected):
    h = holding(**{k + "_holding_list": v for k, v in lots.items()})
    assert h.cal_close_today_amount(amount, side) == expected
    assert h.cal_close_today_amount(trade_amount=amount, trade_side=side) == expected


def test_apply_exercise_changes_nothing(env):
    h = holding(buy_today_holding_list=[(0.5, 1)], last_price=0.5)
    before = h.get_state()
    assert h.apply_exercise() is None
    assert h.get_state() == before


def test_margin_of(env):
    assert OptionHolding(OBID)._margin_of(quantity=3, price=0.25) == 7500


# ---- persisted state ----

def test_state_of_a_new_holding(env):
    env.price_board.opens[OBID] = 0.7
    state = OptionHolding(OBID).get_state()
    assert list(state) == STATE_KEYS
    assert state["order_book_id"] == OBID and state["last_price"] == 0.7
    assert state["buy_old_holding_list"] == [] and state["is_settled"] is False
    assert state["old_sell_pnl"] == 0.0


def test_state_round_trip(env):
    h = OptionHolding(OBID)
    h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.OPEN, 2, 0.5, commission=10))
    h.apply_trade(fill(SIDE.SELL, POSITION_EFFECT.OPEN, 1, 0.4))
    h._last_price = 0.61
    h._settle_price = 0.5
    h.start_before_trading()
    state = h.get_state()
    assert state["last_price"] == 0.5

    restored = OptionHolding(OBID)
    restored.set_state(state)
    assert math.isnan(restored._settle_price)
    assert restored._last_price == 0.5
    for key in STATE_KEYS[2:]:
        assert getattr(restored, "_" + key) == getattr(h, "_" + key)
    assert restored.get_state() == dict(state, last_price=restored.last_price)


def test_state_is_a_copy(env):
    h = holding(buy_today_holding_list=[(0.5, 2)], last_price=0.5)
    state = h.get_state()
    h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.OPEN, 1, 0.25))
    h.apply_trade(fill(SIDE.SELL, POSITION_EFFECT.CLOSE, 3, 0.25))
    assert state["buy_today_holding_list"] == [(0.5, 2)]
    assert state["history_buy_holding_list"] == []


@pytest.mark.parametrize("key", ["last_price", "buy_old_holding_list", "is_settled",
                                 "old_sell_pnl"])
def test_a_state_lacking_a_key_changes_nothing(env, key):
    donor = holding(buy_today_holding_list=[(0.5, 2)], last_price=0.5, old_buy_pnl=3.0)
    state = donor.get_state()
    del state[key]
    h = holding(sell_today_holding_list=[(0.25, 1)], last_price=0.75)
    before = h.get_state()
    with pytest.raises(KeyError) as err:
        h.set_state(state)
    assert err.value.args == (key,)
    assert h.get_state() == before


def test_a_state_of_another_contract_is_refused(env):
    state = holding(buy_today_holding_list=[(0.5, 2)], last_price=0.5).get_state()
    state["order_book_id"] = "10002346.SH"
    h = OptionHolding(OBID)
    with pytest.raises(AssertionError) as err:
        h.set_state(state)
    assert err.value.args == ()
    assert h._buy_today_holding_list == []


def test_without_assertions_the_id_is_not_read(run_python):
    proc = run_python("""
        import types
        from corvane.mod.stock.position_model.option_holding import OptionHolding
        from zmquant.environment import Environment
        board = types.SimpleNamespace(get_open_price=lambda oid: 0.5)
        Environment._env = types.SimpleNamespace(
            price_board=board, get_instrument=lambda oid: None)
        state = OptionHolding("a").get_state()
        del state["order_book_id"]
        h = OptionHolding("b")
        h.set_state(state)
        print(h._last_price, h.order_book_id)
    """, env={"PYTHONOPTIMIZE": "1"})
    assert proc.stdout.split() == ["0.5", "b"]


# ---- result rows ----

@pytest.mark.parametrize("lots, directions", [
    (dict(), []),
    (dict(buy_today=[(0.5, 2)]), ["LONG"]),
    (dict(sell_old=[(0.5, 3)]), ["SHORT"]),
    (dict(sell_today=[(0.5, 3)], buy_old=[(0.25, 1)]), ["LONG", "SHORT"]),
    (dict(buy_old=[(0.5, 0)], sell_old=[(0.5, 0)]), []),
])
def test_rows_kept_when_the_amount_is_not_zero(env, lots, directions):
    h = holding(**{k + "_holding_list": v for k, v in lots.items()})
    h._last_price = 0.75
    env.data_source.pre_settle[(OBID, DAY)] = 0.5
    rows = h.output_json()
    assert [row["pos_direction"] for row in rows] == directions
    for row in rows:
        assert list(row) == ROW_KEYS


def test_rows_with_long_and_short_amounts(env):
    h = OptionHolding(OBID)
    h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.OPEN, 2, 0.5))
    h.apply_trade(fill(SIDE.SELL, POSITION_EFFECT.OPEN, 3, 0.4))
    h.update_last_price()
    env.price_board.opens[OBID] = 0.6
    h.update_last_price()
    env.data_source.pre_settle[(OBID, DAY)] = 0.5
    long_row, short_row = h.output_json()
    assert long_row == {
        "symbol_ty": "CUSTOM", "asset_code": OBID, "profit_and_loss": pytest.approx(2000.0),
        "avg_price": 0.5, "close_price": 0.6, "pos_amount": 2,
        "pos_value": pytest.approx(12000.0), "pos_type": "OPTION", "pos_direction": "LONG",
        "margin": 10000.0, "markup": pytest.approx(0.2),
    }
    assert short_row == {
        "symbol_ty": "CUSTOM", "asset_code": OBID, "profit_and_loss": pytest.approx(-6000.0),
        "avg_price": pytest.approx(0.4), "close_price": 0.6, "pos_amount": 3,
        "pos_value": pytest.approx(18000.0), "pos_type": "OPTION", "pos_direction": "SHORT",
        "margin": pytest.approx(12000.0), "markup": pytest.approx(0.2),
    }


def test_rows_with_no_previous_settlement(env):
    h = holding(buy_today_holding_list=[(0.5, 2)], last_price=0.6)
    env.data_source.pre_settle[(OBID, DAY)] = 0.0
    (row,) = h.output_json()
    assert math.isnan(row["markup"])


# ---- errors of the engine pass through ----

def test_an_unknown_contract_fails_where_the_instrument_is_needed(env):
    h = holding(buy_today_holding_list=[(0.5, 1)])
    del env.instruments[OBID]
    for name in ("contract_multiplier", "margin", "last_price", "option_type"):
        with pytest.raises(KeyError):
            getattr(h, name)
    with pytest.raises(KeyError):
        h.output_json()
    with pytest.raises(KeyError):
        h.get_state()
    assert h.buy_quantity == 1


# ---- documentation texts ----

@pytest.mark.parametrize("name, doc", [
    ("last_price", "最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价\n"
                   ":return: float"),
    ("sell_holding_pnl", "当日卖方向持仓总盈亏：(当日卖方向持仓均价 - 最新价) * 卖方向持仓 * 合约乘数"),
    ("_buy_holding_cost", "买方向持仓总值（只在买入和结算时更新）"),
    ("pnl", "[float] 累计盈亏"),
    ("markup", "当日涨跌幅"),
    ("apply_trade", "实现交易后账户资金等变动，并返回保证金的变动"),
    ("record_holding_price", "结算前将holding price记录到avg_holding_price_before_settle中"),
    ("is_expired", "判断合约是否到行权日"),
])
def test_documentation_texts(name, doc):
    assert getattr(OptionHolding, name).__doc__ == doc
