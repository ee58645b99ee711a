"""Per-call cost of the divider lookups against numpy.searchsorted called from Python.

Run by hand from the repository root after scripts/dev-build:

    .venv/bin/python bench/calendar_lookup_bench.py [--calls N] [--repeat R]

Every contender answers the same 10^6 questions over the same 250,000-key calendar; the
answers are checked against each other before anything is timed. Times include the Python
loop that makes the calls, as a caller's would.
"""
import argparse
import bisect
import time

import numpy as np

from corvane.mod.zelmo.data import _calendar_lookup as lookup
from corvane.mod.zelmo.data import _calendar_search as search

KEYS = 250_000
START = 1_600_000_000_000_000_000  # nanoseconds, as the data source passes timestamps
MINUTE = 60_000_000_000


class Rows(np.ndarray):
    """Read through indexing: the module's bisection at the Python level."""


def calendar():
    rng = np.random.default_rng(7)
    steps = rng.choice([MINUTE, MINUTE, MINUTE, 2 * MINUTE, 0], size=KEYS)  # gaps and repeats
    ints = START + np.cumsum(steps)
    floats = ints.astype(np.float64)
    rows = np.empty((KEYS, 6))
    rows[:, 0] = floats
    rows[:, 1:] = rng.random((KEYS, 5))
    return ints, floats, rows


def questions(ints, calls):
    """Random times over the calendar (a share of them exact hits, as bar lookups have), and
    the same times in ascending order, as a back-test walks forward through its bars."""
    rng = np.random.default_rng(11)
    lo, hi = int(ints[0]) - 10 * MINUTE, int(ints[-1]) + 10 * MINUTE
    values = rng.integers(lo, hi, size=calls)
    hits = rng.random(calls) < 0.3
    values[hits] = rng.choice(ints, size=int(hits.sum()))
    # Fresh int objects in each list, so that neither order reads them scattered in memory.
    return {"random": [int(v) for v in values], "ascending": [int(v) for v in np.sort(values)]}


# ---- the numpy answers, written as a caller would without the lookups ----------------------

def np_get(a, v, searchsorted=np.searchsorted):
    return searchsorted(a, v, side="right") - 1


def np_ensure(a, v, offset, match_plus, searchsorted=np.searchsorted):
    i = searchsorted(a, v, side="right") - 1
    if len(a) == 0:
        return 0
    if a[max(i, 0)] == v:
        return max(i + match_plus, 0)
    return max(i + (offset if offset >= 0 else offset + 1), 0)


# ---- the standard library's bisection on a list of the keys (the key converted to the
# list's type), the other thing a caller would reach for ------------------------------------

def list_get(keys, v, bisect_right=bisect.bisect_right):
    return bisect_right(keys, v) - 1


def list_ensure(keys, v, offset, match_plus, bisect_right=bisect.bisect_right):
    v = float(v)
    i = bisect_right(keys, v) - 1
    if not keys:
        return 0
    if keys[max(i, 0)] == v:
        return max(i + match_plus, 0)
    return max(i + (offset if offset >= 0 else offset + 1), 0)


def py_ensure_rows(a, x, offset, match_plus):
    """The row bisection in Python: what the 2-D path would cost without a native path."""
    lo, hi = 0, len(a)
    while lo < hi:
        mid = (lo + hi) // 2
        if x < a[mid, 0]:
            hi = mid
        else:
            lo = mid + 1
    i = lo - 1
    try:
        target = a[max(i, 0), 0]
    except IndexError:
        return 0
    if x == target:
        return max(i + match_plus, 0)
    return max(i + (offset if offset >= 0 else offset + 1), 0)


def timed(fn, values, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(values)
        best = min(best, time.perf_counter() - t0)
    return best / len(values) * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    ints, floats, rows = calendar()
    column = rows[:, 0]  # the key column as numpy sees it: a strided view
    sub_rows = rows.view(Rows)
    int_list, float_list = ints.tolist(), floats.tolist()
    orders = questions(ints, args.calls)

    get_idx, ensure_fdx = lookup.get_divider_idx, lookup.ensure_divider_fdx
    s_ensure = search.ensure_divider_fdx
    contenders = {
        "get_divider_idx": lambda vs: [get_idx(ints, v) for v in vs],
        "numpy get (int64)": lambda vs: [np_get(ints, v) for v in vs],
        "bisect_right on a list (int)": lambda vs: [list_get(int_list, v) for v in vs],
        "bisect_right on a list (float)": lambda vs: [
            list_ensure(float_list, v, 1, 1) for v in vs
        ],
        "ensure_divider_fdx 1-D": lambda vs: [ensure_fdx(floats, v, 1, 1) for v in vs],
        "numpy ensure 1-D": lambda vs: [np_ensure(floats, v, 1, 1) for v in vs],
        "search.ensure_divider_fdx 2-D": lambda vs: [s_ensure(rows, v, 1, 1) for v in vs],
        "numpy ensure 2-D column": lambda vs: [np_ensure(column, v, 1, 1) for v in vs],
        "Python bisection 2-D": lambda vs: [py_ensure_rows(rows, v, 1, 1) for v in vs],
        "search.ensure_divider_fdx 2-D subclass": lambda vs: [
            s_ensure(sub_rows, v, 1, 1) for v in vs
        ],
    }
    pairs = [
        ("get_divider_idx", "numpy get (int64)"),
        ("get_divider_idx", "bisect_right on a list (int)"),
        ("ensure_divider_fdx 1-D", "numpy ensure 1-D"),
        ("ensure_divider_fdx 1-D", "bisect_right on a list (float)"),
        ("search.ensure_divider_fdx 2-D", "numpy ensure 2-D column"),
        ("search.ensure_divider_fdx 2-D", "bisect_right on a list (float)"),
        ("search.ensure_divider_fdx 2-D", "Python bisection 2-D"),
        ("search.ensure_divider_fdx 2-D", "search.ensure_divider_fdx 2-D subclass"),
    ]

    sample = orders["random"][:20_000]
    answers = {name: fn(sample) for name, fn in contenders.items()}
    for fast, slow in pairs:
        assert answers[fast] == answers[slow], (fast, slow)

    print(
        "calendar of %d keys, %d calls per contender, best of %d"
        % (KEYS, args.calls, args.repeat)
    )
    for order, values in orders.items():
        print("%s questions" % order)
        cost = {}
        for name, fn in contenders.items():
            cost[name] = timed(fn, values, args.repeat)
            print("  %-40s %8.1f ns/call" % (name, cost[name]))
        for fast, slow in pairs:
            print("  %-32s %5.2fx faster than %s" % (fast, cost[slow] / cost[fast], slow))


if __name__ == "__main__":
    main()
