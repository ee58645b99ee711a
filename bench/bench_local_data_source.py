"""The local data source against a pandas frame of the same bars already in memory.

    .venv/bin/python bench/bench_local_data_source.py [--stocks 300] [--rounds 5]

Builds the sample data set (300 stocks x 5 years of daily bars, 20 days of minute bars for 50
of them) in a temporary data directory, then times, on the same random queries:
(a) one bar at an instant: `get_bar` and `get_offset_bars` against `df.loc[t]`;
(b) a 20-bar window: `history_bars` against `df.loc[start:end]` and `df.iloc[i-19:i+1]`.
Answers are checked equal before any timing. Best of the rounds, microseconds per call.
"""
import argparse
import os
import sys
import tempfile
import time

HOME = tempfile.mkdtemp(prefix="corvane-bench-")
os.environ["HOME"] = HOME
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != os.path.dirname(here)]

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402


def best(fn, queries, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for q in queries:
            fn(*q)
        times.append(time.perf_counter() - t0)
    return min(times) / len(queries) * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stocks", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--queries", type=int, default=20000)
    a = ap.parse_args()

    from corvane.mod.zelmo.data.sample_data import build_sample_data

    t0 = time.perf_counter()
    s = build_sample_data(start="2016-01-04", end="2020-12-31", n_stocks=a.stocks,
                          minute_days=20, minute_stocks=50, tick_days=1, tick_stocks=1)
    print("sample data: %d stocks, %s .. %s, built in %.1f s" % (
        len(s["stocks"]), s["first_day"], s["last_day"], time.perf_counter() - t0))

    from corvane.mod.stock.data.local_data_source import LocalDataSource
    from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz
    import bcolz

    ds = LocalDataSource()
    fields = list(ZmBcolz.name_config["daily"]["fields"])
    mfields = list(ZmBcolz.name_config["minute"]["fields"])

    def frame(dataset, sym, names):
        rows = bcolz.open(os.path.join(s["data_path"], dataset, sym), "r")[:]
        return pd.DataFrame(rows[:, 1:], columns=names[1:],
                            index=pd.to_datetime(rows[:, 0].astype(np.int64)))

    daily = {sym: frame("daily", sym, fields) for sym in s["stocks"]}
    minute = {sym: frame("minute", sym, mfields) for sym in s["minute"] if sym in daily}
    rng = np.random.default_rng(1)
    ins = ds.instrument_dict

    def picks(frames, n, lo=0):
        syms = list(frames)
        out = []
        for _ in range(n):
            sym = syms[rng.integers(len(syms))]
            idx = frames[sym].index
            i = int(rng.integers(lo, len(idx)))
            out.append((sym, i, idx[i]))
        return out

    dq = picks(daily, a.queries, 19)
    mq = picks(minute, a.queries)

    # Answers first.
    for sym, i, t in dq[:500]:
        bar = ds.get_bar(ins[sym], t, "1d")
        row = daily[sym].loc[t]
        assert [bar[f] for f in fields[1:]] == row.tolist()
        assert ds.get_offset_bars(sym, t.value, "1d") == bar
        h = ds.history_bars(ins[sym], 20, "1d", ["open", "close", "volume"], t)
        win = daily[sym].loc[daily[sym].index[i - 19]:t, ["open", "close", "volume"]]
        assert (h["index"] == win.index.values).all()
        for f in ("open", "close", "volume"):
            assert (h["data"][f] == win[f].values).all()
    for sym, i, t in mq[:500]:
        bar = ds.get_bar(ins[sym], t, "1m")
        assert [bar[f] for f in mfields[1:]] == minute[sym].loc[t].tolist()

    rows = []

    def duel(name, ours, theirs, queries):
        o = best(ours, queries, a.rounds)
        p = best(theirs, queries, a.rounds)
        rows.append((name, o, p, p / o))

    cols = ["open", "close", "volume"]
    duel("(a) get_bar 1d vs df.loc[t]",
         lambda sym, i, t: ds.get_bar(ins[sym], t, "1d"),
         lambda sym, i, t: daily[sym].loc[t], dq)
    dqn = [(sym, i, t.value) for sym, i, t in dq]
    duel("(a) get_offset_bars 1d vs df.loc[t]",
         lambda sym, i, v: ds.get_offset_bars(sym, v, "1d"),
         lambda sym, i, v: daily[sym].loc[pd.Timestamp(v)], dqn)
    duel("(a) get_bar 1m vs df.loc[t]",
         lambda sym, i, t: ds.get_bar(ins[sym], t, "1m"),
         lambda sym, i, t: minute[sym].loc[t], mq)
    starts = {(sym, i): daily[sym].index[i - 19] for sym, i, t in dq}
    duel("(b) history_bars 20 vs df.loc[start:end]",
         lambda sym, i, t: ds.history_bars(ins[sym], 20, "1d", cols, t),
         lambda sym, i, t: daily[sym].loc[starts[sym, i]:t, cols], dq)
    narrow = {sym: f[cols] for sym, f in daily.items()}
    duel("(b) history_bars 20 vs df3.loc[start:end], a frame of the 3 fields",
         lambda sym, i, t: ds.history_bars(ins[sym], 20, "1d", cols, t),
         lambda sym, i, t: narrow[sym].loc[starts[sym, i]:t], dq)
    duel("(b) history_bars 20 vs df3.iloc[i-19:i+1], a frame of the 3 fields",
         lambda sym, i, t: ds.history_bars(ins[sym], 20, "1d", cols, t),
         lambda sym, i, t: narrow[sym].iloc[i - 19:i + 1], dq)
    duel("(b) history_bars 20 vs df.iloc[i-19:i+1]",
         lambda sym, i, t: ds.history_bars(ins[sym], 20, "1d", cols, t),
         lambda sym, i, t: daily[sym].iloc[i - 19:i + 1][cols], dq)

    print("| operation | data source us | pandas us | pandas / data source |")
    print("|---|---|---|---|")
    for name, o, p, r in rows:
        print("| %s | %.2f | %.2f | %.1fx |" % (name, o, p, r))


if __name__ == "__main__":
    main()
