"""The option account (stand-in for the platform's sibling module)."""
import contextlib
import datetime

from zmquant.const import DEFAULT_ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from zmquant.events import EVENT
from zmquant.model.base_account import BaseAccount


class OptionAccount(BaseAccount):
    """Options bought are paid for: the premium leaves cash and the holding is worth its
    market value. Options written bring in their premium, which the account keeps as margin;
    the written contracts count against the value at their market price. So the total value
    is cash + margin (of the written contracts) + market value (bought minus written).

    Each day the account drives its holdings through the day's phases: the settle flag is
    cleared and the pre-before-trading flag set at PRE_BEFORE_TRADING, the before-trading
    flag spans BEFORE_TRADING, the open price is taken at each bar, and at SETTLEMENT the
    holding records its averages, takes the settle price, starts settling and rolls its lots.
    The writers' margin follows the settle price; a contract expiring that day is paid out
    at its settle price. Flat and expired holdings are dropped."""

    account_type = DEFAULT_ACCOUNT_TYPE.OPTION.name

    def register_event(self):
        super(OptionAccount, self).register_event()
        bus = self._env.event_bus
        bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._pre_before_trading)
        bus.add_listener(EVENT.POST_BEFORE_TRADING, self._post_before_trading)
        bus.add_listener(EVENT.PRE_BAR, self._pre_bar)

    def _each(self, *hooks):
        for position in list(self._positions.values()):
            for hook in hooks:
                getattr(position, hook)()

    def _pre_before_trading(self, event):
        self._each("end_settlement", "start_pre_before_trading")

    def _before_trading(self, event):
        self._each("end_pre_before_trading", "start_before_trading")

    def _post_before_trading(self, event):
        self._each("end_before_trading")

    def _pre_bar(self, event):
        self._each("update_last_price")

    @contextlib.contextmanager
    def _on_the_day(self):
        # Daily bars are stored under their day, not under the close's time: the holdings
        # ask for the day's settle price with the calendar time at the day's midnight.
        env = self._env
        now = env.calendar_dt
        if now is None:
            yield
            return
        env.calendar_dt = datetime.datetime.combine(now.date(), datetime.time())
        try:
            yield
        finally:
            env.calendar_dt = now

    def _on_settlement(self, event):
        with self._on_the_day():
            self._settle()

    def set_state(self, state):
        super(OptionAccount, self).set_state(state)
        # The settle price is not part of a holding's state: one saved while settled takes
        # it again.
        with self._on_the_day():
            for order_book_id, saved in state["positions"].items():
                if saved["is_settled"]:
                    self._positions[order_book_id].update_settle_price()

    def _settle(self):
        for order_book_id, position in list(self._positions.items()):
            position.record_holding_price()
            position.update_settle_price()
            position.start_settlement()
            written = position.sell_margin
            position.apply_settlement()
            # The writers' margin is marked to the settle price out of cash.
            self._total_cash -= position.sell_margin - written
            if position.is_expired():
                # Paid out at the settle price: the buyer gets the contracts' value, the
                # writer's margin pays for them.
                self._total_cash += position.market_value + position.sell_margin
                del self._positions[order_book_id]
            elif not position.buy_quantity and not position.sell_quantity:
                del self._positions[order_book_id]

    def _book_trade(self, trade, delta):
        """A buy pays the premium and a sell receives it; the premium of a written contract
        moves into margin (`delta`, the holding's change of margin) and back out when it is
        bought back."""
        position = self._positions[trade.order_book_id]
        value = trade.last_price * trade.last_quantity * position.contract_multiplier
        selling = trade.side == SIDE.SELL
        cash = value if selling else -value
        if selling == (trade.position_effect == POSITION_EFFECT.OPEN):
            cash += delta
        self._total_cash += cash - trade.transaction_cost

    @property
    def margin(self):
        """The premium of the written contracts, held by the account."""
        return sum(p.sell_margin for p in self._positions.values())

    @property
    def total_value(self):
        return self._total_cash + self.margin + self.market_value
