"""The platform research module (stand-in): a trading calendar that callers can set."""
import pandas as pd

_TRADE_DAYS = pd.bdate_range("2005-01-04", "2030-12-31")


def set_all_trade_days(days):
    """Replaces the trading calendar (any iterable of date-like values)."""
    global _TRADE_DAYS
    _TRADE_DAYS = pd.DatetimeIndex(pd.to_datetime(list(days))).normalize().sort_values()


def get_all_trade_days():
    return _TRADE_DAYS


def get_trade_days(end_date=None, count=None):
    days = _TRADE_DAYS
    if end_date is not None:
        days = days[days <= pd.Timestamp(end_date)]
    if count is not None:
        days = days[-count:]
    return days
