"""Engine account model base (stand-in): cash, a position container, fills, the day end and
the persisted state. The stock, futures and option account models derive from it."""
from zmquant.environment import Environment
from zmquant.events import EVENT


class BaseAccount(object):
    # The account key of the instruments this account trades ("STOCK", "FUTURE", "OPTION").
    account_type = None

    def __init__(self, total_cash, positions, backward_trade_set=None, dividend_receivable=None):
        self._positions = positions
        self._total_cash = total_cash
        self._frozen_cash = 0
        self._backward_trade_set = set() if backward_trade_set is None else backward_trade_set
        self._dividend_receivable = dividend_receivable
        self.orders = []

    @property
    def _env(self):
        return Environment.get_instance()

    # events

    def register_event(self):
        bus = self._env.event_bus
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.ORDER_PENDING_NEW, self._on_order_pending_new)
        bus.add_listener(EVENT.ORDER_CREATION_REJECT, self._on_order_creation_reject)
        bus.add_listener(EVENT.ORDER_CANCELLATION_PASS, self._on_order_cancel)
        bus.add_listener(EVENT.BEFORE_TRADING, self._before_trading)
        bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)

    def _is_mine(self, order_book_id):
        return self._env.get_account_type(order_book_id) == self.account_type

    def _on_trade(self, event):
        trade = event.trade
        if self._is_mine(trade.order_book_id):
            self.apply_trade(trade)

    def _order_hook(self, event, name):
        order = event.order
        if not self._is_mine(order.order_book_id):
            return
        position = self._positions.get_or_create(order.order_book_id)
        hook = getattr(position, name, None)
        if hook is not None:
            hook(order)

    def _on_order_pending_new(self, event):
        self._order_hook(event, "on_order_pending_new_")

    def _on_order_creation_reject(self, event):
        self._order_hook(event, "on_order_creation_reject_")

    def _on_order_cancel(self, event):
        self._order_hook(event, "on_order_cancel_")

    def _before_trading(self, event):
        pass

    def _on_settlement(self, event):
        for order_book_id, position in list(self._positions.items()):
            position.apply_settlement()
            if not position.quantity:
                del self._positions[order_book_id]

    # fills

    def apply_trade(self, trade):
        """Applies a fill once (ids in the backward trade set were applied already)."""
        exec_id = getattr(trade, "exec_id", None)
        if exec_id is not None:
            if exec_id in self._backward_trade_set:
                return
            self._backward_trade_set.add(exec_id)
        position = self._positions.get_or_create(trade.order_book_id)
        self._book_trade(trade, position.apply_trade(trade))

    def _book_trade(self, trade, delta):
        """Books the cash of a fill; `delta` is what the position's `apply_trade` returned."""
        self._total_cash += delta - trade.transaction_cost

    # orders

    def order(self, order_book_id, quantity, style, target=False):
        """Records the order request and returns it (the stand-in sends nothing)."""
        request = (order_book_id, quantity, style, target)
        self.orders.append(request)
        return request

    # values

    @property
    def type(self):
        return self.account_type

    @property
    def positions(self):
        return self._positions

    @property
    def frozen_cash(self):
        return self._frozen_cash

    @property
    def cash(self):
        return self._total_cash - self._frozen_cash

    @property
    def market_value(self):
        return sum(p.market_value for p in self._positions.values())

    @property
    def transaction_cost(self):
        return sum(p.transaction_cost for p in self._positions.values())

    @property
    def total_value(self):
        return self._total_cash + self.market_value

    # state

    def get_state(self):
        return {
            "positions": {k: p.get_state() for k, p in self._positions.items()},
            "frozen_cash": self._frozen_cash,
            "total_cash": self._total_cash,
            "backward_trade_set": sorted(self._backward_trade_set),
        }

    def set_state(self, state):
        self._frozen_cash = state["frozen_cash"]
        self._total_cash = state["total_cash"]
        self._backward_trade_set = set(state["backward_trade_set"])
        self._positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self._positions.get_or_create(order_book_id).set_state(position_state)
