import datetime
import json
import math
import types

import jsonpickle
import pytest

from corvane.mod.stock.portfolio import MixedPositions, Portfolio
from zmquant.const import DAYS_CNT
from zmquant.environment import Environment
from zmquant.events import EVENT, Event
from zmquant.model.base_position import Positions

START = datetime.date(2021, 1, 4)


class Holding(object):
    def __init__(self, order_book_id):
        self.order_book_id = order_book_id

    def __repr__(self):
        return "Holding(%s)" % self.order_book_id


class Account(object):
    """An account model: values given, orders and states recorded."""

    def __init__(self, cash, positions, total_value=0, market_value=0, frozen_cash=0,
                 transaction_cost=0, **extra):
        self.cash, self.positions, self.total_value = cash, positions, total_value
        self.market_value, self.frozen_cash, self.transaction_cost = (
            market_value, frozen_cash, transaction_cost)
        self.__dict__.update(extra)
        self.orders, self.states = [], []

    def order(self, *args):
        self.orders.append(args)
        return "order-%d" % len(self.orders)

    def get_state(self):
        return {"cash": self.cash, "opened": datetime.datetime(2021, 1, 4, 9, 31), "ids": (1, 2)}

    def set_state(self, state):
        self.states.append(state)


class Other(object):
    pass


def holdings(*ids):
    positions = Positions(Holding)
    for i in ids:
        positions.get_or_create(i)
    return positions


@pytest.fixture
def env(monkeypatch):
    env = Environment()
    monkeypatch.setattr(Environment, "_env", env)
    env.calendar_dt = datetime.datetime(2021, 1, 6, 15, 0)
    env.trading_dt = datetime.datetime(2021, 1, 6, 15, 0)
    types_by_id = {"000001.SZ": "STOCK", "600000.SH": "STOCK", "IF2101": "FUTURE",
                   "10002999.SH": "OPTION", "A": "FUTURE"}
    env.asked = []

    def get_account_type(order_book_id):
        env.asked.append(order_book_id)
        return types_by_id[order_book_id]

    env.get_account_type = get_account_type
    for key in ["STOCK", "FUTURE", "OPTION"]:
        env.set_account_model(key, Account)
        env.set_position_model(key, Holding)
    return env


def portfolio(accounts=None, units=1000, static=1.0, **kwargs):
    return Portfolio(START, static, units, {} if accounts is None else accounts, **kwargs)


# ---- values ----------------------------------------------------------------------------------

def test_empty_portfolio(env):
    p = portfolio(register_event=False)
    for name in ["total_value", "cash", "market_value", "frozen_cash", "transaction_cost",
                 "dividend_receivable"]:
        value = getattr(p, name)
        assert value == 0 and type(value) is int
    assert p.unit_net_value == 0.0 and type(p.unit_net_value) is float
    assert (p.total_returns, p.returns, p.pnl) == (-1.0, -1.0, -1000.0)
    assert (p.stock_account, p.future_account, p.option_account) == (None, None, None)


def test_sums_unit_value_and_returns_over_accounts(env):
    stock = Account(100, holdings(), total_value=700, market_value=600, frozen_cash=10,
                    transaction_cost=1.5, dividend_receivable=20)
    future = Account(50.5, holdings(), total_value=500.5, market_value=0, frozen_cash=0,
                     transaction_cost=2)
    p = portfolio({"STOCK": stock, "FUTURE": future}, units=1000, static=1.1,
                  register_event=False)
    assert (p.total_value, p.portfolio_value) == (1200.5, 1200.5)
    assert (p.cash, p.available_cash, p.market_value) == (150.5, 150.5, 600)
    assert (p.frozen_cash, p.transaction_cost, p.dividend_receivable) == (10, 3.5, 20)
    assert p.unit_net_value == 1.2005
    assert p.daily_pnl == 1200.5 - 1.1 * 1000
    assert p.daily_returns == 1.2005 / 1.1 - 1
    assert p.total_returns == p.returns == 1.2005 - 1
    assert p.pnl == (1.2005 - 1) * 1000
    assert (p.starting_value, p.starting_cash, p.units) == (1000, 1000, 1000)
    assert (p.stock_account, p.future_account, p.option_account) == (stock, future, None)
    assert p.accounts is p._accounts and p.datetime == env.calendar_dt and p.start_date == START
    del p.accounts["FUTURE"]
    assert p.total_value == 700


@pytest.mark.parametrize("static", [0, 0.0])
def test_daily_returns_of_a_zero_snapshot_is_integer_zero(env, static):
    p = portfolio({"STOCK": Account(0, holdings(), total_value=5)}, static=static,
                  register_event=False)
    assert p.daily_returns == 0 and type(p.daily_returns) is int


def test_zero_units_divide_by_zero(env):
    p = portfolio({"STOCK": Account(0, holdings(), total_value=5)}, units=0, register_event=False)
    for name in ["unit_net_value", "total_returns", "pnl", "annualized_returns", "daily_returns"]:
        with pytest.raises(ZeroDivisionError):
            getattr(p, name)
    with pytest.raises(ZeroDivisionError):
        repr(p)


@pytest.mark.parametrize("trading_day, value, expected", [
    (datetime.date(2021, 1, 4), 1100, lambda n: 1.1 ** (n / 1.0) - 1),
    (datetime.date(2021, 1, 5), 1100, lambda n: 1.1 ** (n / 2.0) - 1),
    (datetime.date(2022, 1, 3), 1200, lambda n: 1.2 ** (n / 365.0) - 1),
    (datetime.date(2021, 1, 4), 0, lambda n: -1.0),     # nothing left: all lost
    (datetime.date(2021, 1, 5), 0, lambda n: -1.0),
    (datetime.date(2021, 1, 4), -50, None),     # a complex power otherwise
    (datetime.date(2021, 1, 3), 1100, None),    # no elapsed day (0 days)
    (datetime.date(2021, 1, 1), 1100, None),    # a trading date before the start
])
def test_annualized_returns(env, trading_day, value, expected):
    env.trading_dt = datetime.datetime.combine(trading_day, datetime.time(15))
    env.calendar_dt = env.trading_dt + datetime.timedelta(days=2)
    p = portfolio({"STOCK": Account(0, holdings(), total_value=value)}, register_event=False)
    got = p.annualized_returns
    if expected is None:
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected(DAYS_CNT.DAYS_A_YEAR)) and type(got) is float


def test_properties_are_read_only(env):
    p = portfolio(register_event=False)
    for name in ["returns", "total_value", "positions", "accounts", "units", "frozen_cash"]:
        with pytest.raises(AttributeError):
            setattr(p, name, 1)


def test_repr(env):
    p = portfolio({"STOCK": Account(5, holdings("600000.SH", "000001.SZ"), total_value=1000)},
                  register_event=False)
    assert repr(p) == (
        "Portfolio({'available_cash': 5, 'frozen_cash': 0, 'returns': 0.0, 'market_value': 0, "
        "'portfolio_value': 1000, 'starting_value': 1000, 'pnl': 0.0, "
        "'start_date': datetime.date(2021, 1, 4), 'positions': ['000001.SZ', '600000.SH'], "
        "'datetime': datetime.datetime(2021, 1, 6, 15, 0)})")


# ---- events, orders, copy --------------------------------------------------------------------

def test_snapshot_runs_before_earlier_listeners_and_keeps_the_value(env):
    account = Account(0, holdings(), total_value=1100)
    seen = []
    env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING,
                               lambda e: seen.append(p.static_unit_net_value))
    p = portfolio({"STOCK": account})
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert seen == [1.1] and p.static_unit_net_value == 1.1
    account.total_value = 1300
    assert p.static_unit_net_value == 1.1 and p.unit_net_value == 1.3


class RecordingBus(object):
    def __init__(self):
        self.calls = []

    def prepend_listener(self, event, handler):
        self.calls.append((event, handler))


def test_registration(env):
    env.event_bus = bus = RecordingBus()
    quiet = portfolio(register_event=False)
    assert bus.calls == []
    p = portfolio({"STOCK": Account(0, holdings(), total_value=1200)})
    p.register_event()
    assert [e for e, _ in bus.calls] == [EVENT.PRE_BEFORE_TRADING] * 2
    for _, handler in bus.calls:
        handler(None)
    assert p.static_unit_net_value == 1.2 and quiet.static_unit_net_value == 1.0


@pytest.mark.parametrize("args, kwargs, sent", [
    (("000001.SZ", 100, "style"), {}, ("000001.SZ", 100, "style", False)),
    (("IF2101", -2, "style", True), {}, ("IF2101", -2, "style", True)),
    ((), dict(order_book_id="IF2101", quantity=1, style=None, target=1), ("IF2101", 1, None, 1)),
])
def test_order_routes_by_account_type(env, args, kwargs, sent):
    stock, future = Account(0, holdings()), Account(0, holdings())
    p = portfolio({"STOCK": stock, "FUTURE": future}, register_event=False)
    assert p.order(*args, **kwargs) == "order-1"
    assert (stock.orders + future.orders) == [sent]
    assert (future if sent[0] == "IF2101" else stock).orders == [sent]


def test_order_for_a_missing_account_calls_nothing(env):
    stock = Account(0, holdings())
    p = portfolio({"STOCK": stock}, register_event=False)
    with pytest.raises(KeyError):
        p.order("10002999.SH", 1, None)
    assert stock.orders == []


def test_copy_is_shallow(env):
    target = portfolio({"STOCK": Account(0, holdings())}, units=5, static=2.0, register_event=False)
    target.extra = "x"
    p = portfolio(register_event=False)
    p.copy(target)
    assert (p._start_date, p._static_unit_net_value, p._units) == (START, 2.0, 5)
    assert p._accounts is target._accounts and not hasattr(p, "extra")
    target.accounts["FUTURE"] = Account(0, holdings())
    assert "FUTURE" in p.accounts
    assert list(vars(p)) == ["_start_date", "_static_unit_net_value", "_units", "_accounts",
                             "_mixed_positions"]


# ---- state -------------------------------------------------------------------------------

def test_state_round_trip_creates_missing_accounts(env):
    source = portfolio({"STOCK": Account(7, holdings()), "OPTION": Account(3, holdings())},
                       units=500, static=1.25, register_event=False)
    state = source.get_state()
    assert isinstance(state, bytes)
    assert list(json.loads(state.decode("utf-8"))) == ["start_date", "static_unit_net_value",
                                                        "units", "accounts"]
    stock, future = Account(0, holdings()), Account(0, holdings())
    p = portfolio({"STOCK": stock, "FUTURE": future}, register_event=False)
    p.set_state(state)
    assert (p.start_date, p.static_unit_net_value, p.units) == (START, 1.25, 500)
    assert type(p.start_date) is datetime.date
    assert list(p.accounts) == ["STOCK", "FUTURE", "OPTION"]
    expected = {"cash": 7, "opened": datetime.datetime(2021, 1, 4, 9, 31), "ids": (1, 2)}
    assert stock.states == [expected] and future.states == []
    option = p.accounts["OPTION"]
    assert option.cash == 0 and isinstance(option.positions, Positions)
    assert len(option.positions) == 0
    assert option.positions.position_cls is Holding
    assert option.states == [dict(expected, cash=3)]


def test_empty_accounts_state(env):
    state = portfolio(register_event=False).get_state()
    assert json.loads(state.decode("utf-8"))["accounts"] == {}
    stock = Account(0, holdings())
    p = portfolio({"STOCK": stock}, register_event=False)
    p.set_state(state)
    assert stock.states == [] and list(p.accounts) == ["STOCK"]


def encoded(**changes):
    value = {"start_date": datetime.date(2020, 1, 2), "static_unit_net_value": 2.0, "units": 9,
             "accounts": {"STOCK": {"cash": 1}}}
    value.update(changes)
    for key in [k for k, v in changes.items() if v is None]:
        del value[key]
    return jsonpickle.dumps(value).encode("utf-8")


@pytest.mark.parametrize("state, error", [
    (encoded(units=None), KeyError),
    (encoded(accounts=None), KeyError),
    (encoded(start_date=None), KeyError),
    (encoded(accounts=[1, 2]), AttributeError),
    ("text, not bytes", AttributeError),
    (b"\xff\xfe", UnicodeDecodeError),
    (b"{not json", ValueError),
    (encoded(accounts={"STOCK": {"x": Other()}}), ValueError),
    (jsonpickle.dumps({"start_date": types.SimpleNamespace(a=1)}).encode(), ValueError),
    (b'{"py/reduce": [{"py/function": "os.system"}, {"py/tuple": ["true"]}]}', ValueError),
    (b'{"start_date": {"py/repr": "os/os.getcwd()"}}', ValueError),
    (b'{"start_date": {"py/mod": "os"}}', ValueError),
    (b'{"a": {"json://{\\"py/object\\": \\"os.system\\"}": 1}}', ValueError),
])
def test_bad_state_changes_nothing(env, state, error):
    stock = Account(0, holdings())
    p = portfolio({"STOCK": stock}, register_event=False)
    with pytest.raises(error):
        p.set_state(state)
    assert (p.start_date, p.static_unit_net_value, p.units) == (START, 1.0, 1000)
    assert stock.states == []


def test_state_with_engine_values_decodes(env):
    import numpy as np
    from zmquant.const import SIDE
    value = {"start_date": START, "static_unit_net_value": np.float64(1.5), "units": 9,
             "accounts": {"STOCK": {"side": SIDE.BUY, "at": datetime.timedelta(1), "s": {1}}}}
    stock = Account(0, holdings())
    p = portfolio({"STOCK": stock}, register_event=False)
    p.set_state(jsonpickle.dumps(value).encode("utf-8"))
    assert p.static_unit_net_value == 1.5 and stock.states == [value["accounts"]["STOCK"]]


# ---- the mixed positions view ------------------------------------------------------------

def test_view_over_no_accounts(env):
    view = MixedPositions({})
    assert (view.keys(), len(view), repr(view), list(view.items())) == ([], 0, "[]", [])
    assert view["000001.SZ"] is None and env.asked == ["000001.SZ"]


def test_view_merges_accounts(env):
    stock = Account(0, holdings("600000.SH", "A", "000001.SZ"))
    future = Account(0, holdings("IF2101", "A"))
    p = portfolio({"STOCK": stock, "FUTURE": future}, register_event=False)
    view = p.positions
    assert view is p.positions and isinstance(view, dict) and dict.__len__(view) == 0
    assert view.keys() == ["000001.SZ", "600000.SH", "A", "A", "IF2101"]
    assert len(view) == 5 and repr(view) == "['000001.SZ', '600000.SH', 'A', 'A', 'IF2101']"
    assert list(view) == view.keys()
    merged = dict(stock.positions, **future.positions)
    assert list(view.items()) == sorted(merged.items())
    assert view["IF2101"] is future.positions["IF2101"]
    assert view["A"] is future.positions["A"]          # the account of its type
    assert view["10002999.SH"] is None                 # no option account


def test_view_membership_does_not_ask_the_environment(env):
    view = MixedPositions({"STOCK": Account(0, holdings("000001.SZ"))})
    assert "000001.SZ" in view and "600000.SH" not in view
    assert env.asked == []


def test_view_get_and_values_agree_with_subscript_and_items(env):
    stock = Account(0, holdings("600000.SH", "000001.SZ"))
    view = MixedPositions({"STOCK": stock})
    assert view.get("000001.SZ") is view["000001.SZ"] is stock.positions["000001.SZ"]
    assert view.get("300750.SZ") is None and view.get("300750.SZ", 5) == 5
    assert list(view.values()) == [h for _, h in view.items()]


def test_view_walks_are_lazy_and_see_later_accounts(env):
    accounts = {"STOCK": Account(0, holdings("600000.SH"))}
    view = MixedPositions(accounts)
    walks = [iter(view), view.items(), view.values()]
    accounts["FUTURE"] = Account(0, holdings("IF2101"))
    assert [list(w) for w in walks] == [
        ["600000.SH", "IF2101"],
        [("600000.SH", accounts["STOCK"].positions["600000.SH"]),
         ("IF2101", accounts["FUTURE"].positions["IF2101"])],
        [accounts["STOCK"].positions["600000.SH"], accounts["FUTURE"].positions["IF2101"]]]
    running = iter(view)
    assert next(running) == "600000.SH"
    accounts["STOCK"].positions.get_or_create("000001.SZ")
    assert list(running) == ["IF2101"] and len(view) == 3
