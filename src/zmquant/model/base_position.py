"""Engine position base class and the per-account position container (stand-in)."""
from zmquant.environment import Environment


class BasePosition(object):
    """Base of the position models: keeps the order book id, the instrument record and the
    environment the position was made in."""

    NaN = float("nan")
    __abandon_properties__ = []

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._env = env = Environment.get_instance()
        get_instrument = getattr(env, "get_instrument", None)
        self._instrument = get_instrument(order_book_id) if get_instrument is not None else None
        # No known price until the engine hands one over.
        self._last_price = float("nan")

    @property
    def order_book_id(self):
        return self._order_book_id


class Positions(dict):
    """Positions of one account by order book id, made from one position model class.

    A subscript of an id the account does not hold answers a new, empty position that is not
    kept; `get_or_create` keeps it."""

    def __init__(self, position_cls):
        super(Positions, self).__init__()
        self._position_cls = position_cls

    @property
    def position_cls(self):
        return self._position_cls

    def __missing__(self, order_book_id):
        return self._position_cls(order_book_id)

    def get_or_create(self, order_book_id):
        if order_book_id not in self:
            self[order_book_id] = self._position_cls(order_book_id)
        return self[order_book_id]
