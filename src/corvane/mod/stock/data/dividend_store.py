"""Dividends, bonus shares, splits and other ex-rights events (stand-in). One 2-D float64
carray per symbol in the directory "dividends" of the data path, one row per ex date, the
columns of FIELDS (dates as nanoseconds of midnight; 0 where an event part is absent)."""
import collections
import os

import numpy as np
import pandas as pd

from corvane.mod.zelmo.data._store_files import ContainerCache, data_root

DATASET = "dividends"
FIELDS = ["ex_date", "book_date", "payable_date", "amount", "dividend_ratio", "split_ratio",
          "allotment_price", "allotment_num", "consideration_cash", "consideration_num",
          "share_split_num"]
# The nine values of an ex-rights record, in order.
EX_RIGHTS = FIELDS[:1] + FIELDS[3:]

Dividend = collections.namedtuple(
    "Dividend", "order_book_id book_closure_date ex_dividend_date payable_date "
    "dividend_cash_before_tax amount round_lot")
Split = collections.namedtuple("Split", "order_book_id ex_date split_ratio")
StockDividend = collections.namedtuple("StockDividend", "order_book_id ex_date dividend_ratio")

_COL = {f: i for i, f in enumerate(FIELDS)}
_NS_PER_DAY = 86400 * 10**9


def _day(value):
    if type(value) is pd.Timestamp and value.tzinfo is None:
        ns = value.value
        return ns - ns % _NS_PER_DAY
    if isinstance(value, (int, np.integer)):
        return pd.Timestamp(int(value)).normalize().value
    return pd.Timestamp(value).normalize().value


def _ts(ns):
    return pd.Timestamp(int(ns)) if ns else None


class DividendStore(object):
    """The constructor touches no disk."""

    def __init__(self):
        self._cache = ContainerCache(lambda: os.path.join(data_root(), DATASET), self._convert)
        # Per symbol: the rows last indexed and, per (date column, value column), the first
        # row of each date whose value is not 0; made again when the container is re-read.
        self._index = {}

    @staticmethod
    def _convert(raw):
        if raw is None:
            return np.empty((0, len(FIELDS)))
        return np.asarray(raw, dtype=np.float64).reshape(-1, len(FIELDS))

    def events(self, order_book_id):
        return self._cache.get(order_book_id)

    def _first(self, order_book_id, date_col, field_col, dt):
        """The first row whose column `date_col` equals the day of `dt` and whose column
        `field_col` is not 0, or None."""
        rows = self.events(order_book_id)
        if not len(rows):
            return None
        held = self._index.get(order_book_id)
        if held is None or held[0] is not rows:
            held = (rows, {})
            self._index[order_book_id] = held
        by_date = held[1].get((date_col, field_col))
        if by_date is None:
            by_date = {}
            dates = rows[:, date_col].tolist()
            for i in np.flatnonzero(rows[:, field_col] != 0).tolist():
                by_date.setdefault(dates[i], i)
            held[1][(date_col, field_col)] = by_date
        # Dates compare as float64, as the column holds them.
        i = by_date.get(float(_day(dt)))
        return None if i is None else rows[i]

    def _row(self, order_book_id, dt, field):
        return self._first(order_book_id, 0, _COL[field], dt)

    def get_dividends_with_ex_date(self, order_book_id, dt):
        r = self._row(order_book_id, dt, "amount")
        return None if r is None else self._dividend(order_book_id, r)

    def get_dividend_by_book_date(self, order_book_id, dt):
        r = self._first(order_book_id, 1, _COL["amount"], dt)
        return None if r is None else self._dividend(order_book_id, r)

    @staticmethod
    def _dividend(order_book_id, r):
        amount = float(r[_COL["amount"]])
        return Dividend(order_book_id, _ts(r[1]), _ts(r[0]), _ts(r[2]), amount, amount, 1)

    def get_splits_with_ex_date(self, order_book_id, dt):
        r = self._row(order_book_id, dt, "split_ratio")
        return None if r is None else Split(order_book_id, _ts(r[0]), float(r[_COL["split_ratio"]]))

    def get_stock_dividends_with_ex_date(self, order_book_id, dt):
        r = self._row(order_book_id, dt, "dividend_ratio")
        return None if r is None else StockDividend(
            order_book_id, _ts(r[0]), float(r[_COL["dividend_ratio"]]))

    def get_pre_with_symbol(self, order_book_id, start, end):
        """The nine-value ex-rights records whose ex date lies in [start, end]."""
        rows = self.events(order_book_id)
        sel = rows[(rows[:, 0] >= int(start)) & (rows[:, 0] <= int(end))]
        return [tuple(r) for r in sel[:, [_COL[f] for f in EX_RIGHTS]].tolist()]

    def clear(self):
        self._cache.clear()
        self._index.clear()
