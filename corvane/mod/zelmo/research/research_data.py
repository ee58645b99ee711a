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


def _daily(code, start_date, end_date, fields):
    frame = _PRICES.get(code)
    if frame is None and _PRICE_SOURCE is not None:
        frame = _PRICE_SOURCE(code)
    if frame is None:
        return pd.DataFrame(columns=fields or ["close"])
    frame = frame.loc[pd.Timestamp(start_date):pd.Timestamp(end_date)]
    return frame[fields] if fields else frame


def get_price(symbol, start_date=None, end_date=None, fields=None, fq=None, **kwargs):
    """The daily bars of one code over the period, empty when there are none."""
    return _daily(symbol, start_date, end_date, fields)


def get_price_stock(inst_id_list, start_date, end_date, fre_step="1d", fields=None, bar_count=0,
                    fq="pre"):
    """Stand-in for the stock research function until it lands: a dict code -> frame."""
    if isinstance(inst_id_list, str):
        inst_id_list = [inst_id_list]
    return {code: _daily(code, start_date, end_date, fields) for code in inst_id_list}
