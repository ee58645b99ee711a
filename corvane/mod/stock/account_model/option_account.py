"""The option account (stand-in for the platform's sibling module)."""
from zmquant.const import DEFAULT_ACCOUNT_TYPE
from zmquant.model.base_account import BaseAccount


class OptionAccount(BaseAccount):
    """A position's `apply_trade` answers the change of margin (the premium of an opening fill,
    the margin freed by a close); the account takes the fees."""

    account_type = DEFAULT_ACCOUNT_TYPE.OPTION.name

    @property
    def margin(self):
        return sum(p.margin for p in self._positions.values())

    @property
    def total_value(self):
        return self._total_cash + self.margin + self.market_value
