import datetime
import decimal
import logging
import math
import types

import numpy as np
import pytest

from corvane.mod.stock.position_model.stock_holding import StockHolding
from zmquant.const import SIDE
from zmquant.events import EVENT, Event
from zmquant.model.base_position import BasePosition

NAN, INF = float("nan"), float("inf")
STOCK, CBOND = "000001.SZ", "113050.SH"
FIELDS = ["_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost",
          "_position_days", "_max_profit_rate"]


def fill(side, quantity, price=10.0, cost=0.0):
    return types.SimpleNamespace(side=side, last_quantity=quantity, last_price=price,
                                 transaction_cost=cost)


def buy(quantity, price=10.0, cost=0.0):
    return fill(SIDE.BUY, quantity, price, cost)


def sell(quantity, price=10.0, cost=0.0):
    return fill(SIDE.SELL, quantity, price, cost)


def order(side, quantity, unfilled=None):
    return types.SimpleNamespace(side=side, quantity=quantity,
                                 unfilled_quantity=quantity if unfilled is None else unfilled)


def fields(h):
    return {name: getattr(h, name) for name in FIELDS}


def same(a, b):
    """Equal values of the same kind (NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


class NoT1(StockHolding):
    stock_t1 = False


# ---- fills -------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, order_book_id, steps, expected", [
    pytest.param(StockHolding, STOCK, [buy(1000, 10.0, 5.0)],
                 dict(_quantity=1000, _avg_price=10.005, _non_closable=1000, _frozen=0,
                      _transaction_cost=5.0), id="buy-folds-fee"),
    pytest.param(StockHolding, STOCK,
                 [buy(1000, 10.0, 5.0), order(SIDE.SELL, 400), sell(400, 11.0, 6.0)],
                 dict(_quantity=600, _avg_price=10.005 + 6.0 / 600, _non_closable=1000,
                      _frozen=0, _transaction_cost=11.0), id="partial-sell-spreads-fee"),
    pytest.param(StockHolding, STOCK, [buy(300, 10.0, 5.0), sell(300, 12.0, 5.0)],
                 dict(_quantity=0, _avg_price=0, _non_closable=300, _frozen=-300,
                      _transaction_cost=10.0), id="sell-out-to-integer-0"),
    pytest.param(StockHolding, CBOND, [buy(10, 100.0, 1.0)],
                 dict(_quantity=10, _avg_price=100.1, _non_closable=0, _frozen=0,
                      _transaction_cost=1.0), id="convertible-bond-no-t1"),
    pytest.param(NoT1, STOCK, [buy(100, 10.0)],
                 dict(_quantity=100, _avg_price=10.0, _non_closable=0, _frozen=0,
                      _transaction_cost=0.0), id="t1-off-on-subclass"),
    pytest.param(StockHolding, STOCK, [buy(100, 10, 0), buy(100, 12, 0)],
                 dict(_quantity=200, _avg_price=11.0, _non_closable=200, _frozen=0,
                      _transaction_cost=0), id="integer-inputs-true-division"),
    pytest.param(StockHolding, STOCK,
                 [order(SIDE.SELL, 100), order(SIDE.BUY, 500), order(SIDE.SELL, 50)],
                 dict(_quantity=0, _avg_price=0, _non_closable=0, _frozen=150,
                      _transaction_cost=0), id="sell-orders-freeze"),
])
def test_fills_and_orders(env, cls, order_book_id, steps, expected):
    h = cls(order_book_id)
    for step in steps:
        if hasattr(step, "last_quantity"):
            h.apply_trade(step)
        else:
            h.on_order_pending_new_(step)
    got = {k: getattr(h, k) for k in expected}
    assert got == pytest.approx(expected, rel=1e-12)
    assert {k: type(v) for k, v in got.items()} == {k: type(v) for k, v in expected.items()}


@pytest.mark.parametrize("quantity, price, cost", [
    (100, 10, 5),
    (100, 10.25, 5.0),
    (7, 3.3, 0.1),
    (2 ** 60, 3, 1),                 # products beyond 64 bits
    (2 ** 54 + 1, 1, 0),             # ints a double cannot hold in a true division
    (2 ** 62, 2, 2 ** 62),           # a sum beyond 64 bits
    (-(2 ** 62), 2, -(2 ** 62)),
    (100, np.float64(10.5), 0.3),    # numpy scalars keep numpy's arithmetic
    (100, 10.5, np.float32(0.3)),
    (True, 10.0, 0.0),               # bools are ints to Python
])
@pytest.mark.parametrize("avg", [2, 2.5])
def test_number_kinds_follow_python(env, avg, quantity, price, cost):
    h = StockHolding(STOCK)
    h._quantity, h._avg_price = 3, avg
    h.apply_trade(buy(quantity, price, cost))
    assert same(h._avg_price, (avg * 3 + quantity * price + cost) / (3 + quantity))
    assert same(h._quantity, 3 + quantity)
    assert same(h._transaction_cost, 0 + cost)
    h._frozen = 0
    h.apply_trade(sell(quantity, price, cost))
    assert same(h._quantity, 3 + quantity - quantity)


@pytest.mark.parametrize("held, price", [
    (2, 2 ** 53 + 1),      # the exact quotient differs from one of rounded operands
    (2, 2 ** 63 + 1),
    (2, 9),
])
def test_integer_average_price_is_the_correctly_rounded_quotient(env, held, price):
    h = StockHolding(STOCK)
    h._quantity = held
    h.apply_trade(buy(1, price, 0))
    assert same(h._avg_price, price / (held + 1))


@pytest.mark.parametrize("price, cost, error", [
    (decimal.Decimal("10.5"), 0.5, TypeError),   # Decimal and float do not mix
    ("10", 0.0, TypeError),
])
def test_number_errors_are_pythons(env, price, cost, error):
    h = StockHolding(STOCK)
    with pytest.raises(error):
        h.apply_trade(buy(100, price, cost))


def test_buy_of_nothing_on_empty_holding_divides_by_zero_after_fees_and_start(env):
    h = StockHolding(STOCK)
    with pytest.raises(ZeroDivisionError):
        h.apply_trade(buy(0, 10.0, 2.0))
    assert h._transaction_cost == 2.0 and h._position_days == env.calendar_dt
    assert h._quantity == 0


def test_first_fill_sets_holding_start_even_a_sale(env):
    h = StockHolding(STOCK)
    h.apply_trade(sell(100))
    start = env.calendar_dt
    env.calendar_dt = start + datetime.timedelta(days=3)
    h.apply_trade(buy(300))
    assert h._position_days == start and h.position_days == 3


@pytest.mark.parametrize("start, now, days", [
    (datetime.datetime(2021, 1, 4, 14), datetime.datetime(2021, 1, 5, 9, 30), 0),
    (datetime.datetime(2021, 1, 4, 14), datetime.datetime(2021, 1, 5, 19, 0), 1),
    (None, datetime.datetime(2021, 1, 5), 0),
])
def test_position_days_counts_whole_days(env, start, now, days):
    h = StockHolding(STOCK)
    h._position_days, env.calendar_dt = start, now
    assert h.position_days == days


@pytest.mark.parametrize("hook, side, quantity, unfilled, frozen", [
    ("on_order_pending_new_", SIDE.SELL, 100, 40, 110),
    ("on_order_creation_reject_", SIDE.SELL, 100, 40, -90),
    ("on_order_cancel_", SIDE.SELL, 100, 40, -30),
    ("on_order_pending_new_", SIDE.BUY, 100, 40, 10),
    ("on_order_creation_reject_", SIDE.BUY, 100, 40, 10),
    ("on_order_cancel_", SIDE.BUY, 100, 40, 10),
])
def test_order_hooks_move_frozen_for_sells_only(env, hook, side, quantity, unfilled, frozen):
    h = StockHolding(STOCK)
    h._frozen = 10
    getattr(h, hook)(order=order(side, quantity, unfilled))
    assert h._frozen == frozen


def test_reset_frozen_and_settlement_release(env):
    h = StockHolding(STOCK)
    h.apply_trade(buy(500, 10.0))
    h.reset_frozen(frozen=200)
    assert (h.sellable, h.available_amount) == (-200, -200)
    h.apply_settlement()
    assert h._non_closable == 0 and h.sellable == 300


@pytest.mark.parametrize("quantity, best, last_price, kept", [
    (100, 0.5, 10.0, 0.5),       # a lower profit rate keeps the best
    (100, 0, 11.0, 0.1),         # a higher one takes its place
    (100, 0.1, 11.0, 0.1),       # equal takes the new value
    (0, 0.0, 11.0, 0),           # ... which shows in its kind: no cost, integer 0
])
def test_settlement_best_profit_rate(env, quantity, best, last_price, kept):
    h = StockHolding(STOCK)
    h._quantity, h._avg_price, h._last_price, h._max_profit_rate = quantity, 10.0, last_price, best
    h.apply_settlement()
    assert same(h.max_profit_rate, kept)


@pytest.mark.parametrize("quantity, ratio, expected", [
    (101, 1.5, 152), (103, 1.5, 154), (100, 2, 200)])
def test_split_rounds_quantity_half_even(env, quantity, ratio, expected):
    h = StockHolding(STOCK)
    h._quantity, h._frozen, h._non_closable = quantity, 10, 7
    h._avg_price, h._last_price = 15.0, 16.5
    h.split_(ratio=ratio)
    assert same(h._quantity, expected)
    assert (h._frozen, h._non_closable) == (10 * ratio, 7 * ratio)
    assert (h._avg_price, h._last_price) == (15.0 / ratio, 16.5 / ratio)


@pytest.mark.parametrize("ratio, error, changed", [
    (NAN, ValueError, False), (INF, OverflowError, False), (0, ZeroDivisionError, True)])
def test_split_failures(env, ratio, error, changed):
    h = StockHolding(STOCK)
    h._quantity, h._frozen, h._avg_price = 100, 10, 15.0
    with pytest.raises(error):
        h.split_(ratio)
    assert (h._quantity == 100) is not changed


def test_dividend_lowers_prices_even_below_zero(env):
    h = StockHolding(STOCK)
    h._quantity, h._avg_price, h._last_price = 100, 0.3, 10.0
    h.dividend_(0.5)
    assert (h._quantity, h._avg_price, h._last_price) == (100, 0.3 - 0.5, 9.5)


# ---- prices and valuation ------------------------------------------------------------------

def test_last_price_prefers_the_cached_price(env):
    env.price_board.last[STOCK] = 9.9
    h = StockHolding(STOCK)
    assert math.isnan(h._last_price) and h.last_price == 9.9
    h._last_price = 10.2
    assert h.last_price == 10.2


@pytest.mark.parametrize("event_type, last, close, before, after", [
    (None, NAN, 10.8, 10.0, 10.0),
    (None, 10.5, 10.8, 10.0, 10.5),
    (EVENT.SETTLEMENT, 10.5, 10.8, 10.0, 10.8),
    (EVENT.BEFORE_TRADING, 10.5, 10.8, 10.0, 10.8),
    (EVENT.SETTLEMENT, 10.5, NAN, 10.0, 10.0),
    (EVENT.POST_BEFORE_TRADING, 10.5, 10.8, 10.0, NAN),
    (EVENT.PRE_BAR, 10.5, 10.8, 10.0, 10.5),
    (EVENT.PRE_BAR, NAN, 10.8, 10.0, 10.0),
])
def test_update_last_price_event_rules(env, event_type, last, close, before, after):
    env.price_board.last[STOCK], env.price_board.close[STOCK] = last, close
    h = StockHolding(STOCK)
    h._last_price = before
    if event_type is None:
        assert h.update_last_price() is None
    else:
        h.update_last_price(event=Event(event_type))
    assert same(h._last_price, after)


def test_update_last_price_reads_the_current_environment(env, monkeypatch):
    from zmquant.environment import Environment
    h = StockHolding(STOCK)
    other = types.SimpleNamespace(price_board=types.SimpleNamespace(get_last_price=lambda i: 3.0))
    monkeypatch.setattr(Environment, "_env", other)
    h.update_last_price()
    assert h._last_price == 3.0


@pytest.mark.parametrize("dividend, split, expected", [
    (types.SimpleNamespace(amount=0.5), 2, 10.25),
    (None, None, 21.0),
    (types.SimpleNamespace(), 0, 21.0),   # no amount: 0; a false ratio: no split
])
def test_prev_close_adjusts_for_the_days_dividend_and_split(env, dividend, split, expected):
    day = env.calendar_dt.date()
    env.data_source.pre_close[STOCK] = 21.0
    env.data_proxy.dividends[(STOCK, day)] = dividend
    env.data_proxy.splits[(STOCK, day)] = split
    h = StockHolding(STOCK)
    assert h.prev_close_price == expected
    h._last_price = expected * 1.1
    assert h.markup == pytest.approx(0.1)
    # markup asks the data source twice, the price itself once per reading
    assert len(env.data_source.calls) == 3


def test_markup_of_a_zero_previous_close_reads_as_the_guard_value(env):
    env.data_source.pre_close[STOCK] = 0.0
    h = StockHolding(STOCK)
    h._last_price = 10.0
    assert h.markup == 0


@pytest.mark.parametrize("avg, last, avg_price, pnl", [
    (10.0, 11.0, 10.0, 100.0),
    (NAN, 11.0, 0, 0),
    (INF, 11.0, 0, 0),
    (10.0, NAN, 10.0, -1000.0),   # no price reads as 0 through the guarded last price
])
def test_invalid_numbers_read_as_zero(env, avg, last, avg_price, pnl):
    h = StockHolding(STOCK)
    h._quantity, h._avg_price, h._last_price = 100, avg, last
    assert same(h.avg_price, avg_price) and h.pnl == pnl and h.cost_basis == avg_price


def test_valuation_and_profit_measures(env):
    h = StockHolding(STOCK)
    h._quantity, h._avg_price, h._transaction_cost, h._last_price = 1000, 10.0, 20, 12.0
    assert h.market_value == 12000.0 and h.pnl == 2000.0
    assert h.cost == 10020.0 and h.profit_rate == 2000.0 / 10020.0
    h._max_profit_rate = 0.5
    assert h.draw_down == abs((2000.0 / 10020.0 + 1) / 1.5 - 1)
    assert (h.quantity, h.amount, h.transaction_cost, h.symbol) == (1000, 1000, 20, STOCK)


def test_fresh_holding(env):
    h = StockHolding(STOCK)
    assert isinstance(h, BasePosition) and h.order_book_id == STOCK
    assert (h.position_days, h.profit_rate, h.draw_down) == (0, 0, 0.0)
    assert type(h.profit_rate) is int and type(h.draw_down) is float
    assert h.cal_close_today_amount() == 0 and h.cal_close_today_amount(1, SIDE.BUY) == 0
    assert (h.type, h.symbol, h.datetime) == ("STOCK", STOCK, env.calendar_dt)
    assert fields(h) == dict(_quantity=0, _avg_price=0, _non_closable=0, _frozen=0,
                             _transaction_cost=0, _position_days=None, _max_profit_rate=0)


@pytest.mark.parametrize("accounts, expected", [
    ({}, 0),
    ({"STOCK": types.SimpleNamespace(total_value=0)}, 0),
    ({"STOCK": types.SimpleNamespace(total_value=50000)}, 0.2),
    ({"FUTURE": types.SimpleNamespace(total_value=50000)}, 0),
])
def test_value_percent(env, accounts, expected):
    env.portfolio.accounts = accounts
    h = StockHolding(STOCK)
    h._quantity, h._last_price = 1000, 10.0
    assert h.value_percent == expected


def test_output_json_rows(env):
    env.data_source.pre_close[STOCK] = 10.0
    h = StockHolding(STOCK)
    h._last_price = 11.0
    assert h.output_json() == []
    h._quantity, h._avg_price = 500, 10.5
    rows = h.output_json()
    assert rows == [{"symbol_ty": "CUSTOM", "asset_code": STOCK, "profit_and_loss": 250.0,
                     "avg_price": 10.5, "close_price": 11.0, "pos_amount": 500,
                     "pos_value": 5500.0, "pos_type": "STOCK", "markup": pytest.approx(0.1)}]
    assert list(rows[0]) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price",
                             "close_price", "pos_amount", "pos_value", "pos_type", "markup"]
    assert h.output_json() is not h.output_json()


def test_repr(env):
    env.data_source.pre_close[STOCK] = 10.0
    h = StockHolding(STOCK)
    h._quantity, h._avg_price, h._last_price = 100, 10.0, 10.0
    text = repr(h)
    assert text.startswith("StockHolding({'symbol': '000001.SZ', 'amount': 100, ")
    keys = ["symbol", "amount", "available_amount", "pnl", "market_value", "cost_basis",
            "last_price", "datetime", "position_days", "profit_rate", "draw_down", "markup",
            "pre_price"]
    places = [text.index("'%s': " % k) for k in keys]
    assert places == sorted(places)


@pytest.mark.parametrize("name, value", [
    ("bought_quantity", 100), ("sold_quantity", 0), ("bought_value", 1050.0),
    ("sold_value", 0), ("average_cost", 10.5),
])
def test_retired_properties_warn_on_every_read(env, caplog, name, value):
    h = StockHolding(STOCK)
    h._quantity, h._avg_price = 100, 10.5
    with caplog.at_level(logging.WARNING, logger="zmquant.user_system_log"):
        assert getattr(h, name) == value
        assert getattr(h, name) == value
    assert [r.getMessage() for r in caplog.records] == [
        "[abandon] stock_holding.%s is no longer valid." % name] * 2


# ---- state -----------------------------------------------------------------------------------

def test_state_round_trip(env):
    h = StockHolding(STOCK)
    h.apply_trade(buy(1000, 10.0, 5.0))
    h.reset_frozen(100)
    h._max_profit_rate = 0.2
    env.price_board.last[STOCK] = 10.7
    state = h.get_state()
    assert list(state) == ["order_book_id", "quantity", "avg_price", "non_closable", "frozen",
                           "transaction_cost", "positions_days", "max_profit_rate", "last_price"]
    assert state["last_price"] == 10.7 and state["positions_days"] == env.calendar_dt
    again = StockHolding(STOCK)
    again.set_state(state)
    assert fields(again) == fields(h) and again._last_price == 10.7


def test_set_state_leaves_missing_optional_fields(env):
    h = StockHolding(STOCK)
    h.set_state({"order_book_id": STOCK, "quantity": 5, "avg_price": 2.0, "non_closable": 1,
                 "frozen": 0, "transaction_cost": 0.1})
    assert h._position_days is None and h._max_profit_rate == 0 and math.isnan(h._last_price)
    assert (h._quantity, h._avg_price) == (5, 2.0)


GOOD = {"order_book_id": STOCK, "quantity": 5, "avg_price": 2.0, "non_closable": 1,
        "frozen": 0, "transaction_cost": 0.1, "last_price": 3.0}


@pytest.mark.parametrize("state, error", [
    (dict(GOOD, order_book_id="600000.SH"), AssertionError),
    ({k: v for k, v in GOOD.items() if k != "order_book_id"}, KeyError),
    ({k: v for k, v in GOOD.items() if k != "transaction_cost"}, KeyError),
    ({k: v for k, v in GOOD.items() if k != "quantity"}, KeyError),
])
def test_bad_state_raises_and_changes_nothing(env, state, error):
    h = StockHolding(STOCK)
    h.apply_trade(buy(100, 9.0))
    before = fields(h)
    with pytest.raises(error) as info:
        h.set_state(state)
    assert fields(h) == before and h._last_price != 3.0
    if error is AssertionError:
        assert info.value.args == ()


def test_another_id_is_refused_without_assertions_too(run_python):
    proc = run_python("""
        import types
        from zmquant.environment import Environment
        from corvane.mod.stock.position_model.stock_holding import StockHolding
        env = Environment()
        env.data_proxy = types.SimpleNamespace(instruments=lambda i: None)
        h = StockHolding("000001.SZ")
        try:
            h.set_state({"order_book_id": "X", "quantity": 5, "avg_price": 1, "non_closable": 0,
                         "frozen": 0, "transaction_cost": 0})
        except AssertionError:
            print("refused", h._quantity)
    """, env={"PYTHONOPTIMIZE": "1"})
    assert proc.stdout.split() == ["refused", "0"]


@pytest.mark.parametrize("mapping, frozen", [
    ({}, 0), ({"forzen": 7}, 7), ({"frozen": 8}, 8), ({"forzen": 7, "frozen": 8}, 7),
])
def test_set_stock_holding(env, mapping, frozen):
    h = StockHolding(STOCK)
    h._max_profit_rate = 0.3
    h.set_stock_holding(mapping)
    assert h._order_book_id is None
    assert (h._frozen, h._quantity, h._avg_price, h._non_closable, h._transaction_cost,
            h._last_price) == (frozen, 0, 0, 0, 0, 0)
    assert h._max_profit_rate == 0.3


def test_set_stock_holding_reads_every_field():
    h = StockHolding.__new__(StockHolding)
    h.set_stock_holding({"order_book_id": STOCK, "transaction_cost": 1.0, "last_price": 2.0,
                         "quantity": 300, "forzen": 100, "non_closable": 50, "avg_price": 9.0})
    assert (h._order_book_id, h._transaction_cost, h._last_price, h._quantity, h._frozen,
            h._non_closable, h._avg_price) == (STOCK, 1.0, 2.0, 300, 100, 50, 9.0)


# ---- class -----------------------------------------------------------------------------------

def test_class_shape():
    assert StockHolding.__module__ == "corvane.mod.stock.position_model.stock_holding"
    assert StockHolding.__abandon_properties__ == [
        "bought_quantity", "sold_quantity", "bought_value", "sold_value", "average_cost"]
    assert StockHolding.stock_t1 is True and StockHolding.cash_return_by_stock_delisted is True
    assert StockHolding.quantity.__doc__ == "\n        [int] 当前持仓股数\n        "
    assert StockHolding.prev_close_price.__doc__ == (
        "\n        昨日结算价\n        :return: float\n        ")
    assert StockHolding.output_json.__doc__ == (
        "\n        输出到web展示的字段"
        "\n        symbol_ty: 'CUSTOM'代表定制直接字段展示\n        ")
    assert StockHolding.pnl.__doc__ is None and StockHolding.__doc__ is None


def test_fields_are_plain_attributes_others_write(env):
    h = StockHolding(STOCK)
    h._quantity, h._avg_price, h._non_closable, h._frozen, h._transaction_cost = 300, 9.5, 0, 100, 0
    assert (h.quantity, h.avg_price, h.sellable) == (300, 9.5, 200)
    h.apply_trade(sell(100, 10.0, 1.0))
    assert (h.__dict__["_quantity"], h.__dict__["_frozen"]) == (200, 0)
    h.stock_t1 = False
    h.apply_trade(buy(100))
    assert h._non_closable == 0


@pytest.mark.parametrize("name", ["quantity", "avg_price", "market_value", "last_price"])
def test_properties_are_read_only(env, name):
    with pytest.raises(AttributeError):
        setattr(StockHolding(STOCK), name, 1)


@pytest.mark.parametrize("call", [
    lambda h: h.apply_trade(),
    lambda h: h.apply_trade(buy(1), buy(1)),
    lambda h: h.apply_trade(fill=buy(1)),
    lambda h: h.update_last_price(None, None),
    lambda h: h.update_last_price(evt=None),
    lambda h: h.cal_close_today_amount(x=1),
    lambda h: h.split_(),
])
def test_wrong_calls_raise_type_error(env, call):
    with pytest.raises(TypeError):
        call(StockHolding(STOCK))


def _outcome(read):
    try:
        return "value", read()
    except Exception as e:  # noqa: BLE001 - the error itself is the outcome compared
        return "error", type(e)


@pytest.mark.parametrize("name, field", [("avg_price", "_avg_price"),
                                         ("last_price", "_last_price"),
                                         ("market_value", "_last_price"),
                                         ("pnl", "_last_price")])
@pytest.mark.parametrize("raw", [10.5, 7, -0.0, NAN, INF, -INF, decimal.Decimal("1.5"),
                                 np.float64(2.5), np.float64("nan"), True, 10 ** 400],
                         ids=repr)
def test_guarded_properties_read_as_their_guarded_getter(env, name, field, raw):
    """A valid number is answered without the guard's call, everything else through it: a
    reading is what the property's own getter answers."""
    prop = vars(StockHolding)[name]
    assert isinstance(prop, property) and prop.fget.__wrapped__ is not None
    h = StockHolding(STOCK)
    h._quantity, h._avg_price, h._last_price = 100, 10.0, 11.0
    setattr(h, field, raw)
    through_getter = _outcome(lambda: prop.fget(h))
    read = _outcome(lambda: getattr(h, name))
    assert read[0] == through_getter[0]
    assert same(read[1], through_getter[1]) or read[1] == through_getter[1]
