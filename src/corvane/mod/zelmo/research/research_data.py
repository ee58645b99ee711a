"""The platform research module (stand-in): a trading calendar, daily closes and instrument
records that callers can set."""
import types

import pandas as pd

# The calendar set by `set_all_trade_days`; None: the local data source's.
_TRADE_DAYS = None
# Without a calendar store on disk: every weekday.
_WEEKDAYS = pd.bdate_range("2005-01-04", "2030-12-31")


def set_all_trade_days(days):
    """Replaces the trading calendar (any iterable of date-like values; None: the data
    source's again)."""
    global _TRADE_DAYS
    _TRADE_DAYS = None if days is None else (
        pd.DatetimeIndex(pd.to_datetime(list(days))).normalize().sort_values())


def get_all_trade_days():
    """The calendar set, else the trading calendar of the process's local data source (the
    platform's, as its data directory holds it), else weekdays when it holds none."""
    if _TRADE_DAYS is not None:
        return _TRADE_DAYS
    from corvane.mod.stock.data.local_data_source import LocalDataSource

    try:
        return LocalDataSource().get_trading_calendar()
    except FileNotFoundError:
        return _WEEKDAYS


def get_trade_days(start_date=None, end_date=None, count=None):
    """The trading days from `start_date` to `end_date` (inclusive), the last `count` of them."""
    days = get_all_trade_days()
    if start_date is not None:
        days = days[days >= pd.Timestamp(start_date)]
    if end_date is not None:
        days = days[days <= pd.Timestamp(end_date)]
    if count is not None:
        days = days[-count:]
    return days


# Daily closes by code, as the benchmark loaders read them: a frame per code indexed by day.
_PRICES = {}
# Answers the codes without a frame of their own while it is set: a function of the code
# giving the code's daily frame or None. A running engine sets it to its data source.
_PRICE_SOURCE = None


def set_price_source(source):
    """Sets the price source (None: none) and returns the one it replaces."""
    global _PRICE_SOURCE
    previous, _PRICE_SOURCE = _PRICE_SOURCE, source
    return previous


def set_prices(code, frame):
    """Sets the daily bars of `code` (a frame indexed by day with a "close" column)."""
    _PRICES[code] = frame


def _daily(code, start_date, end_date, fields, bar_count=0):
    frame = _PRICES.get(code)
    if frame is None and _PRICE_SOURCE is not None:
        frame = _PRICE_SOURCE(code)
    if frame is None:
        return pd.DataFrame(columns=fields or ["close"])
    start = None if start_date is None else pd.Timestamp(start_date)
    end = None if end_date is None else pd.Timestamp(end_date)
    frame = frame.loc[start:end]
    if bar_count:
        frame = frame.iloc[-bar_count:]
    return frame[fields] if fields else frame


def get_price(security, start_date=None, end_date=None, frequency="1d", fields=None,
              skip_paused=False, fq="pre", bar_count=0, is_panel=False):
    """The daily bars set for each code over the period (the last `bar_count` of them when
    given), empty when there are none: a frame for one code, a dict code -> frame for a
    list."""
    if isinstance(security, list):
        return {code: _daily(code, start_date, end_date, fields, bar_count) for code in security}
    return _daily(security, start_date, end_date, fields, bar_count)


# Instrument records by upper-case symbol, as the trading APIs look them up.
_SECURITIES = {}


def set_security_info(symbol, **fields):
    """Sets the instrument record of `symbol` (attributes such as `symbol_hq`, the trading
    gateway's instrument id); no fields removes it."""
    if fields:
        _SECURITIES[symbol] = types.SimpleNamespace(**fields)
    else:
        _SECURITIES.pop(symbol, None)


def get_security_info(symbol):
    """The instrument record of `symbol`, or None for an unknown one."""
    return _SECURITIES.get(symbol)
