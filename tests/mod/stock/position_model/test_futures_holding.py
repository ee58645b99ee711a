"""FuturesHolding: tranches by side and day, fills, quantities, margins, settlement and rows."""
import datetime
import logging
import math
import os
import re
import types

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.position_model.futures_holding import FuturesHolding
from corvane.mod.stock.trade import Trade
from zmquant.const import POSITION_EFFECT, SIDE
from zmquant.environment import Environment

NAN = float("nan")
DAY = datetime.datetime(2021, 3, 1, 21, 5)

# A futures contract, a bond future and a contract of another type (closed old tranche first).
INSTRUMENTS = [
    {"order_book_id": "RB2105", "type": INSTRUMENT_TYPE.FUTURES.value, "contract_multiplier": 10,
     "underlying_symbol": "RB"},
    {"order_book_id": "T2106", "type": INSTRUMENT_TYPE.BOND_FUTURES.value,
     "contract_multiplier": 10,
     "underlying_symbol": "T"},
    {"order_book_id": "XC2105", "type": INSTRUMENT_TYPE.OPTION.value, "contract_multiplier": 10,
     "underlying_symbol": "XC"},
]


class Proxy(object):
    def __init__(self):
        self.records = {r["order_book_id"]: Instrument(r) for r in INSTRUMENTS}

    def instruments(self, order_book_id):
        return self.records[order_book_id]


class Broker(object):
    def __init__(self):
        self.rates = {}
        self.orders = {}

    def get_margin_rate(self, order_book_id, direction):
        return self.rates.get((order_book_id, direction), 0.1 if direction == "long" else 0.2)

    def get_open_orders(self, order_book_id):
        return list(self.orders.get(order_book_id, []))


class Board(object):
    def __init__(self):
        self.prices = {}

    def get_last_price(self, order_book_id):
        return self.prices.get(order_book_id, NAN)


class DayBars(object):
    """Settle and previous settle prices by contract and day, NaN without a bar."""

    def __init__(self):
        self.settle = {}
        self.prev_settle = {}

    def get_settle_price(self, instrument, dt):
        return self.settle.get((instrument.order_book_id, dt.date()), NAN)

    def get_pre_settle_price(self, instrument, dt):
        return self.prev_settle.get((instrument.order_book_id, dt.date()), NAN)


@pytest.fixture
def env(monkeypatch):
    env = Environment()
    monkeypatch.setattr(Environment, "_env", env)
    env.data_proxy = Proxy()
    env.broker = Broker()
    env.price_board = Board()
    env.data_source = DayBars()
    env.calendar_dt = DAY
    env.trading_dt = DAY + datetime.timedelta(hours=3)
    return env


@pytest.fixture
def warned(caplog):
    caplog.set_level(logging.WARNING, logger="zmquant.user_system_log")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "zmquant.user_system_log"]


def trade(side, quantity, price, effect=POSITION_EFFECT.OPEN, order_book_id="RB2105",
          commission=2.0, tax=0.5):
    return Trade.__from_create__(1, price, quantity, side, effect, order_book_id,
                                 commission=commission, tax=tax)


def holding(order_book_id="RB2105", buy_old=(), buy_today=(), sell_old=(), sell_today=(),
            **fields):
    h = FuturesHolding(order_book_id)
    state = h.get_state()
    state.update(buy_old_holding_list=list(buy_old), buy_today_holding_list=list(buy_today),
                 sell_old_holding_list=list(sell_old), sell_today_holding_list=list(sell_today))
    state.update(fields)
    h.set_state(state)
    return h


def lists(h):
    return (h._buy_old_holding_list, h._buy_today_holding_list,
            h._sell_old_holding_list, h._sell_today_holding_list)


# ---------------------------------------------------------------- construction and state

def test_new_holding_state(env):
    h = FuturesHolding(order_book_id="RB2105")
    state = h.get_state()
    assert list(state.items()) == [
        ("order_book_id", "RB2105"),
        ("buy_old_holding_list", []), ("sell_old_holding_list", []),
        ("buy_today_holding_list", []), ("sell_today_holding_list", []),
        ("buy_transaction_cost", 0.0), ("sell_transaction_cost", 0.0),
        ("buy_avg_open_price", 0.0), ("sell_avg_open_price", 0.0), ("settle_price", 0.0),
        ("is_settled", False), ("is_trading", False), ("positions_days", None),
        ("max_profit_rate", 0), ("buy_realized_pnl", 0.0), ("sell_realized_pnl", 0.0),
    ]
    assert type(state["max_profit_rate"]) is int and type(state["settle_price"]) is float
    assert h.type == "FUTURE" and h.symbol == h.order_book_id == "RB2105"
    assert (h.underlying_symbol, h.contract_multiplier) == ("RB", 10)
    # The calendar time and the trading day's time, as the environment holds them.
    assert (h.datetime, h.date) == (env.calendar_dt, env.trading_dt)
    assert FuturesHolding.__abandon_properties__ == []
    with pytest.raises(TypeError):
        FuturesHolding()


def test_state_round_trip_keeps_every_field(env):
    saved = holding(buy_old=[(95.0, 5)], buy_today=[(110.0, 2)], sell_today=[(118.0, 1)])
    saved.apply_trade(trade(SIDE.SELL, 1, 105.0, POSITION_EFFECT.CLOSE))
    saved.apply_trade(trade(SIDE.BUY, 1, 112.0, POSITION_EFFECT.CLOSE, commission=3.0))
    saved.apply_settlement()
    saved.update_trading_state()
    state = saved.get_state()

    restored = FuturesHolding("RB2105")
    restored.set_state(state)
    assert restored.get_state() == state
    # The day's realised profit comes back, each side's cost under its own key.
    assert (restored.buy_realized_pnl, restored.sell_realized_pnl) == (-50.0, 60.0)
    assert (restored.long_transaction_cost, restored.short_transaction_cost) == (2.5, 3.5)
    assert restored.position_days == 0 and restored._position_days == DAY


def test_states_do_not_share_tranches(env):
    h = holding(buy_today=[(100.0, 2)])
    state = h.get_state()
    h.apply_trade(trade(SIDE.BUY, 1, 101.0))
    assert state["buy_today_holding_list"] == [(100.0, 2)]

    first, second = FuturesHolding("RB2105"), FuturesHolding("RB2105")
    first.set_state(state)
    second.set_state(state)
    first.apply_trade(trade(SIDE.SELL, 2, 99.0, POSITION_EFFECT.CLOSE))
    assert second._buy_today_holding_list == state["buy_today_holding_list"] == [(100.0, 2)]
    assert first._buy_today_holding_list == []


def test_state_without_optional_keys_keeps_those_fields(env):
    h = holding(buy_today=[(100.0, 2)], positions_days=DAY, max_profit_rate=0.25,
                buy_realized_pnl=7.0)
    old_state = h.get_state()
    for key in ("positions_days", "max_profit_rate", "buy_realized_pnl", "sell_realized_pnl"):
        del old_state[key]
    old_state["buy_today_holding_list"] = [[101.0, 3]]
    h.set_state(old_state)
    assert (h._position_days, h.max_profit_rate, h.buy_realized_pnl) == (DAY, 0.25, 7.0)
    assert h.long_amount == 3


def _a_state():
    return FuturesHolding("RB2105").get_state()


@pytest.mark.parametrize("change, error", [
    (lambda s: s.pop("settle_price"), KeyError),
    (lambda s: s.pop("is_trading"), KeyError),
    (lambda s: s.pop("order_book_id"), KeyError),
    (lambda s: s.update(sell_today_holding_list=None), TypeError),
    (lambda s: s.update(order_book_id="T2106"), AssertionError),
])
def test_bad_state_changes_nothing(env, change, error):
    h = holding(buy_today=[(100.0, 2)], buy_transaction_cost=1.5)
    before = h.get_state()
    state = _a_state()
    state["buy_today_holding_list"] = [(200.0, 9)]
    change(state)
    with pytest.raises(error):
        h.set_state(state)
    assert h.get_state() == before


def test_other_contract_state_is_refused_under_optimisation(run_python):
    proc = run_python("""
        import sys
        from zmquant.environment import Environment
        from corvane.mod.stock.position_model.futures_holding import FuturesHolding
        Environment().data_proxy = None
        Environment._env.get_instrument = lambda order_book_id: None
        assert sys.flags.optimize
        h = FuturesHolding("RB2105")
        state = FuturesHolding("T2106").get_state()
        try:
            h.set_state(state)
        except AssertionError as e:
            print("refused", e.args)
        """, env={"PYTHONOPTIMIZE": "1"})
    assert proc.stdout.strip() == "refused ()"


# ---------------------------------------------------------------- fills

# Start of every fill below: long 5 carried at 95 and today 2 at 110 and 2 at 100 (newest
# first), short 4 carried at 120 and today 1 at 118 and 2 at 115. Multiplier 10, margin rates
# 0.1 long and 0.2 short, day fees 1.0 a side, average open prices 100 and 118.
START = dict(buy_old=[(95.0, 5)], buy_today=[(110.0, 2), (100.0, 2)],
             sell_old=[(120.0, 4)], sell_today=[(118.0, 1), (115.0, 2)],
             buy_transaction_cost=1.0, sell_transaction_cost=1.0,
             buy_avg_open_price=100.0, sell_avg_open_price=118.0)
BUY_OLD, BUY_TODAY = [(95.0, 5)], [(110.0, 2), (100.0, 2)]
SELL_OLD, SELL_TODAY = [(120.0, 4)], [(118.0, 1), (115.0, 2)]

# What a fill of 5 at 105.0 with fees 2.5 leaves: the four lists, the returned cash, the
# realised profit of the side closed, and the warned surplus of an over-close.
EXPECTED = {
    # Opens: the new tranche goes first; cash is minus the fill's margin.
    (SIDE.BUY, "open"): ((BUY_OLD, [(105.0, 5)] + BUY_TODAY, SELL_OLD, SELL_TODAY),
                         -525.0, 0.0, None),
    (SIDE.SELL, "open"): ((BUY_OLD, BUY_TODAY, SELL_OLD, [(105.0, 5)] + SELL_TODAY),
                          -1050.0, 0.0, None),
    # Sells close long tranches: today's oldest first, then the carried tranche.
    (SIDE.SELL, "today first"): (([(95.0, 4)], [], SELL_OLD, SELL_TODAY),
                                 515.0 + 100.0, 100.0, None),
    (SIDE.SELL, "today only"): ((BUY_OLD, [], SELL_OLD, SELL_TODAY), 420.0, 0.0, 1),
    (SIDE.SELL, "old first"): (([], BUY_TODAY, SELL_OLD, SELL_TODAY), 475.0 + 500.0, 500.0,
                               None),
    # Buys close short tranches.
    (SIDE.BUY, "today first"): ((BUY_OLD, BUY_TODAY, [(120.0, 2)], []),
                                1176.0 + 630.0, 630.0, None),
    (SIDE.BUY, "today only"): ((BUY_OLD, BUY_TODAY, SELL_OLD, []), 696.0 + 330.0, 330.0, 2),
    (SIDE.BUY, "old first"): ((BUY_OLD, BUY_TODAY, [], [(118.0, 1), (115.0, 1)]),
                              1190.0 + 700.0, 700.0, None),
}


def _close_order(effect, order_book_id):
    if effect == POSITION_EFFECT.OPEN:
        return "open"
    if effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
        return "today only"
    return "old first" if order_book_id == "XC2105" else "today first"


@pytest.mark.parametrize("order_book_id", ["RB2105", "T2106", "XC2105"])
@pytest.mark.parametrize("effect", [POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE,
                                    POSITION_EFFECT.CLOSE_TODAY, POSITION_EFFECT.CLOSE_ONLY_TODAY,
                                    None])
@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
def test_fill_table(env, warned, side, effect, order_book_id):
    h = holding(order_book_id, **START)
    kind = _close_order(effect, order_book_id)
    want_lists, want_cash, want_pnl, surplus = EXPECTED[(side, kind)]

    cash = h.apply_trade(trade(side, 5, 105.0, effect, order_book_id))

    assert lists(h) == tuple(want_lists)
    assert cash == pytest.approx(want_cash, abs=1e-9)
    # Fees and realised profit go to the side a fill opens or closes.
    long_side = (side == SIDE.BUY) == (kind == "open")
    fees = (3.5, 1.0) if long_side else (1.0, 3.5)
    pnl = (want_pnl, 0.0) if long_side else (0.0, want_pnl)
    assert (h.long_transaction_cost, h.short_transaction_cost) == fees
    assert (h.buy_realized_pnl, h.sell_realized_pnl) == pnl
    if surplus is None:
        assert warned() == []
    else:
        direction = "LONG" if side == SIDE.SELL else "SHORT"
        assert warned() == ["%s 平仓数量超过%s持仓，未平数量 %d" % (order_book_id, direction,
                                                                   surplus)]


def test_opens_average_the_open_price(env):
    h = FuturesHolding("RB2105")
    assert h.apply_trade(trade(SIDE.BUY, 2, 100, commission=1.0, tax=0.0)) == -200.0
    assert h.long_cost_basis == 100.0 and type(h.long_cost_basis) is float
    h.apply_trade(trade(SIDE.BUY, 2, 110))
    assert h.long_cost_basis == 105.0
    assert h._buy_today_holding_list == [(110, 2), (100, 2)]
    assert h.long_transaction_cost == 3.5
    # Closes leave the average; the first fill set the holding start.
    env.calendar_dt = DAY + datetime.timedelta(days=2, hours=12)
    h.apply_trade(trade(SIDE.SELL, 3, 120, POSITION_EFFECT.CLOSE))
    assert h.long_cost_basis == 105.0 and h._buy_today_holding_list == [(110, 1)]
    assert h.buy_realized_pnl == (120 - 100) * 2 * 10 + (120 - 110) * 1 * 10
    assert h._position_days == DAY and h.position_days == 2


def test_empty_open_divides_by_zero_before_changing_anything(env):
    h = FuturesHolding("RB2105")
    with pytest.raises(ZeroDivisionError):
        h.apply_trade(trade(SIDE.BUY, 0, 100.0))
    assert lists(h) == ([], [], [], []) and h.long_transaction_cost == 0.0
    assert h._position_days == DAY


def test_close_only_today_without_today_tranches(env, warned):
    h = holding(sell_old=[(120.0, 2)])
    assert h.apply_trade(trade(SIDE.BUY, 1, 100.0, POSITION_EFFECT.CLOSE_ONLY_TODAY)) == 0
    assert h._sell_old_holding_list == [(120.0, 2)] and h.short_transaction_cost == 2.5
    assert warned() == ["RB2105 平仓数量超过SHORT持仓，未平数量 1"]


def test_empty_carried_tranche_goes_with_the_first_close(env):
    h = holding("XC2105", buy_old=[(101.0, 0)], buy_today=[(100.0, 2)])
    assert h.apply_trade(trade(SIDE.SELL, 1, 104.0, POSITION_EFFECT.CLOSE)) == pytest.approx(
        100.0 + 40.0)
    assert lists(h) == ([], [(100.0, 1)], [], [])


def test_a_close_reads_the_settle_based_margin_while_settled(env):
    h = holding(buy_old=[(100.0, 2)], buy_today=[(110.0, 1)], is_settled=True,
                settle_price=105.0)
    # Settled margin: 105 x 3 x 10 x 0.1 = 315 before, 105 x 2 x 10 x 0.1 = 210 after.
    assert h.apply_trade(trade(SIDE.SELL, 1, 108.0, POSITION_EFFECT.CLOSE)) == pytest.approx(
        105.0 + (108.0 - 110.0) * 10)


@pytest.mark.parametrize("amount, side, expected", [
    (3, SIDE.SELL, 0), (7, SIDE.SELL, 2), (5, SIDE.SELL, 0), (3, SIDE.BUY, 2), (0, SIDE.BUY, 0),
])
def test_close_today_amount_counts_the_carried_tranche_first(env, amount, side, expected):
    h = holding(buy_old=[(100.0, 5)], buy_today=[(110.0, 4)], sell_old=[(120.0, 1)])
    result = h.cal_close_today_amount(amount, side)
    assert result == expected and type(result) is int
    assert h.get_close_today_amount(trade_side=side) == (4 if side == SIDE.SELL else 0)


# ---------------------------------------------------------------- number kinds

@pytest.mark.parametrize("price, quantity, kind", [
    (100, 2, int),
    (100.5, 2, float),
    (np.float64(100.5), 2, np.float64),
    (2 ** 62, 4, int),                 # beyond 64 bits: Python's own integers
    (100.5, np.int64(2), np.float64),
])
def test_sums_keep_the_host_number_kinds(env, price, quantity, kind):
    h = holding(buy_today=[(price, quantity)])
    cost = h._buy_holding_cost
    assert type(cost) is kind and cost == price * quantity * 10
    assert h.long_amount == quantity and h.quantity == quantity
    assert h.short_amount == 0 and type(h.short_amount) is int
    assert h.sell_avg_holding_price == 0 and type(h.sell_avg_holding_price) is int
    assert h.buy_avg_holding_price == cost / quantity / 10


@pytest.mark.parametrize("tranche, error, message", [
    ((100.0,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((100.0, 1, 2), ValueError, "too many values to unpack (expected 2)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
    (iter([100.0, 1, 2]), ValueError, "too many values to unpack (expected 2)"),
])
def test_malformed_tranche_fails_like_unpacking(env, tranche, error, message):
    h = FuturesHolding("RB2105")
    h._buy_today_holding_list = [tranche]
    with pytest.raises(error, match=re.escape(message)):
        h.long_amount


# ---------------------------------------------------------------- open orders

def order(side, effect, unfilled):
    return types.SimpleNamespace(side=side, offset_flag=effect, unfilled_quantity=unfilled)


def test_open_order_sums_and_closable_quantities(env):
    env.broker.orders["RB2105"] = [
        order(SIDE.BUY, POSITION_EFFECT.OPEN, 3),
        order(SIDE.SELL, POSITION_EFFECT.CLOSE, 1),
        order(SIDE.SELL, POSITION_EFFECT.CLOSE_TODAY, 2),
        order(SIDE.SELL, POSITION_EFFECT.CLOSE_ONLY_TODAY, 4),
        order(SIDE.BUY, POSITION_EFFECT.CLOSE, 3),
        order(SIDE.BUY, None, 9),
    ]
    env.broker.orders["T2106"] = [order(SIDE.SELL, POSITION_EFFECT.CLOSE, 50)]
    h = holding(buy_old=[(100.0, 2)], buy_today=[(110.0, 1)], sell_today=[(120.0, 1)])
    assert (h.buy_open_order_quantity, h.sell_open_order_quantity) == (3, 0)
    # Close-only-today orders hold tranches back as the other closes do.
    assert (h.buy_close_order_quantity, h.sell_close_order_quantity) == (3, 7)
    assert (h.closable_buy_quantity, h.closable_sell_quantity, h.closeablemat) == (-4, -2, -6)
    assert (h.buy_old_quantity, h.long_today_amount, h.long_amount) == (2, 1, 3)
    assert (h.totalamt, h.todayamt) == (4, 2)
    assert len(h.open_orders) == 6


# ---------------------------------------------------------------- margins, prices, settlement

def test_margins_and_prices_before_and_after_settlement(env):
    env.price_board.prices["RB2105"] = 107.0
    env.data_source.settle[("RB2105", DAY.date())] = 105.0
    env.data_source.prev_settle[("RB2105", DAY.date())] = 100.0
    h = holding(buy_old=[(100, 2)], buy_today=[(110, 1)])
    assert (h._buy_holding_cost, h.margin, h.long_margin_rate) == (3100, 310.0, 0.1)
    assert h.buy_avg_holding_price == pytest.approx(103.3333333)
    assert (h.last_price, h.markup) == (107.0, 0.07)
    assert h.buy_holding_list == [(100, 2), (110, 1)]

    h.apply_settlement()
    env.price_board.prices["RB2105"] = 90.0
    assert (h.last_price, h.margin, h.long_margin) == (105.0, 315.0, 315.0)
    assert h._buy_holding_cost == 3100 and h.markup == pytest.approx(0.05)
    assert [row["close_price"] for row in h.output_json()] == [105.0]

    h.init_position_state()
    assert lists(h) == ([(105.0, 3)], [], [(105.0, 0)], [])
    assert (h._buy_holding_cost, h.buy_avg_holding_price, h.margin) == (3150.0, 105.0, 315.0)
    h.end_settlement()
    assert (h.last_price, h.margin, h.long_cost_basis) == (90.0, 315.0, 0.0)


def test_settlement_falls_back_to_the_last_price(env, warned):
    env.price_board.prices["RB2105"] = 104.0
    h = holding(buy_today=[(110.0, 1)], settle_price=99.0)
    h.apply_settlement()
    assert h.last_price == 104.0 and h.long_margin == pytest.approx(104.0)
    h.init_position_state()
    assert h._buy_old_holding_list == [(104.0, 1)] and warned() == []


@pytest.mark.parametrize("settle_price", [0.0, 99.0])
def test_settlement_without_any_price_keeps_carrying_prices(env, warned, settle_price):
    h = holding(buy_old=[(100.0, 2)], buy_today=[(110.0, 1)], sell_today=[(120.0, 2)],
                settle_price=settle_price)
    h.apply_settlement()
    assert h._settle_price == settle_price
    assert warned() == ["RB2105 无结算价和最新价，持仓保持原价"]
    h.init_position_state()
    (price, quantity), = h._buy_old_holding_list
    assert (price, quantity) == (pytest.approx(310.0 / 3), 3)
    assert h._sell_old_holding_list == [(120.0, 2)]
    assert h._buy_holding_cost == pytest.approx(3100.0)


@pytest.mark.parametrize("settle", [-37.63, 0.0])
def test_settle_at_or_below_zero_rebases_the_tranches(env, warned, settle):
    env.data_source.settle[("RB2105", DAY.date())] = settle
    h = holding(buy_old=[(10.0, 2)], sell_today=[(12.0, 1)])
    h.apply_settlement()
    assert h._settle_price == settle and h.last_price == settle
    h.init_position_state()
    assert lists(h) == ([(settle, 2)], [], [(settle, 1)], []) and warned() == []


@pytest.mark.parametrize("settle", [None, NAN])
def test_missing_settle_takes_the_last_price(env, settle):
    env.data_source.settle[("RB2105", DAY.date())] = settle
    env.price_board.prices["RB2105"] = -5.0
    h = holding(buy_old=[(10.0, 2)])
    h.apply_settlement()
    h.init_position_state()
    assert h._settle_price == -5.0 and h._buy_old_holding_list == [(-5.0, 2)]


def test_restored_unsettled_holding_is_never_rebased_at_zero(env):
    h = holding(buy_today=[(110.0, 1)])
    h.init_position_state()
    assert h._buy_old_holding_list == [(110.0, 1)] and h._sell_old_holding_list == [(0.0, 0)]


def test_day_start_rolls_today_into_one_carried_tranche(env):
    env.data_source.settle[("RB2105", DAY.date())] = 105.0
    h = holding(buy_old=[(100.0, 2)], buy_today=[(110.0, 1)], sell_old=[(118.0, 1)],
                buy_avg_open_price=101.0, sell_avg_open_price=118.0, buy_realized_pnl=5.0,
                buy_transaction_cost=3.0, sell_transaction_cost=1.0)
    h.apply_trade(trade(SIDE.BUY, 1, 100.0, POSITION_EFFECT.CLOSE))
    h.apply_settlement()
    h.init_position_state()
    assert lists(h) == ([(105.0, 3)], [], [(105.0, 0)], [])
    assert (h.long_transaction_cost, h.short_transaction_cost) == (0.0, 0.0)
    assert (h.buy_realized_pnl, h.sell_realized_pnl, h.realized_pnl) == (0.0, 0.0, 0.0)
    assert (h.long_cost_basis, h.short_cost_basis) == (101.0, 118.0)
    assert h._settle_price == 105.0 and h._is_settled
    # Old lists never hold more than one tranche, day after day.
    h.end_settlement()
    h.apply_trade(trade(SIDE.SELL, 1, 106.0, POSITION_EFFECT.CLOSE))
    h.apply_trade(trade(SIDE.BUY, 2, 107.0))
    h.apply_settlement()
    h.init_position_state()
    assert lists(h) == ([(105.0, 4)], [], [(105.0, 0)], [])


def test_best_profit_rate_is_kept_only_while_strictly_higher(env):
    env.price_board.prices["RB2105"] = 110.0
    env.data_source.settle[("RB2105", DAY.date())] = 110.0
    h = holding(buy_today=[(100.0, 1)], buy_avg_open_price=100.0, max_profit_rate=1.5)
    rate = 100.0 / 100.0
    h.apply_settlement()
    assert h.max_profit_rate == 1.5 and h.draw_down == pytest.approx(abs(2.0 / 2.5 - 1))
    h._max_profit_rate = rate
    h.apply_settlement()
    assert h.max_profit_rate == rate and h.draw_down == 0.0


# ---------------------------------------------------------------- profit measures

def test_profit_measures_price_cost_without_multiplier(env):
    env.price_board.prices["RB2105"] = 105.0
    h = holding(buy_old=[(100.0, 3)], buy_avg_open_price=100.0, buy_transaction_cost=6.0)
    assert h.avg_price == 100.0
    assert h.cost == 306.0
    assert (h.buy_pnl, h.pnl, h.buy_holding_pnl, h.holding_pnl) == (150.0, 150.0, 150.0, 150.0)
    assert h.profit_rate == pytest.approx(0.4901960784)
    assert h.daily_pnl == h.buy_daily_pnl == 150.0
    assert h.market_value == h.buy_market_value == 3150.0 and h.sell_market_value == 0.0


@pytest.mark.parametrize("buy, sell, expected", [
    ((100.0, 2), (110.0, 1), 105.0),      # not weighted by the quantities
    ((100.0, 0), (110.0, 3), 105.0),      # a flat side keeps its last open price
    ((100.0, 3), (0.0, 0), 100.0),
    ((0.0, 0), (110.0, 2), 110.0),
    ((0.0, 0), (0.0, 0), 0),
])
def test_avg_price_is_the_mean_of_the_non_zero_sides(env, buy, sell, expected):
    h = holding(buy_today=[(buy[0], buy[1])] if buy[1] else [],
                sell_today=[(sell[0], sell[1])] if sell[1] else [],
                buy_avg_open_price=buy[0], sell_avg_open_price=sell[0])
    assert h.avg_price == expected and type(h.avg_price) is type(expected)


def test_cost_of_a_flat_long_side_and_an_open_short_side(env):
    env.price_board.prices["RB2105"] = 108.0
    h = holding(sell_today=[(110.0, 3)], buy_avg_open_price=100.0, sell_avg_open_price=110.0,
                sell_transaction_cost=4.0)
    assert h.cost == 105.0 * 3 + 4.0
    assert h.profit_rate == pytest.approx(60.0 / 319.0)


def test_saved_best_rate_settles_without_a_draw_down(env):
    env.price_board.prices["RB2105"] = 105.0
    env.data_source.settle[("RB2105", DAY.date())] = 105.0
    h = holding(buy_old=[(100.0, 3)], buy_avg_open_price=100.0, buy_transaction_cost=6.0,
                max_profit_rate=150.0 / 306.0)
    h.apply_settlement()
    assert h.max_profit_rate == 150.0 / 306.0 and h.draw_down == 0.0


def test_flat_holding_measures(env):
    h = FuturesHolding("RB2105")
    env.price_board.prices["RB2105"] = 100.0
    assert (h.profit_rate, h.avg_price, h.position_days) == (0, 0, 0)
    assert all(type(v) is int for v in (h.profit_rate, h.avg_price, h.position_days))
    assert h.draw_down == 0.0 and h.margin == 0 and h.output_json() == []
    short = holding(sell_today=[(100.0, 2)], sell_avg_open_price=100.0)
    env.price_board.prices["RB2105"] = 4000.0
    assert (short.sell_market_value, short.buy_market_value, short.market_value) == (
        80000.0, 0.0, -80000.0)


def test_missing_prices_read_as_the_guard_value(env):
    h = holding(buy_today=[(100.0, 2)], buy_avg_open_price=100.0)
    # No bar yet: the guarded getters answer update_invalid_nan's value.
    assert (h.last_price, h.market_value, h.markup) == (0, 0, 0)
    assert math.isnan(h.prev_settle_price)


def test_repr_lists_the_measures(env):
    env.price_board.prices["RB2105"] = 100.0
    text = repr(holding(buy_today=[(100.0, 1)]))
    assert text.startswith("FuturesHolding({'symbol': 'RB2105', 'pnl': ")
    assert text.endswith("'draw_down': 0.0, 'markup': 0})")
    assert re.findall(r"'(\w+)': ", text) == REPR_KEYS


REPR_KEYS = ["symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value",
             "long_transaction_cost", "long_margin", "long_today_amount", "long_amount",
             "long_cost_basis", "short_transaction_cost", "short_margin", "short_today_amount",
             "short_amount", "short_cost_basis", "last_price", "datetime", "position_days",
             "profit_rate", "draw_down", "markup"]


# ---------------------------------------------------------------- rows and the day cycle

ROW_KEYS = ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
            "pos_amount", "pos_value", "pos_type", "pos_direction", "margin", "markup"]


@pytest.mark.parametrize("fills, directions", [
    ([], []),
    ([(SIDE.BUY, 2)], ["LONG"]),
    ([(SIDE.SELL, 1)], ["SHORT"]),
    ([(SIDE.SELL, 1), (SIDE.BUY, 2)], ["LONG", "SHORT"]),
])
def test_rows(env, fills, directions):
    env.price_board.prices["RB2105"] = 102.0
    env.data_source.prev_settle[("RB2105", DAY.date())] = 100.0
    h = FuturesHolding("RB2105")
    for side, quantity in fills:
        h.apply_trade(trade(side, quantity, 100.0))
    rows = h.output_json()
    assert [r["pos_direction"] for r in rows] == directions
    for row in rows:
        assert list(row) == ROW_KEYS
        is_long = row["pos_direction"] == "LONG"
        amount = 2 if is_long else 1
        assert row == dict(symbol_ty="CUSTOM", asset_code="RB2105",
                           profit_and_loss=(20.0 if is_long else -20.0) * amount,
                           avg_price=100.0, close_price=102.0, pos_amount=amount,
                           pos_value=amount * 1020.0, pos_type="FUTURE",
                           pos_direction=row["pos_direction"],
                           margin=amount * 1000.0 * (0.1 if is_long else 0.2),
                           markup=pytest.approx(0.02))


class SampleDayBars(object):
    """Settle prices of the sample data set's daily futures bars, as the data source gives
    them: the bar of the calendar day, NaN without one."""

    def __init__(self):
        from corvane.mod.stock.data.stock_bar_data_store import StockBarBcolzStore

        self.store = StockBarBcolzStore("daily_futures")

    def _field(self, instrument, dt, name):
        bar = self.store.get_bar(instrument.order_book_id, pd.Timestamp(dt.date()).value)
        return NAN if bar is None else bar[name]

    def get_settle_price(self, instrument, dt):
        return self._field(instrument, dt, "settle")

    def get_pre_settle_price(self, instrument, dt):
        return self._field(instrument, dt, "prev_settle")


@pytest.fixture(scope="module")
def sample_root(tmp_path_factory):
    """The sample data set in a directory of its own (the session's data directories lie in
    the session home, which other tests expect to hold only their own files)."""
    from corvane.mod.zelmo.data.sample_data import build_sample_data

    root = tmp_path_factory.mktemp("sample")
    return str(root), build_sample_data(data_path=str(root))


def test_day_cycle_settles_at_the_sample_data_settle_prices(env, sample_root, monkeypatch):
    from corvane.mod.zelmo import setting
    from corvane.mod.zelmo.data.instrument_store import InstrumentStore

    root, sample_data = sample_root
    monkeypatch.setattr(setting, "INFO_PATH", os.path.join(root, "zmquant"))
    monkeypatch.setattr(setting, "DATA_PATH", os.path.join(root, "zmdata"))
    records = InstrumentStore(os.path.join(setting.INFO_PATH, "stock", "instruments.pk"))
    by_id = {i.order_book_id: i for i in records.get_all_instruments()}
    env.data_proxy.instruments = by_id.__getitem__
    env.data_source = SampleDayBars()
    symbol = sample_data["futures"]["RB"]["dominant_last"]
    m = by_id[symbol].contract_multiplier
    bars = env.data_source.store
    days = [pd.Timestamp(t) for t in bars.get_bars(symbol, fields="trade_date")[-3:]]
    settle = [bars.get_bar(symbol, d.value)["settle"] for d in days]
    close = [bars.get_bar(symbol, d.value)["close"] for d in days]
    h = FuturesHolding(symbol)

    def day(i, *fills):
        env.calendar_dt = days[i].to_pydatetime() + datetime.timedelta(hours=14)
        env.price_board.prices[symbol] = close[i]
        cash = [h.apply_trade(trade(side, q, close[i], effect, symbol)) for side, q, effect in fills]
        rows_before = h.output_json()
        h.apply_settlement()
        assert h.last_price == settle[i]
        assert [r["close_price"] for r in h.output_json()] == [settle[i]] * len(rows_before)
        assert h.margin == pytest.approx(settle[i] * m * (h.long_amount * 0.1 +
                                                          h.short_amount * 0.2))
        h.init_position_state()
        h.end_settlement()
        return cash, rows_before

    cash, rows = day(0, (SIDE.BUY, 2, POSITION_EFFECT.OPEN), (SIDE.SELL, 1, POSITION_EFFECT.OPEN))
    assert [r["pos_direction"] for r in rows] == ["LONG", "SHORT"]
    assert cash == [pytest.approx(-2 * m * close[0] * 0.1), pytest.approx(-m * close[0] * 0.2)]
    assert lists(h) == ([(settle[0], 2)], [], [(settle[0], 1)], [])

    # The short side closes against its tranche carried at the settle price.
    cash, rows = day(1, (SIDE.BUY, 1, POSITION_EFFECT.CLOSE))
    assert [r["pos_direction"] for r in rows] == ["LONG"]
    assert h.sell_realized_pnl == 0.0  # a new day started after the close
    assert cash == [pytest.approx(settle[0] * m * 0.2 + (settle[0] - close[1]) * m)]
    assert lists(h) == ([(settle[1], 2)], [], [(settle[1], 0)], [])

    cash, rows = day(2, (SIDE.SELL, 2, POSITION_EFFECT.CLOSE_TODAY))
    assert rows == [] and h.quantity == 0
    assert cash == [pytest.approx(settle[1] * 2 * m * 0.1 + (close[2] - settle[1]) * 2 * m)]
    assert lists(h) == ([(settle[2], 0)], [], [(settle[2], 0)], [])


def test_every_read_asks_the_environment_afresh(env):
    h = holding(buy_today=[(100.0, 2)])
    assert h.long_margin == 200.0
    env.broker.rates[("RB2105", "long")] = 0.2
    assert h.long_margin == 400.0
    env.data_proxy.records["RB2105"] = Instrument(dict(INSTRUMENTS[0], contract_multiplier=5))
    assert (h.long_margin, h.contract_multiplier) == (200.0, 5)


def test_guarded_values_in_sums(env):
    # A tranche without a price makes the long holding profit NaN: the sums add its guarded
    # value (update_invalid_nan's 0 here), never the NaN.
    env.price_board.prices["RB2105"] = 110.0
    h = holding(buy_today=[(NAN, 1)], sell_today=[(100.0, 2)], sell_avg_open_price=100.0)
    assert h.buy_holding_pnl == 0 and h.sell_holding_pnl == -200.0
    assert h.holding_pnl == h.daily_pnl == h.sell_daily_pnl == -200.0
    assert h.buy_daily_pnl == 0.0
    # A numpy price keeps numpy's kinds through the guard.
    env.price_board.prices["RB2105"] = np.float64(110.0)
    assert type(h.sell_market_value) is np.float64 and h.sell_market_value == 2200.0
    h._is_settled, h._settle_price = True, float("inf")
    assert (h.last_price, h.sell_market_value, h.sell_pnl) == (0, 0, 2000.0)


def test_methods_take_their_arguments_by_name(env):
    h = holding(buy_today=[(100.0, 2)])
    assert h.apply_trade(trade=trade(SIDE.SELL, 1, 101.0, POSITION_EFFECT.CLOSE)) == 110.0
    assert h._margin_of(quantity=2, price=100.0) == 2000.0
    assert h._cal_realized_pnl(cost_price=100.0, trade_price=101.0, side=SIDE.SELL,
                               consumed_quantity=2) == 20.0
    for call in (lambda: h.apply_trade(), lambda: h.apply_trade(1, 2),
                 lambda: h.apply_trade(fill=1)):
        with pytest.raises(TypeError):
            call()


MEMBERS = """__init__ __repr__ get_state set_state type long_margin_rate short_margin_rate
underlying_symbol symbol market_value buy_market_value sell_market_value contract_multiplier
open_orders buy_holding_pnl sell_holding_pnl buy_realized_pnl sell_realized_pnl holding_pnl
realized_pnl buy_daily_pnl sell_daily_pnl daily_pnl buy_pnl sell_pnl pnl position_days
avg_price profit_rate cost quantity max_profit_rate draw_down buy_open_order_quantity
sell_open_order_quantity buy_close_order_quantity sell_close_order_quantity buy_old_quantity
sell_old_quantity long_today_amount short_today_amount long_amount short_amount
closable_buy_quantity closable_sell_quantity long_margin short_margin margin
buy_avg_holding_price sell_avg_holding_price _buy_holding_cost _sell_holding_cost
buy_holding_list sell_holding_list long_cost_basis short_cost_basis long_transaction_cost
short_transaction_cost transaction_cost prev_settle_price markup cal_close_today_amount
get_close_today_amount apply_settlement _init_position _margin_of apply_trade
_close_today_holding _close_today_first _close_holding _cal_realized_pnl update_settle_price
last_price datetime start_settlement end_settlement init_position_state update_trading_state
totalamt todayamt closeablemat date output_json""".split()


def doc(*lines):
    return "".join("\n        " + line for line in lines) + "\n        "


def test_class_body(env):
    names = [k for k in vars(FuturesHolding)
             if not (k.startswith("__") and k.endswith("__")) or k in ("__init__", "__repr__")]
    assert names == MEMBERS
    assert FuturesHolding.__module__ == "corvane.mod.stock.position_model.futures_holding"
    assert [FuturesHolding.margin.__doc__, FuturesHolding.buy_pnl.__doc__,
            FuturesHolding.last_price.__doc__, FuturesHolding.closeablemat.__doc__,
            FuturesHolding.output_json.__doc__, FuturesHolding.cost.__doc__] == [
        doc("[float] 保证金"), doc("[float] 买方向累计盈亏"),
        doc("最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价",
            ":return: float"),
        doc("可平仓数量: 可平多头仓 + 可平空头仓"),
        doc("输出到web展示的字段", "symbol_ty: 'CUSTOM'代表定制直接字段展示"), None]
    with pytest.raises(AttributeError):
        FuturesHolding("RB2105").margin = 1


@pytest.mark.parametrize("order_book_id, quantity, carried", [
    ("RB2105", 2, [(105.0, 0)]),   # today's tranches suffice: the carried one is not reached
    ("RB2105", 3, []),             # they fall short: the empty carried tranche goes
    ("XC2105", 2, []),             # carried first
])
def test_empty_carried_tranche_is_reached_only_in_close_order(env, order_book_id, quantity,
                                                              carried):
    h = holding(order_book_id, buy_old=[(105.0, 0)], buy_today=[(106.0, 2)])
    h.apply_trade(trade(SIDE.SELL, quantity, 107.0, POSITION_EFFECT.CLOSE, order_book_id))
    assert h._buy_old_holding_list == carried and h._buy_today_holding_list == []
