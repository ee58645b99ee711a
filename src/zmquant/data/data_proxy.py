"""The engine's data proxy (stand-in): the one door through which the engine, the bar map and
the models read the data source: instruments by id, bars as bar objects, reference prices,
corporate actions and the trading calendar."""
import bisect
import datetime

import numpy as np
import pandas as pd


def _ts(dt):
    return dt if isinstance(dt, pd.Timestamp) else pd.Timestamp(dt)


class DataProxy(object):
    def __init__(self, data_source):
        self._data_source = data_source
        self._instruments = {i.order_book_id: _with_fees(i) for i in data_source.get_all_instruments()}
        self._calendar = pd.DatetimeIndex(data_source.get_trading_calendar())
        self._days = [d.date() for d in self._calendar]
        self._actions_day = None
        self._actions = None
        self._day_ts = None
        self._book_ex_date = None
        # The last bar time asked for as a timestamp, and as a day: a bar map and the
        # strategy ask for every instrument at one time.
        self._bar_ts = (None, None, None)
        self._bar_day = (None, None, None)

    def _stamp(self, dt):
        if isinstance(dt, pd.Timestamp):
            return dt
        last_type, last_dt, ts = self._bar_ts
        if type(dt) is not last_type or dt != last_dt:
            ts = pd.Timestamp(dt)
            self._bar_ts = (type(dt), dt, ts)
        return ts

    # instruments

    def instruments(self, sym_or_ids):
        """The instrument of an id, or a list for a list of ids; None for an unknown id."""
        if isinstance(sym_or_ids, str):
            return self._instruments.get(sym_or_ids)
        return [i for i in (self._instruments.get(s) for s in sym_or_ids) if i is not None]

    def all_instruments(self, types=None):
        return [i for i in self._instruments.values() if types is None or i.type in types]

    def get_dominant_future(self, underlying_symbol, dt):
        """The dominant contract of a futures variety on the trading day of `dt`, or None."""
        dt = _ts(dt)
        for instrument in self._instruments.values():
            if (getattr(instrument, "underlying_symbol", None) == underlying_symbol
                    and instrument.listed_date <= dt.normalize() <= instrument.de_listed_date):
                bar = self._data_source.get_bar(instrument, dt.normalize(), "1d")
                if bar is not None and bar.get("main_contract") == 1:
                    return instrument.order_book_id
        return None

    # bars

    def get_bar(self, order_book_id, dt, frequency="1d"):
        instrument = self._instruments.get(order_book_id)
        if instrument is None or dt is None:
            return None
        if frequency == "1d":
            # Daily bars are stored under their day.
            last_type, last_dt, day = self._bar_day
            if type(dt) is not last_type or dt != last_dt:
                day = self._stamp(dt).normalize()
                self._bar_day = (type(dt), dt, day)
            data = self._data_source.get_bar(instrument, day, frequency)
        else:
            data = self._data_source.get_bar(instrument, self._stamp(dt), frequency)
        if data is None:
            return None
        return _bar_object()(instrument, data, dt)

    def history_bars(self, order_book_id, bar_count, frequency, field, dt):
        """The last `bar_count` values of `field` up to `dt` (its bar included)."""
        instrument = self._instruments[order_book_id]
        bars = self._data_source.history_bars(instrument, bar_count, frequency, field,
                                              self._stamp(dt))
        if bars is None:
            return np.empty(0)
        return bars["data"]

    fast_history = history_bars

    def daily_closes(self, order_book_id, end_date):
        """The daily closes of an instrument up to `end_date`: a frame indexed by day with the
        column "close", or None for an unknown id."""
        instrument = self._instruments.get(order_book_id)
        if instrument is None:
            return None
        count = bisect.bisect_right(self._days, _date(end_date))
        bars = self._data_source.history_bars(instrument, max(count, 1), "1d", "close",
                                              pd.Timestamp(_date(end_date)))
        if bars is None or not len(bars["data"]):
            return None
        return pd.DataFrame({"close": bars["data"]}, index=pd.DatetimeIndex(bars["index"]))

    def get_prev_close(self, order_book_id, dt, frequency=None):
        price = self._data_source.get_pre_close_price(self._instruments[order_book_id], _ts(dt))
        return None if price != price else price

    def get_prev_settlement(self, order_book_id, dt):
        price = self._data_source.get_pre_settle_price(self._instruments[order_book_id], _ts(dt))
        return None if price != price else price

    def get_settle_price(self, order_book_id, dt):
        return self._data_source.get_settle_price(self._instruments[order_book_id], _ts(dt))

    def is_suspended(self, order_book_id, dt):
        bar = self._data_source.get_bar(self._instruments[order_book_id], _ts(dt).normalize(),
                                        "1d")
        return bar is None or bool(bar.get("is_paused")) or not bar.get("volume")

    # corporate actions

    def _of_day(self, kind, order_book_id, date, fetch):
        # Every holding asks for its dividend and split at each valuation of the day: the
        # answers of one day, and what every holding's question shares (the day as a
        # timestamp, the next trading day), are kept until another day is asked for.
        date = _date(date)
        if date != self._actions_day:
            self._actions_day = date
            self._actions = {"book": {}, "ex": {}, "split": {}}
            self._day_ts = pd.Timestamp(date)
            self._book_ex_date = False
        answers = self._actions[kind]
        try:
            return answers[order_book_id]
        except KeyError:
            answer = answers[order_book_id] = fetch(order_book_id, date)
            return answer

    def get_dividend_by_book_date(self, order_book_id, date):
        """The cash dividend whose ex date is the trading day after `date`, or None."""
        return self._of_day("book", order_book_id, date, self._dividend_by_book_date)

    def _dividend_by_book_date(self, order_book_id, date):
        if self._book_ex_date is False:
            ex_date = self.get_next_trading_date(date)
            self._book_ex_date = None if ex_date is None else pd.Timestamp(ex_date)
        if self._book_ex_date is None:
            return None
        return self._data_source.get_dividend(order_book_id, self._book_ex_date)

    def get_dividend_by_ex_date(self, order_book_id, date):
        return self._of_day("ex", order_book_id, date, lambda i, d: self._data_source.get_dividend(
            i, self._day_ts))

    def get_split_by_ex_date(self, order_book_id, date):
        return self._of_day("split", order_book_id, date, lambda i, d: self._data_source.get_split(
            i, self._day_ts))

    def public_fund_commission(self, order_book_id, is_buy):
        return 0.0015 if is_buy else 0.005

    # calendar

    def get_trading_dates(self, start_date, end_date):
        lo = bisect.bisect_left(self._days, _date(start_date))
        hi = bisect.bisect_right(self._days, _date(end_date))
        return self._days[lo:hi]

    def get_previous_trading_date(self, date, n=1):
        i = bisect.bisect_left(self._days, _date(date)) - n
        return self._days[i] if i >= 0 else None

    def get_next_trading_date(self, date, n=1):
        i = bisect.bisect_right(self._days, _date(date)) + n - 1
        return self._days[i] if i < len(self._days) else None

    def is_trading_date(self, date):
        d = _date(date)
        i = bisect.bisect_left(self._days, d)
        return i < len(self._days) and self._days[i] == d


def _bar_object():
    global _BAR_OBJECT
    if _BAR_OBJECT is None:
        from corvane.mod.stock.bar import BarObject

        _BAR_OBJECT = BarObject
    return _BAR_OBJECT


_BAR_OBJECT = None

_FEE_FIELDS = ("open_position_fee", "close_position_fee", "close_today_position_fee")


def _with_fees(instrument):
    """Futures records that carry one fee rate (`transaction_fee`) get it as their opening,
    closing and close-today fees, on a copy."""
    fee = getattr(instrument, "transaction_fee", None)
    if fee is None or all(hasattr(instrument, f) for f in _FEE_FIELDS):
        return instrument
    fields = dict(vars(instrument))
    for name in _FEE_FIELDS:
        fields.setdefault(name, fee)
    return type(instrument)(fields)


def _date(value):
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    return pd.Timestamp(value).date()
