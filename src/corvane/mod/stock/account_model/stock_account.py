"""The stock account (stand-in for the platform's sibling module)."""
from zmquant.const import DEFAULT_ACCOUNT_TYPE, SIDE
from zmquant.model.base_account import BaseAccount


class StockAccount(BaseAccount):
    """Stock positions pay the fill's value in cash; the position books no cash itself."""

    account_type = DEFAULT_ACCOUNT_TYPE.STOCK.name

    def _book_trade(self, trade, delta):
        value = trade.last_price * trade.last_quantity
        if trade.side == SIDE.BUY:
            self._total_cash -= value + trade.transaction_cost
        else:
            self._total_cash += value - trade.transaction_cost

    @property
    def dividend_receivable(self):
        return self._dividend_receivable or 0

    def receive_dividend(self, order_book_id, dividend_per_share):
        """Books a cash dividend: the position's prices drop, the cash is receivable."""
        position = self._positions[order_book_id]
        self._dividend_receivable = self.dividend_receivable + position.quantity * dividend_per_share
        position.dividend_(dividend_per_share)

    def _before_trading(self, event):
        # Dividends announced earlier are paid at the next day start.
        self._total_cash += self.dividend_receivable
        self._dividend_receivable = None

    @property
    def total_value(self):
        return self._total_cash + self.market_value + self.dividend_receivable

    def get_state(self):
        state = super(StockAccount, self).get_state()
        state["dividend_receivable"] = self._dividend_receivable
        return state

    def set_state(self, state):
        super(StockAccount, self).set_state(state)
        self._dividend_receivable = state.get("dividend_receivable")
