"""Bar and tick stores over the column store (stand-in). One container per symbol under the
data path's dataset directory: a 2-D float64 carray, one row per bar, column 0 the bar time
in nanoseconds (midnight for daily bars)."""
import os

import numpy as np
import pandas as pd

from corvane.mod.zelmo.data._store_files import ContainerCache, data_root


def dataset_fields(dataset):
    from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

    return list(ZmBcolz.name_config[dataset]["fields"])


class _Bars(object):
    """One symbol's bars: times (int64), rows (2-D float64) and the row of each time."""

    __slots__ = ("times", "rows", "where", "records", "stamps", "columns")

    def __init__(self, raw, width):
        if raw is None:
            raw = np.empty((0, width))
        rows = np.ascontiguousarray(np.asarray(raw, dtype=np.float64).reshape(-1, width))
        rows.flags.writeable = False
        self.rows = rows
        self.times = rows[:, 0].astype(np.int64)
        self.times.flags.writeable = False
        self.where = {t: i for i, t in enumerate(self.times.tolist())}
        self.records = [None] * len(rows)
        self.stamps = self.times.view("datetime64[ns]")
        self.columns = {}  # field tuple -> those columns as one structured array

    def select(self, fields, names):
        key = tuple(fields)
        sel = self.columns.get(key)
        if sel is None:
            sel = np.empty(len(self.rows), dtype=[(f, "f8") for f in fields])
            for f in fields:
                sel[f] = self.rows[:, names.index(f)]
            sel.flags.writeable = False
            self.columns[key] = sel
        return sel


def _ns(value):
    if value is None:
        return None
    if isinstance(value, (int, np.integer)):
        return int(value)
    ts = pd.Timestamp(value)
    return None if ts is pd.NaT else ts.value


class StockBarBcolzStore(object):
    """Bars of one dataset. The constructor touches no disk."""

    def __init__(self, dataset, instruments=None):
        self._dataset = dataset
        self._instruments = instruments
        self.fields = dataset_fields(dataset)
        self._cache = ContainerCache(lambda: os.path.join(data_root(), dataset), self._convert)
        self._bars = self._cache.get

    @property
    def dataset(self):
        return self._dataset

    def _convert(self, raw):
        return _Bars(raw, len(self.fields))

    def bars(self, order_book_id):
        return self._bars(order_book_id)

    def get_bar(self, order_book_id, dt):
        """The bar at exactly `dt` (nanoseconds) as a dict of field to value, or None."""
        b = self._bars(order_book_id)
        i = b.where.get(dt if type(dt) is int else _ns(dt))
        if i is None:
            return None
        rec = b.records[i]
        if rec is None:
            rec = b.records[i] = dict(zip(self.fields, b.rows[i].tolist()))
        return rec.copy()

    def get_bars(self, order_book_id, dt=None, fields=None):
        """Every bar of the symbol (rows ascending; read-only). With `fields`: those columns
        only, the bar times ("trade_date") as int64 nanoseconds, a 1-D array for one field."""
        b = self._cache.get(order_book_id)
        if fields is None:
            return b.rows
        if isinstance(fields, str):
            fields = [fields]
        if len(fields) == 1:
            i = self.fields.index(fields[0])
            return b.times if i == 0 else b.rows[:, i]
        return b.rows[:, [self.fields.index(f) for f in fields]]

    def clear(self):
        self._cache.clear()


class StockTickBcolzStore(StockBarBcolzStore):
    """Ticks of one dataset, handed out as frames whose `trade_date` is datetime64[ns]."""

    def get_ticks(self, order_book_id, start_dt=None, end_dt=None, fields=None, bar_count=None):
        b = self._cache.get(order_book_id)
        lo = 0 if start_dt is None else int(np.searchsorted(b.times, _ns(start_dt), "left"))
        hi = len(b.times) if end_dt is None else int(
            np.searchsorted(b.times, _ns(end_dt), "right"))
        if start_dt is None and bar_count:
            lo = max(hi - int(bar_count), 0)
        names = self.fields
        if fields is not None:
            wanted = [fields] if isinstance(fields, str) else list(fields)
            if "trade_date" not in wanted:
                wanted = ["trade_date"] + wanted
            cols = [names.index(f) for f in wanted]
        else:
            wanted, cols = names, list(range(len(names)))
        rows = b.rows[lo:hi]
        frame = pd.DataFrame({f: rows[:, c] for f, c in zip(wanted, cols)}, columns=wanted)
        frame["trade_date"] = pd.to_datetime(b.times[lo:hi], unit="ns")
        return frame
