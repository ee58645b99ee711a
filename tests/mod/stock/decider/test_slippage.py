import math
import types

import numpy as np
import pytest

from corvane.mod.stock.decider import slippage
from zmquant.const import SIDE
from zmquant.utils.exception import is_user_exc

from .conftest import Unequal

BUY, SELL = SIDE.BUY, SIDE.SELL
MESSAGE = "invalid slippage rate value: value range is [0, 1)"
CHECKED = ["PriceSlippage", "PriceRatioSlippage", "FuturePriceSlippage"]


@pytest.mark.parametrize("name", CHECKED)
@pytest.mark.parametrize("rate, side, price, expected", [
    (0.002, BUY, 10, 10.01),
    (0.002, SELL, 10, 9.99),
    (0.002, None, 10, 9.99),      # any side but BUY lowers the price
    (0.002, "OTHER", 10, 9.99),
    (0, BUY, 10, 10),
    (0.999, SELL, 10, 5.005),
])
def test_ratio_rule(name, rate, side, price, expected):
    model = getattr(slippage, name)(rate)
    assert model.rate is rate
    assert model.get_trade_price(side, price) == pytest.approx(expected)
    assert model.get_trade_price(side=side, price=price) == model.get_trade_price(side, price)


@pytest.mark.parametrize("name", CHECKED)
@pytest.mark.parametrize("rate", [1, -0.001, 1.5, float("nan")])
def test_rate_out_of_range_is_a_user_error(name, rate):
    with pytest.raises(ValueError) as info:
        getattr(slippage, name)(rate)
    assert str(info.value) == MESSAGE
    assert is_user_exc(info.value)


@pytest.mark.parametrize("name", CHECKED)
@pytest.mark.parametrize("rate", [None, "0.1"])
def test_rate_that_cannot_be_compared_fails_at_the_comparison(name, rate):
    with pytest.raises(TypeError, match="not supported"):
        getattr(slippage, name)(rate=rate)


def test_range_error_goes_through_gettext_and_patch_user_exc(monkeypatch):
    seen = []

    class Marked(Exception):
        pass

    monkeypatch.setattr(slippage, "_", lambda text: "<" + text + ">")
    monkeypatch.setattr(slippage, "patch_user_exc", lambda exc: seen.append(exc) or Marked(exc))
    with pytest.raises(Marked):
        slippage.PriceSlippage(2)
    assert type(seen[0]) is ValueError and seen[0].args == ("<" + MESSAGE + ">",)


@pytest.mark.parametrize("name, given", [
    ("StockPriceSlippage", ()), ("StockPriceSlippage", (0.01,)), ("StockPriceSlippage", (5,)),
    ("OptionPriceSlippage", ()), ("OptionPriceSlippage", (0.5,)),
    ("OptionPriceSlippage", ("junk",)),
])
def test_stock_and_option_models_always_use_0_002(name, given):
    model = getattr(slippage, name)(*given)
    assert model.rate == 0.002 and vars(model) == {"rate": 0.002}
    assert model.get_trade_price(BUY, 10) == pytest.approx(10.01)
    assert model.get_trade_price(SELL, 10) == pytest.approx(9.99)


@pytest.mark.parametrize("rate, side, price, expected", [
    (0.02, BUY, 10, 10.01),
    (0.02, SELL, 10, 9.99),
    (-0.02, BUY, 10, 9.99),       # unchecked: a negative amount is kept
    (4, BUY, 10, 12),
    (0.02, SELL, 0.01, 0.0),      # exactly 0 comes back as computed
])
def test_fixed_rule(rate, side, price, expected):
    model = slippage.FixedSlippage(rate)
    assert model.rate is rate
    assert model.get_trade_price(side, price) == pytest.approx(expected)


def test_fixed_rule_floors_at_the_integer_zero():
    result = slippage.FixedSlippage(0.02).get_trade_price(SELL, 0.005)
    assert result == 0 and type(result) is int
    assert math.isnan(slippage.FixedSlippage(0.02).get_trade_price(SELL, float("nan")))


def test_defaults_and_number_kinds():
    for name in CHECKED + ["FixedSlippage"]:
        model = getattr(slippage, name)()
        assert type(model.rate) is float and model.rate == 0.0
    # A numpy price stays a numpy number; an int rate 0 stays an int.
    result = slippage.PriceSlippage(0.002).get_trade_price(BUY, np.float64(10))
    assert type(result) is np.float64
    assert type(slippage.PriceSlippage(0).rate) is int


@pytest.mark.parametrize("model, expected", [
    (slippage.PriceSlippage(0.002), 9.99),
    (slippage.FixedSlippage(0.02), 9.99),
])
def test_side_is_compared_by_its_own_equality(monkeypatch, model, expected):
    # The side equals nothing, not even the very object that stands for BUY: a sell.
    side = Unequal()
    monkeypatch.setattr(slippage, "SIDE", types.SimpleNamespace(BUY=side))
    assert model.get_trade_price(side, 10) == pytest.approx(expected)


@pytest.mark.parametrize("side", [BUY, SELL])
@pytest.mark.parametrize("model, price", [
    ("PriceSlippage", 10), ("PriceSlippage", 2 ** 70), ("StockPriceSlippage", 9.87),
    ("StockPriceSlippage", np.float64(9.87)), ("OptionPriceSlippage", np.float32(0.25)),
    ("FuturePriceSlippage", float("inf")), ("PriceRatioSlippage", True),
])
def test_ratio_rule_numbers_as_plain_python_gives_them(side, model, price):
    m = getattr(slippage, model)(0.001)
    got = m.get_trade_price(side, price)
    expected = price + (price * m.rate) * (0.5 if side == BUY else -0.5)
    assert type(got) is type(expected) and repr(got) == repr(expected)
