"""The engine's data proxy (stand-in): the few operations the research functions call, over
one data source."""
import pandas as pd


def _day(value):
    return pd.Timestamp(value).normalize()


class DataProxy(object):
    def __init__(self, data_source):
        self._data_source = data_source
        self._dividends = getattr(data_source, "_dividends", None)

    def instruments(self, order_book_id):
        """The instrument of one id, or None for an id the instrument table does not hold."""
        return self._data_source.instrument_dict.get(order_book_id)

    def get_ticks(self, order_book_id, start_dt, end_dt, fields):
        instrument = self._data_source.instrument_dict[order_book_id]
        return self._data_source.get_ticks(instrument, start_dt, end_dt, fields)

    def _calendar(self):
        return pd.DatetimeIndex(self._data_source.get_trading_calendar())

    def previous_execution_day(self, dt):
        """The last trading day strictly before the calendar day of `dt`."""
        return self._data_source.get_pre_trade_date(pd.Timestamp(dt))

    def ensure_execution_day(self, dt, direction=-1):
        """`dt`'s day when it is a trading day, else the nearest one before (direction -1) or
        after it."""
        day = _day(dt)
        days = self._calendar()
        if day in days:
            return day
        if direction < 0:
            before = days[days < day]
            return before[-1] if len(before) else day
        after = days[days > day]
        return after[0] if len(after) else day

    def get_future_contracts(self, underlying_symbol, date):
        """The contracts of a variety listed on `date`, nearest maturity first."""
        day = _day(date)
        found = []
        for ins in self._data_source.get_all_instruments():
            if getattr(ins, "futures_variety_code", None) != underlying_symbol:
                continue
            listed = getattr(ins, "listed_date", None)
            de_listed = getattr(ins, "de_listed_date", None)
            if listed and pd.Timestamp(listed) > day:
                continue
            if de_listed and pd.Timestamp(de_listed) < day:
                continue
            found.append((str(getattr(ins, "maturity_date", de_listed) or ""), ins.order_book_id))
        found.sort(key=lambda pair: pair[0])
        return [order_book_id for _, order_book_id in found]

    def get_futures_info(self, symbol, date):
        return self._data_source.get_futures_info(symbol, date)
