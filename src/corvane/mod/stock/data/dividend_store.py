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


def _day(value):
    if isinstance(value, (int, np.integer)):
        return pd.Timestamp(int(value)).normalize().value
    return pd.Timestamp(value).normalize().value


def _ts(ns):
    return pd.Timestamp(int(ns)) if ns else None


class DividendStore(object):
    """The constructor touches no disk."""

    def __init__(self):
        self._cache = ContainerCache(lambda: os.path.join(data_root(), DATASET), self._convert)

    @staticmethod
    def _convert(raw):
        if raw is None:
            return np.empty((0, len(FIELDS)))
        return np.asarray(raw, dtype=np.float64).reshape(-1, len(FIELDS))

    def events(self, order_book_id):
        return self._cache.get(order_book_id)

    def _row(self, order_book_id, dt, field):
        rows = self.events(order_book_id)
        hit = rows[(rows[:, 0] == _day(dt)) & (rows[:, _COL[field]] != 0)]
        return hit[0] if len(hit) else None

    def get_dividends_with_ex_date(self, order_book_id, dt):
        r = self._row(order_book_id, dt, "amount")
        return None if r is None else self._dividend(order_book_id, r)

    def get_dividend_by_book_date(self, order_book_id, dt):
        rows = self.events(order_book_id)
        hit = rows[(rows[:, 1] == _day(dt)) & (rows[:, _COL["amount"]] != 0)]
        return self._dividend(order_book_id, hit[0]) if len(hit) else None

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
