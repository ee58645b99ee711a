import enum

import pytest

from corvane.mod.tradeapi.api import credit_trading, stock_trading
from corvane.mod.tradeapi.api.credit_trading import CreditTrading
from corvane.mod.tradeapi.api.stock_trading import MARKET, PRICETYPE, SIDE, SideMixin, TradeAPI


class FuturesSide(SideMixin, enum.Enum):
    # A second side table, as the futures API defines its own on the same mixin.
    BUY = 1
    SALE = 2


@pytest.mark.parametrize(
    "table, method, arg, expected",
    [
        (SIDE, "revert", 0, "BUY"),
        (SIDE, "revert", 16, "IPO"),
        (SIDE, "revert", 14, "STOCK_REPAY_TRANSFER"),
        (SIDE, "revert", 2, 2),
        (SIDE, "revert", "1", "1"),
        (FuturesSide, "revert", 0, 0),
        (FuturesSide, "revert", 1, "BUY"),
        (MARKET, "revert", "688001", "SH"),
        (MARKET, "revert", "600000", "SH"),
        (MARKET, "revert", "300001", "SZ"),
        (MARKET, "revert", "000001", "SZ"),
        (MARKET, "revert", "159915", "SZ"),
        (MARKET, "revert", "830001", "BJ"),
        (MARKET, "revert", "430047", "BJ"),
        (MARKET, "revert", "900901", "BJ"),
        (MARKET, "revert", "204001", None),
        (MARKET, "revert", "5", None),
        (MARKET, "revert", "51", "SH"),
        (MARKET, "convert", "000001.SZ", 1),
        (MARKET, "convert", "600000.SH", 2),
        (MARKET, "convert", "510300.OF", 2),
        (MARKET, "convert", "159915.OF", 1),
        (MARKET, "convert", "000001.OF", None),
        (MARKET, "convert", "430047.BJ", 3),
        (MARKET, "convert", "600000", None),
        (credit_trading.MARKET, "convert", "000001.SZ", 81),
        (credit_trading.MARKET, "convert", "600000.SH", 82),
        (credit_trading.MARKET, "convert", "510300.OF", 82),
        (credit_trading.MARKET, "convert", "159915.OF", 81),
        (credit_trading.MARKET, "convert", "430047.BJ", None),
        (credit_trading.MARKET, "revert", "600000", "SH"),
        (PRICETYPE, "revert", 0, "限价单"),
        (PRICETYPE, "revert", 3, "市价单"),
        (PRICETYPE, "revert", 1, None),
        (PRICETYPE, "revert", "0", None),
    ],
)
def test_code_tables(table, method, arg, expected):
    result = getattr(table, method)(arg)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize("table", [MARKET, credit_trading.MARKET])
@pytest.mark.parametrize("method", ["convert", "revert"])
def test_market_tables_need_text(table, method):
    with pytest.raises(TypeError):
        getattr(table, method)(600000)


def test_tables_are_bound_on_the_api_classes():
    assert [m.name for m in SIDE] == [
        "BUY",
        "SALE",
        "PURCHASE",
        "REDEEM",
        "FINANCE_BUY",
        "STOCK_SALE",
        "SALE_REPAY",
        "BUY_REPAY",
        "DIRECT_REPAY",
        "STOCK_REPAY",
        "STOCK_REPAY_TRANSFER",
        "STOCK_LEFT_TRANSFER",
        "IPO",
    ]
    assert issubclass(SIDE, enum.Enum) and SIDE.__bases__ == (SideMixin, enum.Enum)
    assert (TradeAPI.SIDE, TradeAPI.MARKET, TradeAPI.PRICETYPE) == (SIDE, MARKET, PRICETYPE)
    assert CreditTrading.SIDE is SIDE and CreditTrading.PRICETYPE is PRICETYPE
    assert CreditTrading.MARKET is credit_trading.MARKET
    assert credit_trading.MARKET.__bases__ == (MARKET,)
    assert credit_trading.MARKET.re_revert is MARKET.re_revert
    assert stock_trading.__all__ == ["TradeAPI"] and credit_trading.__all__ == ["CreditTrading"]
    for name in ("TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"):
        assert getattr(credit_trading, name) is getattr(stock_trading, name)


def test_table_methods_take_keywords_and_read_the_class_they_are_called_on():
    class Wider(MARKET):
        re_revert = dict(MARKET.re_revert, **{r"^(20)\d+$": "SH"})

    assert SIDE.revert(num=0) == "BUY"
    assert MARKET.revert(symbol="204001") is None
    assert Wider.revert(symbol="204001") == "SH"
    assert PRICETYPE.revert(num=3) == "市价单"
    with pytest.raises(TypeError):
        MARKET.convert()
    with pytest.raises(TypeError):
        SIDE.revert(0, 1)
