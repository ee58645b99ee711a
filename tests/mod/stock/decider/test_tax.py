import types

import numpy as np
import pytest

from corvane.mod.stock.decider import tax
from zmquant.const import SIDE

from .conftest import Recorder, Unequal, make_trade


@pytest.fixture
def instruments(env):
    types_by_id = {"000001.SZ": "stock", "510050.SH": "ETF", "000002.SZ": "Stock"}
    env.get_instrument = Recorder(lambda obid: types.SimpleNamespace(type=types_by_id[obid]))
    return env.get_instrument


@pytest.mark.parametrize("given, rate", [((), 0.001), ((None,), 0.001), ((0,), 0),
                                         ((0.0005,), 0.0005)])
def test_stock_tax_rate(given, rate):
    model = tax.StockTax(*given)
    assert model.rate == rate and type(model.rate) is type(rate)


@pytest.mark.parametrize("rate, obid, side, price, quantity, expected", [
    (None, "000001.SZ", SIDE.SELL, 10, 100, 1.0),
    (None, "000001.SZ", SIDE.SELL, 9.87, 200, 9.87 * 200 * 0.001),
    (0.0005, "000001.SZ", SIDE.SELL, 10.0, 100, 0.5),
    (0, "000001.SZ", SIDE.SELL, 10.0, 100, 0),
    (None, "000001.SZ", SIDE.BUY, 10.0, 100, 0),
    (None, "000001.SZ", None, 10.0, 100, 0),       # an unknown side pays like a buy
    (None, "510050.SH", SIDE.SELL, 10.0, 100, 0),   # only the type "stock" pays
    (None, "000002.SZ", SIDE.SELL, 10.0, 100, 0),   # plain equality: "Stock" pays nothing
])
def test_stock_tax(instruments, rate, obid, side, price, quantity, expected):
    trade = make_trade(order_book_id=obid, side=side, last_price=price, last_quantity=quantity)
    result = tax.StockTax(rate).get_tax(trade)
    assert result == pytest.approx(expected)
    # No tax is the integer 0, never a float.
    if expected == 0 and rate != 0:
        assert type(result) is int
    # The instrument is looked up on every call, buys included.
    assert instruments.calls[-1] == (obid,)


def test_get_tax_hands_the_fill_to_the_instance_cal_tax(instruments):
    class Spy(tax.StockTax):
        def cal_tax(self, *args, **kwargs):
            self.seen = (args, kwargs)
            return "answer"

    model = Spy()
    trade = make_trade(order_book_id="000001.SZ", side=SIDE.SELL, last_price=9.5,
                       last_quantity=300)
    assert model.get_tax(trade) == "answer"
    assert model.seen == (("000001.SZ", 9.5, 300, SIDE.SELL), {})
    assert tax.StockTax().cal_tax(symbol="000001.SZ", price=10, amount=100,
                                  side=SIDE.SELL) == 1.0


@pytest.mark.parametrize("cls", [tax.FutureTax, tax.OptionTax])
def test_futures_and_options_pay_no_tax(cls):
    assert cls().rate == 0 and type(cls().rate) is int
    model = cls(rate=0.5)
    assert model.rate == 0.5
    result = model.get_tax(make_trade(side=SIDE.SELL))
    assert result == 0 and type(result) is int


def test_side_is_compared_by_its_own_equality(instruments, monkeypatch):
    # The side equals nothing, not even the very object that stands for SELL: no tax.
    side = Unequal()
    monkeypatch.setattr(tax, "SIDE", types.SimpleNamespace(SELL=side))
    result = tax.StockTax().cal_tax("000001.SZ", 10, 100, side)
    assert result == 0 and type(result) is int


@pytest.mark.parametrize("rate, price, quantity", [
    (None, 10, 100), (None, 2 ** 40, 2 ** 40), (3, 2 ** 62, 4),       # ints past 64 bits
    (None, 9.87, 2 ** 60 + 1), (np.float64(0.001), np.float64(9.87), 200),
    (0.001, 10.0, np.int64(300)), (None, float("nan"), 100), (2, True, 7),
])
def test_stock_tax_numbers_as_plain_python_gives_them(instruments, rate, price, quantity):
    model = tax.StockTax(rate)
    got = model.get_tax(make_trade(side=SIDE.SELL, last_price=price, last_quantity=quantity))
    expected = price * quantity * model.rate
    assert type(got) is type(expected) and repr(got) == repr(expected)
