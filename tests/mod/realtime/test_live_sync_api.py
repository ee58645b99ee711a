"""Live account sync: the checks and warnings of sync_trade_api, and a sync through the order
relay from the stock trading API over the fake desktop client."""
import logging
import types

import pytest

from corvane.mod.realtime import live_sync_api
from corvane.mod.realtime.live_sync_api import sync_trade_api
from corvane.mod.realtime.order_relay import OrderRelay
from corvane.mod.stock.account_model.stock_account import StockAccount
from corvane.mod.stock.position_model.stock_holding import StockHolding
from corvane.mod.tradeapi.api.stock_trading import TradeAPI, TradeException
from zmquant.environment import Environment
from zmquant.model.base_position import Positions

# The desktop-client fixtures of the trading API tests (rate-limiter clock and the fake client).
from mod.tradeapi.api.conftest import clock, desk  # noqa: F401


@pytest.fixture
def env():
    environment = Environment()
    environment.data_proxy = types.SimpleNamespace(instruments=lambda order_book_id: None)
    positions = Positions(StockHolding)
    positions.get_or_create("000001.SZ")._quantity = 300
    environment.portfolio = types.SimpleNamespace(stock_account=StockAccount(1000, positions))
    yield environment
    Environment.del_instance()


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.WARNING)

    def read():
        return [(r.name.split(".")[-1], r.getMessage()) for r in caplog.records
                if r.name in ("zmquant.user_system_log", "zmquant.system_log")]

    return read


class Relay(object):
    def __init__(self, trade_api, signal_mode, error=None):
        self.trade_api = trade_api
        self.signal_mode = signal_mode
        self.error = error
        self.synced = []

    def sync_to_portfolio(self, portfolio):
        self.synced.append(portfolio)
        if self.error is not None:
            raise self.error
        return portfolio


def test_all_after_loading():
    assert live_sync_api.__all__ == ["sync_trade_api"]


@pytest.mark.parametrize("trade_api, signal_mode, message", [
    (None, False, "暂未绑定trade_api接口, 同步不生效."),
    (None, True, "暂未绑定trade_api接口, 同步不生效."),
    ("api", False, "非signal_mode时, 同步不生效."),
    ("api", 0, "非signal_mode时, 同步不生效."),
])
def test_checks_before_syncing(env, warnings, trade_api, signal_mode, message):
    env._order_relay = relay = Relay(trade_api, signal_mode)
    assert sync_trade_api() is False
    assert warnings() == [("user_system_log", message)]
    assert relay.synced == []


def test_a_failed_copy_is_reported(env, warnings):
    portfolio = env.portfolio
    env._order_relay = Relay("api", True, error=TradeException("x"))
    assert sync_trade_api() is False
    assert warnings() == [
        ("user_system_log", "同步资金和持仓失败,请检查绑定trade_api是否正常."),
        ("system_log", "同步资金和持仓失败,失败原因: x")]
    assert env.portfolio is portfolio


def test_an_interrupt_is_not_caught(env):
    env._order_relay = Relay("api", True, error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        sync_trade_api()


def test_a_run_without_a_relay_fails(env):
    del env._order_relay
    with pytest.raises(AttributeError):
        sync_trade_api()


def position_row(code, amount, frozen, cost):
    return {"SecurityID": code, "SecurityName": "n", "ActualAmt": amount, "FrozenQty": frozen,
            "AvailableStockBalance": amount - frozen, "MarketValue": 0.0, "CostPrice": cost,
            "MarketPrice": cost}


def test_sync_from_the_desktop_client(env, desk, warnings):
    desk.rows(1201, [{"AvailableValue": 1000, "MarketValue": 0, "TotalAssets": 1200,
                      "FrozenValue": 200}])
    desk.rows(1202, [position_row("600000", 500, 100, 10.5), position_row("000002", 0, 0, 3)])
    portfolio = env.portfolio
    env._order_relay = OrderRelay(TradeAPI("A1"), signal_mode=True)
    assert sync_trade_api() is True
    assert env.portfolio is portfolio
    account = portfolio.stock_account
    assert (account._frozen_cash, account._total_cash) == (200, 1200)
    assert list(account._positions) == ["600000.SH", "000002.SZ"]
    held = account._positions["600000.SH"]
    assert (held._quantity, held._avg_price, held._frozen, held.sellable) == (500, 10.5, 100, 400)
    assert warnings() == []


def test_a_failed_broker_query_leaves_the_account(env, desk, warnings):
    desk.rows(1201, [{"AvailableValue": 1000, "MarketValue": 0, "TotalAssets": 1200,
                      "FrozenValue": 200}])
    desk.answer(1202, result={}, error={"message": "x"})
    env._order_relay = OrderRelay(TradeAPI("A1"))
    assert sync_trade_api() is False
    account = env.portfolio.stock_account
    assert (account._total_cash, list(account._positions)) == (1000, ["000001.SZ"])
    lines = warnings()
    assert lines[0] == ("user_system_log", "同步资金和持仓失败,请检查绑定trade_api是否正常.")
    assert lines[1][0] == "system_log"
    assert lines[1][1].startswith("同步资金和持仓失败,失败原因: 账号持仓查询失败")
