import datetime
import logging
import types

import numpy as np
import pytest

from corvane.mod.stock.order import LimitOrder, MarketOrder, Order, OrderStyle, cal_style
from corvane.mod.stock.trade import Trade
from zmquant.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE

PROPERTIES = ["order_id", "secondary_order_id", "datetime", "created", "amount", "quantity",
              "unfilled_quantity", "symbol", "order_book_id", "order_type", "side", "offset_flag",
              "message", "filled_amount", "filled_quantity", "status", "limit_price", "type",
              "avg_price", "transaction_cost", "frozen_price"]


def make(quantity=200, side=SIDE.BUY, style=None, effect=POSITION_EFFECT.OPEN):
    return Order.__from_create__("000001.SZ", quantity, side, style, effect)


def fill(trading_dt, quantity, price, commission=0, tax=0):
    return types.SimpleNamespace(trading_datetime=trading_dt, last_quantity=quantity,
                                 last_price=price, commission=commission, tax=tax)


T1 = datetime.datetime(2021, 1, 4, 10, 0)
T2 = datetime.datetime(2021, 1, 4, 10, 5)


# ---- styles ----

def test_cal_style():
    market = MarketOrder()
    limit = LimitOrder(9)
    first, second = cal_style(None, None), cal_style(None, None)
    assert type(first) is MarketOrder and first is not second
    assert cal_style(12.3, market) is market
    assert cal_style(None, limit) is limit
    assert cal_style(limit, None) is limit
    for price in (10, "10"):
        style = cal_style(price, None)
        assert type(style) is LimitOrder and style.limit_price == 10.0
        assert type(style.limit_price) is float
    with pytest.raises(RuntimeError) as err:
        cal_style(10, 10)
    assert err.value.args == ()
    with pytest.raises(ValueError):
        cal_style("ten", None)


def test_styles():
    assert repr(LimitOrder(9.5)) == repr(ORDER_TYPE.LIMIT)
    assert repr(MarketOrder()) == repr(ORDER_TYPE.MARKET)
    assert MarketOrder().get_limit_price() is None
    assert LimitOrder(3).get_limit_price() == 3.0
    assert isinstance(LimitOrder(1), OrderStyle) and isinstance(MarketOrder(), OrderStyle)
    with pytest.raises(NotImplementedError) as err:
        OrderStyle().get_limit_price()
    assert err.value.args == ()


# ---- creation ----

@pytest.mark.parametrize(
    "style, order_type, frozen, limit",
    [
        (LimitOrder(10), ORDER_TYPE.LIMIT, 10.0, 10.0),
        (MarketOrder(), ORDER_TYPE.MARKET, 0.0, 0),
        (None, ORDER_TYPE.MARKET, 0.0, 0),
        (type("Cheaper", (LimitOrder,), {})(7), ORDER_TYPE.LIMIT, 7.0, 7.0),
    ],
)
def test_creation(engine_env, style, order_type, frozen, limit):
    o = make(style=style, effect=None)
    assert o.type is order_type
    assert o.frozen_price == frozen and type(o.frozen_price) is float
    assert o.limit_price == limit and type(o.limit_price) is type(limit)
    assert o.status is ORDER_STATUS.PENDING_NEW
    assert (o.message, o.secondary_order_id, o.offset_flag) == ("", None, None)
    assert (o.quantity, o.filled_quantity, o.unfilled_quantity) == (200, 0, 200)
    for value in (o.avg_price, o.transaction_cost, o.filled_quantity):
        assert value == 0 and type(value) is int
    assert (o.created, o.datetime) == (engine_env.calendar_dt, engine_env.trading_dt)
    assert not o.is_final() and not o.is_active()
    assert list(o.__simple_object__()) == PROPERTIES


def test_names_that_differ(engine_env):
    o = make(side=SIDE.SELL, effect=POSITION_EFFECT.CLOSE)
    assert o.order_type is SIDE.SELL and o.side is SIDE.SELL
    assert o.offset_flag is POSITION_EFFECT.CLOSE and not hasattr(o, "position_effect")
    assert o.symbol == o.order_book_id == "000001.SZ" and o.amount == o.quantity


# ---- fills ----

def test_two_fills(engine_env):
    o = make()
    o.fill(fill(T1, 100, 10.0, commission=5, tax=0))
    assert (o.filled_quantity, o.unfilled_quantity, o.avg_price) == (100, 100, 10.0)
    assert o.transaction_cost == 5 and o.status is ORDER_STATUS.PENDING_NEW
    assert o.datetime == T1

    o.fill(fill(T2, 100, 11.0, commission=5, tax=1))
    assert (o.filled_quantity, o.unfilled_quantity, o.avg_price) == (200, 0, 10.5)
    assert o.transaction_cost == 11 and type(o.transaction_cost) is int
    assert o.status is ORDER_STATUS.FILLED and o.datetime == T2


def test_fill_with_real_trades(engine_env):
    o = make(quantity=300, style=LimitOrder(10))
    o.active()
    for amount, price in [(100, 9.9), (200, 10.0)]:
        o.fill(Trade.__from_create__(o.order_id, price, amount, o.side, o.offset_flag,
                                     o.order_book_id, commission=5.0, tax=0.5))
    assert o.avg_price == pytest.approx((9.9 * 100 + 10.0 * 200) / 300)
    assert o.transaction_cost == 11.0 and o.status is ORDER_STATUS.FILLED
    assert o.datetime == engine_env.trading_dt


def test_overfill_raises_and_changes_nothing(engine_env):
    o = make()
    o.fill(fill(T1, 150, 10.0, commission=5))
    before = vars(o).copy()
    with pytest.raises(AssertionError) as err:
        o.fill(fill(T2, 51, 11.0, commission=5))
    assert err.value.args == ()
    assert vars(o) == before


@pytest.mark.parametrize("bad", [
    dict(price=None),                    # the average cannot be taken
    dict(price=10.0, commission=None),   # the costs do not add up
    dict(price=10.0, tax="1"),
])
def test_failed_fill_changes_nothing(engine_env, bad):
    o = make()
    o.fill(fill(T1, 50, 10.0, commission=5))
    before = vars(o).copy()
    price = bad.pop("price")
    with pytest.raises(TypeError):
        o.fill(fill(T2, 50, price, **bad))
    assert vars(o) == before


def test_overfill_is_checked_without_assertions(run_python):
    # The check does not depend on the interpreter's assertion setting.
    proc = run_python(
        """
        import types
        from zmquant.environment import Environment
        from corvane.mod.stock.order import Order
        Environment._env = types.SimpleNamespace(calendar_dt=1, trading_dt=2)
        o = Order.__from_create__("000001.SZ", 200, None, None, None)
        try:
            o.fill(types.SimpleNamespace(trading_datetime=3, last_quantity=300, last_price=1.0,
                                         commission=0, tax=0))
        except AssertionError:
            print("rejected", o.filled_quantity, o.datetime)
        """,
        env={"PYTHONOPTIMIZE": "1"},
    )
    assert proc.stdout.split() == ["rejected", "0", "2"]


def test_fill_leaving_nothing_filled_keeps_the_average(engine_env):
    o = make()
    o.fill(fill(T1, 0, 10.0, commission=5, tax=1))
    assert o.avg_price == 0 and type(o.avg_price) is int
    assert (o.filled_quantity, o.transaction_cost, o.datetime) == (0, 6, T1)
    assert o.status is ORDER_STATUS.PENDING_NEW


def test_fill_reads_in_order(engine_env):
    log = []

    def logged(name, value):
        return property(lambda self: log.append(name) or value)

    class Logged(Order):
        filled_quantity = property(lambda self: log.append("filled_quantity") or
                                   self._filled_quantity)
        quantity = property(lambda self: log.append("quantity") or self._quantity)
        unfilled_quantity = property(lambda self: log.append("unfilled_quantity") or
                                     self._quantity - self._filled_quantity)

    class OldAverage(float):
        def __mul__(self, other):
            log.append("old average * filled")
            return float(self) * other

    Fill = type("Fill", (object,), {
        "trading_datetime": logged("trading_datetime", T1),
        "last_quantity": logged("last_quantity", 100),
        "last_price": logged("last_price", 11.0),
        "commission": logged("commission", 5),
        "tax": logged("tax", 1),
    })
    o = Logged.__from_create__("000001.SZ", 200, SIDE.BUY, None, None)
    o._filled_quantity, o._avg_price = 100, OldAverage(10.0)
    o.fill(Fill())
    assert log == ["trading_datetime", "last_quantity", "filled_quantity", "quantity",
                   "old average * filled", "last_price", "commission", "tax",
                   "unfilled_quantity"]
    assert (o.avg_price, o.transaction_cost, o.status) == (10.5, 6, ORDER_STATUS.FILLED)


def test_fill_applies_in_any_status(engine_env):
    o = make()
    o.mark_cancelled("gone", user_warn=False)
    o.fill(fill(T1, 200, 10.0))
    assert o.status is ORDER_STATUS.FILLED and o.message == "gone"


# ---- status machine ----

REASON = "资金不足"


@pytest.mark.parametrize(
    "start, op, status, message, logged",
    [
        ("PENDING_NEW", lambda o: o.active(), "ACTIVE", "", False),
        ("REJECTED", lambda o: o.active(), "ACTIVE", "", False),
        ("PENDING_NEW", lambda o: o.set_pending_cancel(), "PENDING_CANCEL", "", False),
        ("ACTIVE", lambda o: o.set_pending_cancel(), "PENDING_CANCEL", "", False),
        ("REJECTED", lambda o: o.set_pending_cancel(), "REJECTED", "", False),
        ("ACTIVE", lambda o: o.mark_rejected(REASON), "REJECTED", REASON, True),
        ("PENDING_CANCEL", lambda o: o.mark_cancelled(REASON), "CANCELLED", REASON, True),
        ("ACTIVE", lambda o: o.mark_cancelled(REASON, user_warn=False), "CANCELLED", REASON,
         False),
        ("ACTIVE", lambda o: o.mark_cancelled(REASON, user_warn=0), "CANCELLED", REASON, False),
        ("CANCELLED", lambda o: o.mark_rejected(REASON), "CANCELLED", "", False),
        ("FILLED", lambda o: o.mark_cancelled(REASON), "FILLED", "", False),
        ("REJECTED", lambda o: o.mark_cancelled(REASON), "REJECTED", "", False),
    ],
)
def test_status_machine(engine_env, caplog, start, op, status, message, logged):
    o = make()
    o._status = ORDER_STATUS[start]
    caplog.set_level(logging.DEBUG, logger="zmquant")
    assert op(o) is None
    assert o.status is ORDER_STATUS[status]
    assert o.message == message
    warned = [r.getMessage() for r in caplog.records if r.name == "zmquant.user_system_log"]
    assert warned == ([REASON] if logged else [])


@pytest.mark.parametrize(
    "status, final",
    [(ORDER_STATUS.PENDING_NEW, False), (ORDER_STATUS.ACTIVE, False),
     (ORDER_STATUS.PENDING_CANCEL, False), (ORDER_STATUS.FILLED, True),
     (ORDER_STATUS.CANCELLED, True), (ORDER_STATUS.REJECTED, True), (None, True)],
)
def test_is_final(status, final):
    o = Order()
    o._status = status
    assert o.is_final() is final
    assert o.is_active() is (status is ORDER_STATUS.ACTIVE)


def test_status_changes_ask_the_order_whether_it_is_final(engine_env):
    class NeverFinal(Order):
        def is_final(self):
            return 0

    o = NeverFinal.__from_create__("000001.SZ", 1, SIDE.BUY, None, None)
    o.mark_rejected("first")
    o.set_pending_cancel()
    assert o.status is ORDER_STATUS.PENDING_CANCEL
    o.mark_cancelled("second", user_warn=False)
    assert (o.status, o.message) == (ORDER_STATUS.CANCELLED, "second")


def test_setters(engine_env):
    limit, market = make(style=LimitOrder(10)), make()
    limit.set_frozen_price(10.5)
    market.set_frozen_price(10.5)
    assert limit.limit_price == 10.5
    assert market.limit_price == 0 and type(market.limit_price) is int
    assert market.frozen_price == 10.5

    # The limit price follows the order's `type` as the class reports it.
    class ReadsAsMarket(Order):
        type = property(lambda self: ORDER_TYPE.MARKET)

    relabelled = ReadsAsMarket.__from_create__("000001.SZ", 1, SIDE.BUY, LimitOrder(10), None)
    assert relabelled.limit_price == 0 and type(relabelled.limit_price) is int

    market.set_secondary_order_id(123)
    assert market.secondary_order_id == "123"
    market.set_secondary_order_id(None)
    assert market.secondary_order_id == "None"
    # Text subclasses are converted too: an enum member becomes its own plain text form.
    market.set_secondary_order_id(SIDE.BUY)
    assert market.secondary_order_id == str(SIDE.BUY)
    assert type(market.secondary_order_id) is str


# ---- state and text form ----

def test_state_round_trip(engine_env):
    saved = make(side=SIDE.SELL, style=LimitOrder(10), effect=POSITION_EFFECT.CLOSE_TODAY)
    saved.active()
    saved.set_secondary_order_id(8801)
    saved.fill(fill(T1, 100, 10.0, commission=5))
    state = saved.get_state()
    assert list(state) == ["order_id", "secondary_order_id", "calendar_dt", "trading_dt",
                           "order_book_id", "quantity", "side", "position_effect", "message",
                           "filled_quantity", "status", "frozen_price", "type",
                           "transaction_cost", "avg_price"]
    assert (state["side"], state["position_effect"], state["status"], state["type"]) == (
        "SELL", "CLOSE_TODAY", "ACTIVE", "LIMIT")

    restored = Order()
    assert restored.set_state(state) is None
    assert restored.side is SIDE.SELL
    assert restored.offset_flag is POSITION_EFFECT.CLOSE_TODAY
    assert restored.status is ORDER_STATUS.ACTIVE and restored.type is ORDER_TYPE.LIMIT
    assert vars(restored) == vars(saved)
    assert restored.__simple_object__() == saved.__simple_object__()
    assert repr(restored) == repr(saved)


def test_state_without_secondary_order_id_keeps_the_field(engine_env):
    state = make(effect=None).get_state()
    del state["secondary_order_id"]
    restored = Order()
    restored._secondary_order_id = "kept"
    restored.set_state(state)
    assert restored.secondary_order_id == "kept"
    assert restored.offset_flag is None


@pytest.mark.parametrize("key", ["order_id", "calendar_dt", "trading_dt", "order_book_id",
                                 "quantity", "side", "position_effect", "message",
                                 "filled_quantity", "status", "frozen_price", "type",
                                 "transaction_cost", "avg_price"])
def test_set_state_requires_the_other_keys(engine_env, key):
    state = make(effect=None).get_state()
    del state[key]
    with pytest.raises(KeyError, match=key):
        Order().set_state(state)


@pytest.mark.parametrize("key", ["side", "position_effect", "status", "type"])
def test_set_state_rejects_unknown_member_names(engine_env, key):
    state = make().get_state()
    state[key] = "NOPE"
    with pytest.raises(KeyError, match="NOPE"):
        Order().set_state(state)


@pytest.mark.parametrize("cls, create", [
    (Order, lambda: make(effect=POSITION_EFFECT.CLOSE)),
    (Trade, lambda: Trade.__from_create__(1, 10.0, 100, SIDE.SELL, POSITION_EFFECT.CLOSE, "X")),
])
def test_state_converts_through_the_class_helpers(engine_env, cls, create):
    class Lower(cls):
        _enum_to_str = staticmethod(lambda v: v.name.lower())
        _str_to_enum = staticmethod(lambda enum_class, s: enum_class.__members__[s.upper()])

    saved = create()
    saved.__class__ = Lower
    state = saved.get_state()
    assert state["position_effect"] == "close" and state["side"] == state["side"].lower()
    restored = Lower()
    restored.set_state(state)
    assert vars(restored) == vars(saved)


@pytest.mark.parametrize("cls, create", [
    (Order, lambda effect: make(effect=effect)),
    (Trade, lambda effect: Trade.__from_create__(1, 10.0, 100, SIDE.BUY, effect, "X")),
])
@pytest.mark.parametrize("effect, reads", [(POSITION_EFFECT.CLOSE, 2), (None, 1)])
def test_set_state_reads_the_position_effect_for_its_test_and_its_conversion(
        engine_env, cls, create, effect, reads):
    class Counting(dict):
        def __getitem__(self, key):
            self.reads.append(key)
            return dict.__getitem__(self, key)

    state = Counting(create(effect).get_state())
    state.reads = []
    restored = cls()
    restored.set_state(state)
    assert state.reads.count("position_effect") == reads
    assert restored.get_state() == dict(state)


def test_get_state_of_an_empty_order_fails():
    with pytest.raises(AttributeError):
        Order().get_state()


def test_repr(engine_env):
    o = make(quantity=300, side=SIDE.SELL, effect=POSITION_EFFECT.CLOSE)
    assert repr(o) == (
        "Order({'order_id': %r, 'symbol': '000001.SZ', 'created': %r, 'order_type': 'SHORT', "
        "'limit_price': 0, 'amount': 300, 'filled_amount': 0, 'type': ORDER_TYPE.MARKET, "
        "'transaction_cost': 0, 'avg_price': 0, 'status': ORDER_STATUS.PENDING_NEW, "
        "'datetime': %r, 'offset_flag': 'CLOSE'})"
        % (o.order_id, engine_env.calendar_dt, engine_env.trading_dt))
    assert "'order_type': 'LONG'" in repr(make(side=SIDE.BUY))
    assert repr(Order()) == (
        "Order({'order_id': None, 'symbol': None, 'created': None, 'order_type': 'LONG', "
        "'limit_price': None, 'amount': None, 'filled_amount': None, 'type': None, "
        "'transaction_cost': None, 'avg_price': None, 'status': None, 'datetime': None, "
        "'offset_flag': None})")


# ---- id sequences ----

def test_id_sequences(run_python):
    proc = run_python(
        """
        import types
        from zmquant.environment import Environment
        from zmquant.const import SIDE
        from corvane.mod.stock.order import Order
        from corvane.mod.stock.trade import Trade
        Environment._env = types.SimpleNamespace(calendar_dt=1, trading_dt=2)

        def out(*values):
            print(*values)

        # Created on first use, one per class.
        out(hasattr(Order, "_order_id_gen"), hasattr(Trade, "_trade_id_gen"))
        orders = [Order.__from_create__("A", 1, SIDE.BUY, None, None) for _ in range(2)]
        out(hasattr(Order, "_order_id_gen"), hasattr(Trade, "_trade_id_gen"))
        trade = Trade.__from_create__(orders[1].order_id, 1.0, 1, SIDE.BUY, None, "A")
        out(*[o.order_id for o in orders], trade.exec_id)

        # Restoring state moves neither sequence.
        restored = Order()
        restored.set_state(dict(orders[0].get_state(), order_id=500))
        t = Trade()
        t.set_state(dict(trade.get_state(), trade_id=900))
        out(Order.order_id_gen(), Trade.trade_id_gen())

        # An exhausted or broken iterator is replaced with a fresh one.
        Order._order_id_gen = iter([])
        Trade._trade_id_gen = 5
        out(Order.order_id_gen(), Trade.trade_id_gen(), Order.order_id_gen())

        # A subclass that finds nothing working keeps its own.
        class Child(Order):
            pass
        Order._order_id_gen = iter([])
        out(Child.order_id_gen(), "_order_id_gen" in vars(Child), Order.order_id_gen())
        """
    )
    assert proc.stdout.splitlines() == [
        "False False",
        "True False",
        "1 2 1",
        "3 2",
        "1 1 2",
        "1 True 1",
    ]


def test_id_gen_errors_of_the_fresh_iterator_propagate(engine_env, monkeypatch):
    import corvane.mod.stock.order as order_module

    monkeypatch.setattr(order_module, "id_gen", lambda: iter([]))
    monkeypatch.setattr(Order, "_order_id_gen", iter([]), raising=False)
    with pytest.raises(StopIteration):
        Order.order_id_gen()


def test_creation_and_fill_store_through_a_subclass_setattr(engine_env):
    # The fields are stored as `order._x = v` stores them: a subclass's __setattr__ and a
    # data descriptor of a field's name see every store, in order.
    stored = []

    class Watched(Order):
        def __setattr__(self, name, value):
            stored.append(name)
            super().__setattr__(name, value)

    order = Watched.__from_create__("000001.SZ", 100, SIDE.BUY, None, POSITION_EFFECT.OPEN)
    created = ["_order_id", "_calendar_dt", "_trading_dt", "_quantity", "_order_book_id",
               "_side", "_position_effect", "_message", "_filled_quantity", "_status",
               "_frozen_price", "_type", "_avg_price", "_transaction_cost"]
    assert stored[:15] == list(vars(Order()))  # the empty order's fields, in order
    assert stored[15:] == created
    del stored[:]
    order.fill(fill(T1, 100, 10.0))
    assert stored == ["_trading_dt", "_avg_price", "_transaction_cost", "_filled_quantity",
                      "_status"]

    class Frozen(Order):
        _message = property(lambda self: "kept")

    with pytest.raises(AttributeError):
        Frozen.__from_create__("000001.SZ", 100, SIDE.BUY, None, POSITION_EFFECT.OPEN)


# ---- creation and fills against the plain Python of the model ----

FIELDS = ["_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity",
          "_order_book_id", "_side", "_position_effect", "_message", "_filled_quantity",
          "_status", "_frozen_price", "_type", "_avg_price", "_transaction_cost"]


class Plain(Order):
    pass


class OwnInit(Order):
    def __init__(self):
        super().__init__()
        self.extra = "set by the subclass"


class NoSuper(Order):
    def __init__(self):
        self._mark = "no None fields"


class OwnNew(Order):
    made = []

    def __new__(cls):
        cls.made.append(cls)
        return super().__new__(cls)


class CountingMeta(type):
    calls = []

    def __call__(cls, *args):
        CountingMeta.calls.append(cls)
        return super().__call__(*args)


Counted = CountingMeta("Counted", (Order,), {})


@pytest.mark.parametrize("cls, fields", [
    (Order, FIELDS),
    (Plain, FIELDS),
    (OwnInit, FIELDS + ["extra"]),
    (NoSuper, ["_mark", "_order_id", "_calendar_dt", "_trading_dt", "_quantity",
               "_order_book_id", "_side", "_position_effect", "_message", "_filled_quantity",
               "_status", "_frozen_price", "_type", "_avg_price", "_transaction_cost"]),
    (OwnNew, FIELDS),
    (Counted, FIELDS),
])
def test_created_fields_in_their_order(engine_env, cls, fields):
    # Each field is stored once with its value, in the order of __init__, unless the class
    # brings its own __init__, __new__ or metaclass call: those still run.
    OwnNew.made.clear()
    del CountingMeta.calls[:]
    o = cls.__from_create__("000001.SZ", 200, SIDE.SELL, LimitOrder(9), POSITION_EFFECT.CLOSE)
    assert type(o) is cls and list(vars(o)) == fields
    expected = dict(_secondary_order_id=None, _calendar_dt=engine_env.calendar_dt,
                    _trading_dt=engine_env.trading_dt, _quantity=200, _order_book_id="000001.SZ",
                    _side=SIDE.SELL, _position_effect=POSITION_EFFECT.CLOSE, _message="",
                    _filled_quantity=0, _status=ORDER_STATUS.PENDING_NEW, _frozen_price=9.0,
                    _type=ORDER_TYPE.LIMIT, _avg_price=0, _transaction_cost=0)
    got = {k: v for k, v in vars(o).items() if k in expected}
    assert got == {k: v for k, v in expected.items() if k in fields}
    assert type(o._order_id) is int
    assert OwnNew.made == ([OwnNew] if cls is OwnNew else [])
    assert CountingMeta.calls == ([Counted] if cls is Counted else [])


def test_a_replaced_init_runs(engine_env, monkeypatch):
    monkeypatch.setattr(Order, "__init__", lambda self: setattr(self, "_first", 1))
    o = make()
    assert list(vars(o))[:2] == ["_first", "_order_id"] and "_secondary_order_id" not in vars(o)


@pytest.mark.parametrize("cls, method, create, read", [
    (Order, "order_id_gen", lambda cls: cls.__from_create__("000001.SZ", 1, SIDE.BUY, None, None),
     "order_id"),
    (Trade, "trade_id_gen", lambda cls: cls.__from_create__(1, 10.0, 1, SIDE.BUY, None, "x"),
     "exec_id"),
])
@pytest.mark.parametrize("where", ["subclass", "class"])
def test_creation_draws_the_id_from_the_class_method_in_use(engine_env, monkeypatch, cls, method,
                                                            create, read, where):
    drawn = classmethod(lambda c: ("drawn by", c.__name__))
    made = type("Plain", (cls,), {})
    if where == "subclass":
        made = type("OwnIds", (cls,), {method: drawn})
    else:
        monkeypatch.setattr(cls, method, drawn)
    assert getattr(create(made), read) == ("drawn by", made.__name__)


@pytest.mark.parametrize("cls, method, create", [
    (Order, "order_id_gen", lambda cls: cls.__from_create__("000001.SZ", 1, SIDE.BUY, None, None)),
    (Trade, "trade_id_gen", lambda cls: cls.__from_create__(1, 10.0, 1, SIDE.BUY, None, "x")),
])
def test_creation_asks_a_class_attribute_hook_for_the_id_method(engine_env, cls, method, create):
    asked = []

    def __getattribute__(self, name):
        asked.append(name)
        return object.__getattribute__(self, name)

    create(type("Hooked", (cls,), {"__getattribute__": __getattribute__}))
    assert method in asked


def test_enumeration_members_follow_the_module_globals(engine_env, monkeypatch):
    import corvane.mod.stock.order as order_module
    from zmquant.const import CustomEnum

    make().fill(fill(T1, 200, 10.0))  # the engine's members are in use first
    other = CustomEnum("ORDER_STATUS", [(m, m) for m in ["PENDING_NEW", "FILLED"]])
    monkeypatch.setattr(order_module, "ORDER_STATUS", other)
    o = make()
    o.fill(fill(T1, 200, 10.0))
    assert o.status is other.FILLED and make().status is other.PENDING_NEW
    # A stand-in that is no enumeration is read afresh at every use.
    stand_in = types.SimpleNamespace(PENDING_NEW="new", FILLED="filled")
    monkeypatch.setattr(order_module, "ORDER_STATUS", stand_in)
    assert make().status == "new"
    stand_in.PENDING_NEW = "changed"
    assert make().status == "changed"
    monkeypatch.undo()
    assert make().status is ORDER_STATUS.PENDING_NEW


def part_fill(fields, trade):
    """The fill as the model's plain Python does it, on a dict of the order's fields."""
    q = trade.last_quantity
    assert fields["_filled_quantity"] + q <= fields["_quantity"]
    n = fields["_filled_quantity"] + q
    avg = fields["_avg_price"]
    if n != 0:
        avg = (avg * fields["_filled_quantity"] + trade.last_price * q) / n
    return dict(avg=avg, cost=fields["_transaction_cost"] + (trade.commission + trade.tax),
                filled=n, done=bool(fields["_quantity"] - n == 0))


BIG = 2 ** 70


@pytest.mark.parametrize("quantity, filled, avg, q, price, commission, tax", [
    (200, 0, 0, 200, 10.0, 5, 0),
    (200, 100, 10.0, 50, 11, 5, 1.5),
    (BIG, 0, 0, BIG - 1, 3, 5, 0),                       # ints beyond 64 bits
    (2 ** 53 + 1, 0, 0, 2 ** 53 + 1, 0.5, 0.0, 0.0),     # beyond a double's exact ints
    (2 ** 53 + 1, 2 ** 53, 1.0, 1, 3.0, 1, 1),
    (10.5, 0.25, 2.0, 10.25, 7.125, 0.1, 0.2),           # float quantities
    (300, 100, np.float64(9.5), 200, np.float64(10.25), np.float64(5), 1),
    (300, np.int64(100), 9.5, 100, 10, np.float32(0.5), 0),
    (200, 0, 0, True, 10.0, False, 0),
    (200, 100, 10, 100, 10, -5, 2),
    (200, 0, 0, 200, float("nan"), float("inf"), 0),
])
def test_fill_numbers_as_plain_python_gives_them(engine_env, quantity, filled, avg, q, price,
                                                 commission, tax):
    o = make(quantity=quantity)
    o._filled_quantity, o._avg_price = filled, avg
    trade = fill(T1, q, price, commission=commission, tax=tax)
    expected = part_fill(dict(vars(o)), trade)
    o.fill(trade)
    got = dict(avg=o.avg_price, cost=o.transaction_cost, filled=o.filled_quantity,
               done=o.status is ORDER_STATUS.FILLED)
    assert {k: type(v) for k, v in got.items()} == {k: type(v) for k, v in expected.items()}
    assert repr(got) == repr(expected)
    assert repr(o.unfilled_quantity) == repr(quantity - expected["filled"])


@pytest.mark.parametrize("quantity, filled, q", [
    (2 ** 53, 2 ** 53 - 1, 1.0),      # 2**53 + 0.0 is 2**53: just fills
    (2 ** 53 + 1, 2 ** 53, 1.0),      # the float sum rounds to 2**53 + 0, below the quantity
    (2 ** 63 - 1, 2 ** 63 - 1, 1),    # the int sum overflows 64 bits: an overfill
    (BIG, BIG, 1),
])
def test_overfill_check_compares_as_python_does(engine_env, quantity, filled, q):
    o = make(quantity=quantity)
    o._filled_quantity = filled
    trade = fill(T1, q, 1.0)
    if filled + q <= quantity:
        o.fill(trade)
        assert o.filled_quantity == filled + q
    else:
        with pytest.raises(AssertionError):
            o.fill(trade)


@pytest.mark.parametrize("cls, name, field", [
    (Order, "quantity", "_quantity"), (Order, "order_type", "_side"),
    (Trade, "last_price", "_price"), (Trade, "exec_id", "_trade_id"),
])
def test_field_properties_read_as_properties(engine_env, cls, name, field):
    obj = make() if cls is Order else Trade.__from_create__(1, 9.5, 10, SIDE.BUY, None, "x")
    prop = vars(cls)[name]
    assert isinstance(prop, property) and getattr(cls, name) is prop
    assert getattr(obj, name) is vars(obj)[field] and prop.fget(obj) is vars(obj)[field]
    assert prop.__doc__ is None and prop.fset is None and prop.fdel is None
    assert prop.fget.__qualname__ == "%s.%s" % (cls.__name__, name)
    with pytest.raises(AttributeError) as err:
        setattr(obj, name, 1)
    assert str(err.value) == "property '%s' of '%s' object has no setter" % (name, cls.__name__)
    with pytest.raises(AttributeError) as err:
        delattr(obj, name)
    assert str(err.value) == "property '%s' of '%s' object has no deleter" % (name, cls.__name__)
    # A field set on the instance is what the property reads; a missing one is reported.
    obj.__dict__[field] = "changed"
    assert getattr(obj, name) == "changed"
    del obj.__dict__[field]
    with pytest.raises(AttributeError, match=field):
        getattr(obj, name)
    # Copies answer through their own getter; subclasses may override the property.
    copied = prop.getter(lambda self: "from the getter")
    assert isinstance(copied, property) and copied.__get__(obj) == "from the getter"
    sub = type("Sub", (cls,), {name: property(lambda self: "overridden")})
    assert getattr(sub.__new__(sub), name) == "overridden"
