"""Orders and trades of subclasses are created as the plain path through __init__ creates them:
the subclass's own id generator, its descriptors over fields and the attributes it stores see
what that path shows them."""
import pytest

from corvane.mod.stock.order import LimitOrder, Order
from corvane.mod.stock.trade import Trade
from zmquant.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from zmquant.environment import Environment


def order_by_init(cls, order_book_id, quantity, side, style, position_effect):
    """The creation written out: the class called, then each field stored in turn."""
    env = Environment.get_instance()
    order = cls()
    order._order_id = order.order_id_gen()
    order._calendar_dt = env.calendar_dt
    order._trading_dt = env.trading_dt
    order._quantity = quantity
    order._order_book_id = order_book_id
    order._side = side
    order._position_effect = position_effect
    order._message = ""
    order._filled_quantity = 0
    order._status = ORDER_STATUS.PENDING_NEW
    if isinstance(style, LimitOrder):
        order._frozen_price = style.get_limit_price()
        order._type = ORDER_TYPE.LIMIT
    else:
        order._frozen_price = 0.0
        order._type = ORDER_TYPE.MARKET
    order._avg_price = 0
    order._transaction_cost = 0
    return order


def trade_by_init(cls, order_id, price, amount, side, position_effect, order_book_id,
                  commission=0.0, tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0):
    env = Environment.get_instance()
    trade = cls()
    trade._calendar_dt = env.calendar_dt
    trade._trading_dt = env.trading_dt
    trade._price = price
    trade._amount = amount
    trade._order_id = order_id
    trade._commission = commission
    trade._tax = tax
    trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
    trade._close_today_amount = close_today_amount
    trade._side = side
    trade._position_effect = position_effect
    trade._order_book_id = order_book_id
    trade._frozen_price = frozen_price
    return trade


ORDER_ARGS = ("000001.SZ", 300, SIDE.SELL, LimitOrder(9.5), POSITION_EFFECT.CLOSE)
TRADE_ARGS = (17, 10.5, 300, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.SZ")

# Stores seen by the data descriptors below, per class.
SEEN = {}


def watched_field(field):
    """A data descriptor over `field` that records every value stored through it."""

    def get(self):
        return self.__dict__["watched" + field]

    def put(self, value):
        SEEN.setdefault(type(self).__name__, []).append((field, value))
        self.__dict__["watched" + field] = value

    return property(get, put)


def subclasses(base, gen, field):
    """Subclasses of `base` whose own parts the creation must honour."""

    def reads_field(self):
        return ("id", getattr(self, field))

    def stores(self):
        self.tag = "stored by the generator"
        return 41

    def stores_class(cls):
        return ("class", cls.__name__)

    return [
        type("Plain", (base,), {}),
        type("ReadsField", (base,), {gen: reads_field}),
        type("Stores", (base,), {gen: stores}),
        type("OwnClassGen", (base,), {gen: classmethod(stores_class)}),
        type("Descriptor", (base,), {field: watched_field(field),
                                     gen: classmethod(stores_class)}),
        type("ClassAttr", (base,), {field: "a class default", gen: classmethod(stores_class)}),
    ]


CASES = (
    [(cls, lambda c: c.__from_create__(*ORDER_ARGS), lambda c: order_by_init(c, *ORDER_ARGS),
      "_order_id") for cls in subclasses(Order, "order_id_gen", "_quantity")]
    + [(cls, lambda c: c.__from_create__(*TRADE_ARGS), lambda c: trade_by_init(c, *TRADE_ARGS),
        "_trade_id") for cls in subclasses(Trade, "trade_id_gen", "_side")]
)


@pytest.mark.parametrize("cls, create, by_init, id_field", CASES,
                         ids=["%s-%s" % (c.__mro__[1].__name__, c.__name__) for c, *_ in CASES])
def test_created_as_through_init(engine_env, cls, create, by_init, id_field):
    SEEN.clear()
    expected = by_init(cls)
    seen_by_init = SEEN.pop(cls.__name__, None)
    got = create(cls)
    assert type(got) is cls
    got_items, expected_items = list(vars(got).items()), list(vars(expected).items())
    if cls.__name__ == "Plain":
        # Drawn from the class-wide sequence: the next id, an int all the same.
        got_items = [(k, type(v) if k == id_field else v) for k, v in got_items]
        expected_items = [(k, type(v) if k == id_field else v) for k, v in expected_items]
    assert got_items == expected_items
    assert SEEN.pop(cls.__name__, None) == seen_by_init


@pytest.mark.parametrize("base, gen, field, final, create", [
    (Order, "order_id_gen", "_message", "", lambda c: c.__from_create__(*ORDER_ARGS)),
    (Trade, "trade_id_gen", "_tax", 0.0, lambda c: c.__from_create__(*TRADE_ARGS)),
])
def test_changes_to_a_class_after_use_are_honoured(engine_env, base, gen, field, final, create):
    middle = type("Middle", (base,), {})
    leaf = type("Leaf", (middle,), {})
    for _ in range(3):
        create(leaf)
    SEEN.clear()
    # The class changes after it has been used ...
    setattr(leaf, field, watched_field(field))
    create(leaf)
    assert SEEN.pop("Leaf") == [(field, None), (field, final)]
    delattr(leaf, field)
    # ... and so does one of its bases.
    setattr(middle, gen, lambda self: setattr(self, "tag", 1) or 5)
    made = create(leaf)
    assert list(vars(made))[-1] == "tag" and vars(made)["_" + gen.split("_")[0] + "_id"] == 5
    delattr(middle, gen)
    made = create(leaf)
    assert list(vars(made)) == list(vars(base()))
