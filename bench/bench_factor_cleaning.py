"""Factor cleaning of a stacked factor frame, one cross-section per date: `factor_clean` per date
against the same steps written with pandas group-by transforms over the dates.

    .venv/bin/python bench/bench_factor_cleaning.py [--dates 250 --codes 5000 --factors 50]

Both contenders get the same frame; their results are checked equal before timing.
"""
import argparse
import time

import numpy as np
import pandas as pd

from corvane.mod.zelmo.utils.factor_cleaning import factor_clean

STEPS = {
    "median_extremum-standardize": ("median_extremum", "standardize"),
    "four_point-range_normalization": ("four_point", "range_normalization"),
    "triple_deviation-percentage_score": ("triple_deviation", "percentage_score"),
}


def pandas_step(step, df):
    g = df.groupby(level=0)
    if step == "median_extremum":
        med = g.transform("median")
        mad = (df - med).abs().groupby(level=0).transform("median")
        return df.clip(med - 5.2 * mad, med + 5.2 * mad)
    if step == "triple_deviation":
        mean, std = g.transform("mean"), g.transform("std")
        return df.clip(mean - 3 * std, mean + 3 * std)
    if step == "four_point":
        q1 = g.transform(lambda s: s.quantile(0.25))
        q3 = g.transform(lambda s: s.quantile(0.75))
        med = g.transform("median")
        return df.clip(q1 - 1.5 * (med - q1), q3 + 1.5 * (q3 - med))
    if step == "standardize":
        return (df - g.transform("mean")) / g.transform("std")
    if step == "range_normalization":
        lo = g.transform("min")
        return (df - lo) / (g.transform("max") - lo)
    if step == "percentage_score":
        return g.rank(method="average", pct=True)
    raise ValueError(step)


def with_pandas(df, steps):
    for step in steps:
        df = pandas_step(step, df)
    return df


def with_corvane(df, clean_ty):
    # the frame is sorted by date: each cross-section is a slice of rows
    dates = df.index.get_level_values(0)
    edges = np.flatnonzero(np.r_[True, dates[1:] != dates[:-1], True])
    return pd.concat([factor_clean(df.iloc[a:b], clean_ty) for a, b in zip(edges[:-1], edges[1:])])


def best(fn, *args, rounds=3):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dates", type=int, default=250)
    p.add_argument("--codes", type=int, default=5000)
    p.add_argument("--factors", type=int, default=50)
    a = p.parse_args()
    rng = np.random.default_rng(1)
    index = pd.MultiIndex.from_product(
        [pd.bdate_range("2023-01-02", periods=a.dates), ["%06d" % i for i in range(a.codes)]])
    data = rng.standard_t(3, size=(len(index), a.factors))
    data[rng.random(data.shape) < 0.02] = np.nan
    df = pd.DataFrame(data, index=index, columns=["f%d" % i for i in range(a.factors)])
    print("%d dates x %d codes x %d factors" % (a.dates, a.codes, a.factors))
    print("| steps | corvane s | pandas s | speed-up |")
    print("|---|---|---|---|")
    for clean_ty, steps in STEPS.items():
        ours, theirs = with_corvane(df, clean_ty), with_pandas(df, steps)
        pd.testing.assert_frame_equal(ours, theirs, rtol=1e-9)
        t_ours = best(with_corvane, df, clean_ty)
        t_theirs = best(with_pandas, df, steps, rounds=1 if a.dates > 50 else 3)
        print("| %s | %.2f | %.2f | %.1fx |" % (clean_ty, t_ours, t_theirs, t_theirs / t_ours))


if __name__ == "__main__":
    main()
