"""Reference tables by symbol and date over the column store (stand-in): numeric tables are
2-D float64 carrays, text tables ctables; the first column is the date in nanoseconds."""
import os

import numpy as np

from corvane.mod.zelmo.data._store_files import ContainerCache, data_root


class ExtraBcolzStore(object):
    """The constructor touches no disk."""

    def __init__(self, name):
        self._name = name
        self._fields = None
        self._cache = ContainerCache(lambda: os.path.join(data_root(), name), self._convert)

    @property
    def fields(self):
        if self._fields is None:
            from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

            self._fields = list(ZmBcolz.name_config[self._name]["fields"])
        return self._fields

    def _convert(self, raw):
        names = self.fields
        if raw is None:
            return {f: np.empty(0) for f in names}
        if raw.dtype.names:
            return {f: raw[f] for f in names}
        rows = np.asarray(raw, dtype=np.float64).reshape(-1, len(names))
        return {f: rows[:, i] for i, f in enumerate(names)}

    def _select(self, order_book_id, fields, keep=None):
        table = self._cache.get(order_book_id)
        names = self.fields if fields is None else list(fields)
        return {f: (table[f] if keep is None else table[f][keep]).copy() for f in names}

    def get_bar(self, order_book_id, dt):
        table = self._cache.get(order_book_id)
        hit = np.flatnonzero(table["date"] == dt)
        if not len(hit):
            return None
        return {f: table[f][hit[0]].item() for f in self.fields}

    def get_bars(self, order_book_id, fields=None):
        return self._select(order_book_id, fields)

    def history_bars(self, order_book_id, fields, length, end_date):
        dates = self._cache.get(order_book_id)["date"]
        hi = int(np.searchsorted(dates, end_date, "right"))
        return self._select(order_book_id, fields, slice(max(hi - int(length), 0), hi))

    def date_range_bars(self, order_book_id, fields, start_date, end_date):
        dates = self._cache.get(order_book_id)["date"]
        lo = int(np.searchsorted(dates, start_date, "left"))
        hi = int(np.searchsorted(dates, end_date, "right"))
        return self._select(order_book_id, fields, slice(lo, hi))

    def clear(self):
        self._cache.clear()
