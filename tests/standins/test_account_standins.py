"""The position, account and environment stand-ins behave the way the position models rely on."""
import math
import types

import numpy as np
import pytest

from corvane.mod.stock.account_model.future_account import FutureAccount
from corvane.mod.stock.account_model.stock_account import StockAccount
from corvane.mod.stock.model import Instrument
from corvane.mod.stock.utils import update_invalid_nan
from zmquant.const import SIDE
from zmquant.environment import Environment
from zmquant.events import EVENT, Event
from zmquant.model.base_position import BasePosition, Positions


class Proxy(object):
    def __init__(self, *records):
        self.records = {r["order_book_id"]: Instrument(r) for r in records}

    def instruments(self, order_book_id):
        return self.records[order_book_id]


@pytest.fixture
def env(monkeypatch):
    env = Environment()
    monkeypatch.setattr(Environment, "_env", env)
    env.data_proxy = Proxy(
        {"order_book_id": "000001.SZ", "type": "CS"},
        {"order_book_id": "IF2101", "type": "FUTURE"},
        {"order_book_id": "T2103", "type": "BondFuture"},
        {"order_book_id": "10002999.SH", "type": "Option"},
        {"order_book_id": "X", "type": "Future", "account_type": "STOCK"},
    )
    return env


class Pos(BasePosition):
    """A position answering fixed values and recording the calls an account makes."""

    def __init__(self, order_book_id):
        super(Pos, self).__init__(order_book_id)
        self.calls = []
        self.quantity = 0
        self.market_value = self.transaction_cost = self.margin = self.holding_pnl = 0
        self.delta = None

    def apply_trade(self, trade):
        self.calls.append(("apply_trade", trade))
        self.quantity += trade.last_quantity if trade.side == SIDE.BUY else -trade.last_quantity
        return self.delta

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *args: self.calls.append((name,) + args)

    def get_state(self):
        return {"quantity": self.quantity}

    def set_state(self, state):
        self.quantity = state["quantity"]


def fill(order_book_id="000001.SZ", side=SIDE.BUY, quantity=100, price=10.0, cost=5.0, exec_id=None):
    return types.SimpleNamespace(order_book_id=order_book_id, side=side, last_quantity=quantity,
                                 last_price=price, transaction_cost=cost, exec_id=exec_id)


def test_base_position_keeps_id_instrument_environment_and_no_price(env):
    pos = BasePosition("IF2101")
    assert (pos.order_book_id, pos._instrument.type, pos._env) == ("IF2101", "FUTURE", env)
    assert math.isnan(pos._last_price) and math.isnan(BasePosition.NaN)


@pytest.mark.parametrize("order_book_id, account_type", [
    ("000001.SZ", "STOCK"), ("IF2101", "FUTURE"), ("T2103", "FUTURE"),
    ("10002999.SH", "OPTION"), ("X", "STOCK"),
])
def test_account_type_by_instrument(env, order_book_id, account_type):
    assert env.get_account_type(order_book_id) == account_type


def test_models_by_account_key(env):
    env.set_account_model("STOCK", StockAccount)
    env.set_position_model("STOCK", Pos)
    assert (env.get_account_model("STOCK"), env.get_position_model("STOCK")) == (StockAccount, Pos)
    with pytest.raises(KeyError):
        env.get_account_model("FUTURE")


def test_positions_keeps_only_what_get_or_create_made(env):
    positions = Positions(Pos)
    probe = positions["000001.SZ"]
    assert isinstance(probe, Pos) and len(positions) == 0
    made = positions.get_or_create("000001.SZ")
    assert positions.get_or_create("000001.SZ") is made is positions["000001.SZ"]
    assert list(positions.keys()) == ["000001.SZ"] and len(positions) == 1


@pytest.mark.parametrize("value, expected", [
    (float("nan"), 0), (float("inf"), 0), (-float("inf"), 0), (1.5, 1.5), (0, 0), (None, None),
    (1e308, 1e308), (-0.0, 0.0), (np.float64("nan"), 0), (np.float64(2.5), 2.5), (True, True),
])
def test_update_invalid_nan(value, expected):
    def getter(self):
        """doc"""
        return value

    wrapped = update_invalid_nan(getter)
    assert wrapped(None) == expected and wrapped.__doc__ == "doc"


@pytest.mark.parametrize("side, cash", [(SIDE.BUY, 10000 - 1000.0 - 5.0), (SIDE.SELL, 10000 + 1000.0 - 5.0)])
def test_stock_account_books_fill_value_and_fees(env, side, cash):
    account = StockAccount(10000, Positions(Pos))
    account.apply_trade(fill(side=side))
    assert account.cash == cash and account.total_value == cash
    assert [c[0] for c in account.positions["000001.SZ"].calls] == ["apply_trade"]


def test_account_applies_a_fill_id_once(env):
    account = StockAccount(10000, Positions(Pos))
    account.apply_trade(fill(exec_id=7))
    account.apply_trade(fill(exec_id=7))
    assert account.positions["000001.SZ"].quantity == 100


@pytest.mark.parametrize("cls, total", [(FutureAccount, 1000 - 300 - 5.0 + 300 + 20)])
def test_futures_account_books_what_the_position_answers(env, cls, total):
    account = cls(1000, Positions(Pos))
    pos = account.positions.get_or_create("IF2101")
    pos.delta, pos.margin, pos.holding_pnl, pos.market_value = -300, 300, 20, 40
    account.apply_trade(fill("IF2101"))
    assert account.cash == 1000 - 300 - 5.0
    assert account.total_value == total


def test_account_events_reach_positions(env):
    account = FutureAccount(1000, Positions(Pos))
    account.register_event()
    pos = account.positions.get_or_create("IF2101")
    pos.quantity, pos.holding_pnl = 2, 15
    env.event_bus.publish_event(Event(EVENT.SETTLEMENT))
    env.event_bus.publish_event(Event(EVENT.BEFORE_TRADING))
    assert [c[0] for c in pos.calls] == ["apply_settlement", "init_position_state", "end_settlement"]
    assert account.cash == 1015
    order = types.SimpleNamespace(order_book_id="IF2101")
    env.event_bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order=order))
    env.event_bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order=types.SimpleNamespace(order_book_id="000001.SZ")))
    assert pos.calls[-1] == ("on_order_pending_new_", order)


def test_stock_account_state_round_trip(env):
    account = StockAccount(10000, Positions(Pos), None, 12.5)
    account.apply_trade(fill(exec_id=1))
    again = StockAccount(0, Positions(Pos))
    again.set_state(account.get_state())
    assert again.get_state() == account.get_state()
    assert again.positions["000001.SZ"].quantity == 100 and again.dividend_receivable == 12.5
