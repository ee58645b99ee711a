"""The futures account (stand-in for the platform's sibling module)."""
from zmquant.const import DEFAULT_ACCOUNT_TYPE
from zmquant.model.base_account import BaseAccount


class FutureAccount(BaseAccount):
    """A position's `apply_trade` answers the change of cash (margin and realised profit);
    the account takes the fees. Holding profit is folded into cash at each day start, before
    the positions roll onto the settle price."""

    account_type = DEFAULT_ACCOUNT_TYPE.FUTURE.name

    def _sum(name):
        return property(lambda self: sum(getattr(p, name) for p in self._positions.values()))

    # The account's figures are the sums of its positions'.
    margin = _sum("margin")
    holding_pnl = _sum("holding_pnl")
    realized_pnl = _sum("realized_pnl")
    daily_pnl = _sum("daily_pnl")
    del _sum

    @property
    def total_value(self):
        return self._total_cash + self.margin + self.holding_pnl

    def _before_trading(self, event):
        for order_book_id, position in list(self._positions.items()):
            self._total_cash += position.holding_pnl
            position.init_position_state()
            position.end_settlement()
            if not position.quantity:
                del self._positions[order_book_id]

    def _on_settlement(self, event):
        for position in list(self._positions.values()):
            position.apply_settlement()
