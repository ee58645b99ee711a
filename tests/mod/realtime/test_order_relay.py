"""Order relay: fan-out of orders, reads through a wrapper, the copy of the broker account
into the engine's stock account, and the futures order policy."""
import types

import pytest

from corvane.mod.realtime import order_relay
from corvane.mod.realtime.order_relay import OrderPolicy, OrderRelay
from corvane.mod.stock.account_model.stock_account import StockAccount
from corvane.mod.stock.position_model.stock_holding import StockHolding
from corvane.mod.tradeapi.api.stock_trading import TradeException
from zmquant.environment import Environment
from zmquant.model.base_position import Positions


@pytest.fixture(autouse=True)
def _no_engine_run():
    # Holdings made here belong to no run.
    Environment.del_instance()


def funds(available, frozen):
    return types.SimpleNamespace(available_cash=available, frozen_cash=frozen)


def position(symbol, amount, cost_basis=10.0, frozen_amount=0):
    return types.SimpleNamespace(symbol=symbol, amount=amount, cost_basis=cost_basis,
                                 frozen_amount=frozen_amount)


class FakeBroker(object):
    """A broker API: records its orders and reads; answers fixed funds and positions."""

    def __init__(self, name="b", cash=(0, 0), positions=(), fail=None):
        self.name = name
        self.calls = []
        self._funds = funds(*cash)
        self._positions = {p.symbol: p for p in positions}
        self.fail = fail

    def order(self, *args, **kwargs):
        self.calls.append(("order", args, kwargs))
        if self.fail == "order":
            raise RuntimeError("order refused by " + self.name)
        return (self.name, args, kwargs)

    @property
    def portfolio(self):
        self.calls.append("portfolio")
        return self._funds

    @property
    def positions(self):
        self.calls.append("positions")
        if self.fail == "positions":
            raise TradeException("账号持仓查询失败: x")
        return dict(self._positions)


class Wrapper(object):
    def __init__(self, inner):
        self.trade_api = inner
        self.orders = []

    def order(self, *args):
        self.orders.append(args)
        return "wrapped"


def account_with(*holdings, cash=1000):
    positions = Positions(StockHolding)
    for order_book_id, quantity in holdings:
        positions.get_or_create(order_book_id)._quantity = quantity
    return StockAccount(cash, positions)


def portfolio_with(account):
    return types.SimpleNamespace(stock_account=account)


def test_order_policy_hands_back_amount_and_price():
    policy = OrderPolicy("IF2406", 3, None)
    assert (policy.symbol, policy.amount, policy.price) == ("IF2406", 3, None)
    assert (policy.get_vary_amount(), policy.get_vary_price()) == (3, None)
    assert OrderPolicy(symbol="a", amount=1, price=2.5).get_vary_price() == 2.5


class FuturesLike(object):
    """Applies its order policy as the futures trading API does, then records the order."""

    def __init__(self, order_policy=None):
        self.order_policy = order_policy
        self.sent = []

    def order(self, symbol, amount, price=None, **order_params):
        if self.order_policy:
            policy = self.order_policy(symbol, amount, price)
            if policy:
                amount = policy.get_vary_amount()
                price = policy.get_vary_price()
        self.sent.append((symbol, amount, price))


class Doubling(OrderPolicy):
    def get_vary_amount(self):
        return self.amount * 2


@pytest.mark.parametrize("policy, sent", [
    (OrderPolicy, [("IF2406", 2, 3500.0), ("IF2406", -1, None)]),
    (Doubling, [("IF2406", 4, 3500.0), ("IF2406", -2, None)]),
])
def test_order_policy_as_the_futures_api_uses_it(policy, sent):
    api = FuturesLike(order_policy=policy)
    relay = OrderRelay(api)
    relay.order("IF2406", 2, 3500.0)
    relay.order("IF2406", -1)
    assert api.sent == sent


def test_fields():
    broker = FakeBroker()
    relay = OrderRelay(broker)
    assert (relay.trade_api, relay.trade_apis, relay.signal_mode) == (broker, None, True)
    brokers = [FakeBroker("x"), FakeBroker("y")]
    relay = OrderRelay(brokers, signal_mode=0)
    assert relay.trade_api is brokers[0] and relay.trade_apis is brokers
    assert relay.signal_mode == 0


def test_a_tuple_is_bound_as_one_object():
    pair = (FakeBroker(), FakeBroker())
    relay = OrderRelay(pair)
    assert relay.trade_api is pair and relay.trade_apis is None


def test_an_empty_list_fails_at_construction():
    with pytest.raises(IndexError):
        OrderRelay([])


def test_one_bound_object_gives_its_result():
    broker = FakeBroker("one")
    assert OrderRelay(broker).order("000001.SZ", 100, price=10) == (
        "one", ("000001.SZ", 100), {"price": 10})


@pytest.mark.parametrize("names", [["a"], ["a", "b"]])
def test_a_list_gives_a_list_of_results_in_order(names):
    order = []
    brokers = [FakeBroker(n) for n in names]
    for b in brokers:
        b.calls = types.SimpleNamespace(append=lambda call, n=b.name: order.append(n))
    relay = OrderRelay(brokers)
    assert relay.order("x", 1) == [(n, ("x", 1), {}) for n in names]
    assert order == names


def test_a_list_stops_at_the_first_failing_order():
    brokers = [FakeBroker("a"), FakeBroker("b", fail="order"), FakeBroker("c")]
    with pytest.raises(RuntimeError, match="refused by b"):
        OrderRelay(brokers).order("x", 1)
    assert [len(b.calls) for b in brokers] == [1, 1, 0]


def test_reads_go_to_the_first_of_a_list():
    first, second = FakeBroker("a", cash=(5, 1)), FakeBroker("b")
    relay = OrderRelay([first, second])
    assert relay.portfolio.available_cash == 5
    assert relay.positions == {}
    assert second.calls == []


def test_a_wrapper_is_read_through_its_inner_api_and_ordered_itself():
    inner = FakeBroker("inner", cash=(7, 0))
    wrapper = Wrapper(inner)
    relay = OrderRelay(wrapper)
    assert relay.portfolio.available_cash == 7
    assert relay.order("x", 1) == "wrapped"
    assert wrapper.orders == [("x", 1)] and inner.calls == ["portfolio"]


@pytest.mark.parametrize("read", ["order", "portfolio", "positions"])
def test_nothing_bound(read):
    relay = OrderRelay(None)
    with pytest.raises(AttributeError):
        relay.order() if read == "order" else getattr(relay, read)


def test_sync_copies_cash_and_positions():
    broker = FakeBroker(cash=(1000, 200), positions=[
        position("600000.SH", 500, cost_basis=10.5, frozen_amount=100),
        position("000002.SZ", 0, cost_basis=3, frozen_amount=0)])
    account = account_with(("600000.SH", 50), ("000001.SZ", 300))
    held = account._positions["600000.SH"]
    held._non_closable = 20
    held._transaction_cost = 9.0
    portfolio = portfolio_with(account)
    assert OrderRelay(broker).sync_to_portfolio(portfolio) is portfolio
    assert (account._frozen_cash, account._total_cash) == (200, 1200)
    assert list(account._positions) == ["600000.SH", "000002.SZ"]
    synced = account._positions["600000.SH"]
    assert synced is held
    assert (synced._quantity, synced._avg_price, synced._non_closable, synced._frozen,
            synced._transaction_cost) == (500, 10.5, 0, 100, 0)
    assert synced.sellable == 400
    assert account._positions["000002.SZ"]._quantity == 0
    # The funds once, the positions twice.
    assert broker.calls == ["portfolio", "positions", "positions"]


def test_sync_with_no_broker_positions_empties_the_account():
    account = account_with(("600000.SH", 50), ("000001.SZ", 300))
    OrderRelay(FakeBroker(cash=(10, 0))).sync_to_portfolio(portfolio_with(account))
    assert dict(account._positions) == {}
    assert account._total_cash == 10


def test_sync_without_a_stock_account_changes_nothing():
    broker = FakeBroker(cash=(1, 0), positions=[position("600000.SH", 5)])
    with pytest.raises(AttributeError):
        OrderRelay(broker).sync_to_portfolio(portfolio_with(None))


def short_record():
    return types.SimpleNamespace(symbol="000002.SZ", amount=5)  # no cost basis


@pytest.mark.parametrize("broker, error", [
    (FakeBroker(cash=(3, 1), fail="positions"), TradeException),
    (FakeBroker(cash=(3, None)), TypeError),
    (FakeBroker(cash=(3, 1), positions=[position("600000.SH", 9), short_record()]),
     AttributeError),
])
def test_a_failed_read_leaves_the_account_as_it_was(broker, error):
    account = account_with(("600000.SH", 50), ("000001.SZ", 300))
    with pytest.raises(error):
        OrderRelay(broker).sync_to_portfolio(portfolio_with(account))
    assert (account._total_cash, account._frozen_cash) == (1000, 0)
    assert list(account._positions) == ["600000.SH", "000001.SZ"]
    assert account._positions["600000.SH"]._quantity == 50


def test_sync_looks_its_helpers_up_in_the_module(monkeypatch):
    seen = []
    monkeypatch.setattr(order_relay, "_async_account", lambda a, r: seen.append("account"))
    account = account_with()
    OrderRelay(FakeBroker()).sync_to_portfolio(portfolio_with(account))
    assert seen == ["account"] and account._total_cash == 1000


def test_clean_positions_removes_what_the_broker_does_not_hold():
    positions = {"a": 1, "b": 2, "c": 3}
    assert order_relay._clean_positions(positions, {"b": None}) is None
    assert positions == {"b": 2}
    assert order_relay._clean_positions.__doc__.startswith("清空无效的持仓")
