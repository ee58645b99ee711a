"""History windows over one bar store (stand-in): the last bars up to a time or the bars
of a range, optionally merged `step` bars at a time, without suspended days, and adjusted
with the stored adjustment factors."""
import numpy as np
import pandas as pd

_NAT = pd.NaT.value
_PRICES = frozenset(["open", "high", "low", "close", "avg_price", "prev_close", "high_limit",
                     "low_limit", "settle", "prev_settle"])
_SUMS = frozenset(["volume", "turnover", "volume_num", "deal_cnt"])


def _ns(value):
    if value is None:
        return None
    if isinstance(value, (int, np.integer)):
        value = int(value)
        return None if value == _NAT else value
    ts = pd.Timestamp(value)
    return None if ts is pd.NaT else ts.value


class HistoryLoader(object):
    def __init__(self, store, dividends):
        self._store = store
        self._dividends = dividends

    def history(self, order_book_id, end, bar_count, step, fields, skip, adjust_type,
                start=None, fq_date=None, include_now=False):
        """{"index": bar times (datetime64[ns]), "data": a structured array of `fields` (a
        plain array for one field given as text)}. The plain window of listed fields is a
        read-only view of the store's columns."""
        store = self._store
        names = store.fields
        b = store.bars(order_book_id)
        times, rows = b.times, b.rows
        end_ns, start_ns = _ns(end), _ns(start)
        if end_ns is None:
            hi = len(times)
        else:
            hit = b.where.get(end_ns)
            hi = hit + 1 if hit is not None else int(times.searchsorted(end_ns, "right"))
        lo = 0 if start_ns is None else int(times.searchsorted(start_ns, "left"))
        if not skip and adjust_type not in ("pre", "post") and step == 1:
            # The common requests: plain columns of the last bars.
            if type(fields) is list and "trade_date" not in fields:
                if bar_count:
                    lo = max(lo, hi - int(bar_count))
                return {"index": b.stamps[lo:hi], "data": b.select(fields, names)[lo:hi]}
            if type(fields) is str and fields != "trade_date" and fields in names:
                if bar_count:
                    lo = max(lo, hi - int(bar_count))
                # Copies, as the general path hands out: callers may write into them.
                return {"index": b.stamps[lo:hi].copy(),
                        "data": rows[lo:hi, names.index(fields)].copy()}
        times, rows = times[lo:hi], rows[lo:hi]
        if skip and "is_paused" in names:
            keep = rows[:, names.index("is_paused")] != 1
            times, rows = times[keep], rows[keep]
        if bar_count:
            take = int(bar_count) * max(int(step), 1)
            times, rows = times[len(times) - min(take, len(times)):], rows[len(rows) - min(
                take, len(rows)):]
        single = isinstance(fields, str)
        wanted = names[1:] if fields is None else ([fields] if single else list(fields))
        cols = {f: rows[:, names.index(f)].copy() for f in wanted if f != "trade_date"}
        if adjust_type in ("pre", "post") and "factor" in names:
            factor = rows[:, names.index("factor")]
            if adjust_type == "pre":
                ref = self._reference_factor(order_book_id, names, fq_date)
                scale = factor / ref if ref else factor
            else:
                scale = factor
            for f, v in cols.items():
                if f in _PRICES:
                    cols[f] = v * scale
        if int(step) > 1 and len(times):
            times, cols = self._merge(times, cols, int(step))
        if "trade_date" in wanted:
            cols["trade_date"] = times.astype(np.float64)
        index = times.astype("datetime64[ns]")
        if single:
            return {"index": index, "data": cols[fields]}
        data = np.empty(len(times), dtype=[(f, "f8") for f in wanted])
        for f in wanted:
            data[f] = cols[f]
        return {"index": index, "data": data}

    def _reference_factor(self, order_book_id, names, fq_date):
        b = self._store.bars(order_book_id)
        if not len(b.times):
            return None
        i = len(b.times) - 1
        ref = _ns(fq_date)
        if ref is not None:
            i = max(int(np.searchsorted(b.times, ref, "right")) - 1, 0)
        return float(b.rows[i, names.index("factor")])

    @staticmethod
    def _merge(times, cols, step):
        # Groups of `step` bars ending at the last bar; each takes the last bar's time.
        n = len(times)
        starts = np.arange(n % step, n, step)
        if n % step:
            starts = np.concatenate([[0], starts])
        ends = np.append(starts[1:], n) - 1
        merged = {}
        for f, v in cols.items():
            if f == "open":
                merged[f] = v[starts]
            elif f == "high":
                merged[f] = np.maximum.reduceat(v, starts)
            elif f == "low":
                merged[f] = np.minimum.reduceat(v, starts)
            elif f in _SUMS:
                merged[f] = np.add.reduceat(v, starts)
            else:
                merged[f] = v[ends]
        return times[ends], merged
