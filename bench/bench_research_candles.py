"""Calendar and N-minute candles: `day_step_process` of the research module (native spans and
aggregation) against the same rule written with pandas group-by, in the same run.

    .venv/bin/python bench/bench_research_candles.py [--contracts 100 --days 2500 \
        --minute-contracts 10 --minute-days 242]

Week, month and year candles: daily bars of every contract over the intervals that
`get_wek_interval` / `get_mon_interval` / `get_yea_interval` give (newest first), as
`get_candle_stick_future` asks for them. N-minute candles: a year of one-minute bars, each
N-minute slot that holds bars as one interval through the same function. The platform's
`get_price` and `get_trade_days` are stand-ins answering from memory, so only the candle work
is timed (both contenders ask `get_trade_days` once per interval). Results are checked equal
(pandas' assert_frame_equal) before timing.
"""
import argparse
import os
import sys
import tempfile
import time

os.environ["HOME"] = tempfile.mkdtemp(prefix="corvane-bench-")  # the data source's directory

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import corvane.mod.stock.research_data as rd  # noqa: E402

FIELDS = ["open", "high", "low", "close", "volume", "turnover", "settle", "open_interest"]
FIRST, LAST = {"open"}, {"close", "settle", "open_interest"}


def bars(times, seed):
    rng = np.random.default_rng(seed)
    n = len(times)
    close = 3000 + rng.normal(0, 10, n).cumsum()
    frame = pd.DataFrame({
        "open": close + rng.normal(0, 2, n), "high": close + 5, "low": close - 5, "close": close,
        "volume": rng.integers(1, 10 ** 6, n), "turnover": rng.random(n) * 1e9,
        "settle": close + 0.5, "open_interest": rng.random(n) * 1e5}, index=times)
    frame.loc[rng.random(n) < 0.02, ["open", "close", "turnover"]] = np.nan
    return frame


def pandas_candles(frame, intervals, trade_days, bar_count):
    """The rule with pandas: bars to their interval, group-by first / last row (missing values
    kept), sums, highs and lows, labelled by the last bar; the newest candles up to the count."""
    oldest_first = intervals[::-1]
    kept = [len(trade_days(a, b)) > 0 for a, b, *_ in oldest_first]
    lo = pd.to_datetime([i[0] for i in oldest_first]).asi8
    hi = pd.to_datetime([i[1] for i in oldest_first]).asi8
    t = frame.index.asi8
    pos = np.searchsorted(lo, t, "right") - 1
    ok = (pos >= 0) & (t <= hi[np.maximum(pos, 0)]) & np.asarray(kept)[np.maximum(pos, 0)]
    part = frame[ok]
    g = part.groupby(pos[ok], sort=True)
    last = g.nth(-1)
    first = g.nth(0)
    out = pd.DataFrame(index=pd.DatetimeIndex(last.index, freq=None))
    for name in dict.fromkeys(FIELDS):
        if name in FIRST:
            out[name] = first[name].to_numpy()
        elif name in LAST:
            out[name] = last[name].to_numpy()
        elif name in ("volume", "turnover"):
            out[name] = g[name].sum().to_numpy()
        else:
            out[name] = getattr(g[name], "max" if name == "high" else "min")().to_numpy()
    n = len(out)
    keep = n if n < 2 else min(n, max(bar_count, 2))
    return out.iloc[n - keep:]


def timed(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def compare(name, data, intervals, bar_count, trade_days, rounds):
    codes = list(data)
    rd.get_price = lambda *a, **k: data
    rd.get_trade_days = trade_days
    native = lambda: rd.day_step_process("d", intervals, codes, FIELDS, False, "pre", bar_count,
                                         False)
    model = lambda: {c: pandas_candles(data[c], intervals, trade_days, bar_count) for c in codes}
    a, b = native(), model()
    for c in codes:
        pd.testing.assert_frame_equal(a[c], b[c])
    t_native, _ = timed(native, rounds)
    t_pandas, _ = timed(model, rounds)
    rows = sum(len(a[c]) for c in codes)
    print("| %s | %d | %d | %.1f | %.1f | %.1fx |" % (name, len(intervals), rows, t_native * 1e3,
                                                     t_pandas * 1e3, t_pandas / t_native))


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--contracts", type=int, default=100)
    p.add_argument("--days", type=int, default=2500)
    p.add_argument("--minute-contracts", type=int, default=10)
    p.add_argument("--minute-days", type=int, default=242)
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args(argv)

    days = pd.bdate_range(end="2020-12-31", periods=a.days)
    calendar = days.asi8

    def trade_days(start, end):
        return calendar[np.searchsorted(calendar, pd.Timestamp(start).value):
                        np.searchsorted(calendar, pd.Timestamp(end).value, "right")]

    daily = {"C%03d" % i: bars(days, i) for i in range(a.contracts)}
    print("| candles | intervals | rows | research_data ms | pandas ms | speed-up |")
    print("|---|---|---|---|---|---|")
    for unit, count in (("week", a.days // 5), ("month", a.days // 21), ("year", a.days // 250)):
        builder = {"week": rd.get_wek_interval, "month": rd.get_mon_interval,
                   "year": rd.get_yea_interval}[unit]
        intervals = builder("20201231", count)[::-1]
        compare("%s, %d x %d daily" % (unit, a.contracts, a.days), daily, intervals, count,
                trade_days, a.rounds)

    sessions = np.r_[np.arange(9 * 60 + 31, 11 * 60 + 31), np.arange(13 * 60 + 1, 15 * 60 + 1)]
    mdays = days[-a.minute_days:]
    times = pd.DatetimeIndex((mdays.asi8[:, None] + sessions[None, :] * 60 * 10 ** 9).ravel())
    minutes = {"M%02d" % i: bars(times, 1000 + i) for i in range(a.minute_contracts)}
    always = lambda start, end: (1,)
    for step in (5, 15, 60):
        slots = np.unique(times.floor("%dmin" % step))
        intervals = [(s.strftime("%Y-%m-%d %H:%M:%S"),
                      (s + pd.Timedelta(minutes=step) - pd.Timedelta(seconds=1)).strftime(
                          "%Y-%m-%d %H:%M:%S")) for s in pd.DatetimeIndex(slots)][::-1]
        compare("%dm, %d x %d one-minute" % (step, a.minute_contracts, len(times)), minutes,
                intervals, len(intervals), always, a.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
