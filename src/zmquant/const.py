"""Engine enumerations (stand-in)."""
from enum import Enum


class CustomEnum(str, Enum):
    """Members are valued by their names and are text: a member equals, and hashes like,
    the member of the same name of any other CustomEnum enumeration."""

    def __repr__(self):
        return "%s.%s" % (type(self).__name__, self.name)

    __str__ = __repr__


def _enum(name, members):
    return CustomEnum(name, [(m, m) for m in members], module=__name__)


SIDE = _enum("SIDE", ["BUY", "SELL"])
POSITION_EFFECT = _enum("POSITION_EFFECT", ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"])
ORDER_STATUS = _enum("ORDER_STATUS", ["PENDING_NEW", "ACTIVE", "FILLED", "PENDING_CANCEL",
                                      "CANCELLED", "REJECTED"])
ORDER_TYPE = _enum("ORDER_TYPE", ["MARKET", "LIMIT"])
DEFAULT_ACCOUNT_TYPE = _enum("DEFAULT_ACCOUNT_TYPE", ["STOCK", "FUTURE", "OPTION", "BENCHMARK"])
HEDGE_TYPE = _enum("HEDGE_TYPE", ["SPECULATION", "ARBITRAGE", "HEDGE"])
COMMISSION_TYPE = _enum("COMMISSION_TYPE", ["BY_MONEY", "BY_VOLUME"])
RUN_TYPE = _enum("RUN_TYPE", ["BACKTEST", "PAPER_TRADING", "LIVE_TRADING"])
EXECUTION_PHASE = _enum("EXECUTION_PHASE", ["GLOBAL", "ON_INIT", "BEFORE_TRADING", "OPEN_AUCTION",
                                            "ON_BAR", "ON_TICK", "AFTER_TRADING", "FINALIZED",
                                            "SCHEDULED"])
BAR_STATUS = _enum("BAR_STATUS", ["LIMIT_UP", "LIMIT_DOWN", "NORMAL", "ERROR"])
EXIT_CODE = _enum("EXIT_CODE", ["EXIT_SUCCESS", "EXIT_USER_ERROR", "EXIT_INTERNAL_ERROR"])


class DAYS_CNT(object):
    DAYS_A_YEAR = 365
    TRADING_DAYS_A_YEAR = 252
