import random

import numpy as np
import pytest

from corvane.mod.zelmo.data import _calendar_adapter as adapter
from corvane.mod.zelmo.data import _calendar_lookup, _calendar_search as search

CANNOT = "^Cannot go earlier in calendar!$"
KEYS = [10, 20, 20, 30]


class Rows(np.ndarray):
    """A subclass: the search reads it row by row through indexing, never natively."""


def table(keys, dtype=np.float64, columns=3):
    t = np.zeros((len(keys), columns), dtype=dtype)
    t[:, 0] = keys
    t[:, 1:] = np.arange(1, columns)
    return t


def keys_as(form):
    if form == "table":
        return table(KEYS)
    if form == "int table":
        return table(KEYS, np.int64)
    if form == "strided table":
        wide = np.zeros((8, 5), order="F")
        wide[::2, 2] = KEYS
        return wide[::2, 2:]  # a view: every other row, from the third column on
    if form == "row objects":
        return table(KEYS).view(Rows)
    return np.array(KEYS, dtype=np.float64)


TABLES = ["table", "int table", "strided table", "row objects"]


@pytest.fixture(params=TABLES + ["flat"])
def dividers(request):
    """The same keys as a float table, an int table, a view, a subclass and a 1-D array."""
    return keys_as(request.param)


@pytest.fixture(params=TABLES)
def rows(request):
    return keys_as(request.param)


@pytest.mark.parametrize(
    "lookup, args, expected",
    [
        ("get_divider_fdx", (5,), -1),
        ("get_divider_fdx", (20,), 2),
        ("get_divider_fdx", (35,), 3),
        ("next_divider_fdx", (20,), 3),
        ("next_divider_fdx", (35,), 4),
        ("previous_divider_fdx", (20,), 0),
        ("previous_divider_fdx", (25,), 2),
        ("ensure_divider_fdx", (20, 1, 1), 3),
        ("ensure_divider_fdx", (25, 1, 1), 3),
        ("ensure_divider_fdx", (5, 1, 1), 0),
        ("ensure_divider_fdx", (35, 1, 1), 4),
        ("ensure_divider_fdx", (25, 0, 0), 2),
        ("ensure_divider_fdx", (25, -1, 0), 2),
        ("ensure_divider_fdx", (25, -3, 0), 0),
        ("ensure_divider_fdx", (10, 5, -2), 0),
        ("ensure_divider_fdx", (20.0, 7, 0), 2),
        ("ensure_divider_fdx", (np.int64(20), 1, 1), 3),
        ("ensure_divider_fdx", (np.float64(25), 1, 1), 3),
    ],
)
def test_lookup_cases(dividers, lookup, args, expected):
    result = getattr(search, lookup)(dividers, *args)
    assert result == expected
    if dividers.ndim == 1 and lookup != "ensure_divider_fdx":
        assert isinstance(result, np.integer)  # numpy's index, as searchsorted gives it
    if dividers.ndim == 2:
        assert type(result) is int


@pytest.mark.parametrize("value", [5, 10])
def test_previous_divider_cannot_go_earlier(dividers, value):
    with pytest.raises(ValueError, match=CANNOT):
        search.previous_divider_fdx(dividers, value)


@pytest.mark.parametrize(
    "func, args, expected",
    [
        ("bisect_right", (20,), 3),
        ("bisect_left", (20,), 1),
        ("bisect_right", (25, 0, 2), 2),
        ("bisect_left", (5,), 0),
        ("bisect_right", (35,), 4),
        ("bisect_left", (35, 1), 4),
        ("bisect_right", (5, 3, 1), 3),
        ("bisect_left", (20, 2, None), 2),
    ],
)
def test_bisect_cases(rows, func, args, expected):
    result = getattr(search, func)(rows, *args)
    assert type(result) is int and result == expected


@pytest.mark.parametrize("func", ["bisect_right", "bisect_left"])
def test_bisect_refuses_negative_lo(func):
    for t in (table(KEYS), table(KEYS).view(Rows)):
        with pytest.raises(ValueError, match="^lo must be non-negative$"):
            getattr(search, func)(t, 20, -1)
        with pytest.raises(ValueError, match="^lo must be non-negative$"):
            getattr(search, func)(a=t, x=20, lo=-1, hi=2)


def test_bisect_past_the_last_row_reads_as_indexing_does():
    for t in (table(KEYS), table(KEYS).view(Rows)):
        with pytest.raises(IndexError):
            search.bisect_right(t, 40, 0, 5)
        assert search.bisect_right(t, 0, 0, 5) == 0  # never reaches the rows past the end


@pytest.mark.parametrize(
    "empty",
    [np.zeros(0), np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int64), np.zeros((3, 0))],
    ids=["flat", "table", "int table", "no columns"],
)
def test_empty(empty):
    assert search.ensure_divider_fdx(empty, 20, 1, 1) == 0
    if empty.shape[0] == 0:
        assert search.get_divider_fdx(empty, 20) == -1
        assert search.next_divider_fdx(empty, 20) == 0
        with pytest.raises(ValueError, match=CANNOT):
            search.previous_divider_fdx(empty, 20)


@pytest.mark.parametrize(
    "lookup, args",
    [
        ("get_divider_fdx", (20,)),
        ("next_divider_fdx", (20,)),
        ("previous_divider_fdx", (20,)),
        ("ensure_divider_fdx", (20, 1, 1)),
    ],
)
def test_sequences_are_refused(lookup, args):
    for seq in (KEYS, tuple(KEYS), [[k, 0] for k in KEYS]):
        with pytest.raises(AttributeError, match="ndim"):
            getattr(search, lookup)(seq, *args)


def test_errors_of_the_search_are_raised():
    with pytest.raises(TypeError):
        search.get_divider_fdx(table(KEYS), "20")
    with pytest.raises(TypeError):
        search.ensure_divider_fdx(table(KEYS), "20", 1, 1)
    with pytest.raises(TypeError):  # a missing argument, in the host's words
        search.ensure_divider_fdx(table(KEYS), 20, 1)
    with pytest.raises(TypeError, match="takes from 2 to 4 positional arguments but 5"):
        search.bisect_left(table(KEYS), 20, 0, 1, 2)


def test_one_dimensional_arrays_use_the_module_searchsorted(monkeypatch):
    calls = []

    def spy(a, v, side="left"):
        calls.append(side)
        return np.searchsorted(a, v, side=side)

    monkeypatch.setattr(search, "searchsorted", spy)
    flat = np.array(KEYS, dtype=np.float64)
    search.get_divider_fdx(flat, 20)
    search.previous_divider_fdx(flat, 20)
    search.ensure_divider_fdx(flat, 20, 1, 1)
    search.get_divider_fdx(table(KEYS), 20)  # tables are bisected, not searched
    assert calls == ["right", "left", "right"]


def test_one_dimensional_result_types():
    flat = np.array(KEYS, dtype=np.float64)
    assert isinstance(search.ensure_divider_fdx(flat, 25, 1, 1), np.integer)
    clamped = search.ensure_divider_fdx(flat, 5, -3, 0)  # max(i + step, 0) picks the 0
    assert type(clamped) is int and clamped == 0
    assert isinstance(search.ensure_divider_fdx(flat, 10, 0, 0), np.integer)  # i + 0 == 0 kept


def test_one_dimensional_arrays_of_any_comparable_type():
    days = np.array(["2021-01-04", "2021-01-05", "2021-01-07"], dtype="datetime64[D]")
    assert search.get_divider_fdx(days, np.datetime64("2021-01-06")) == 1
    assert search.ensure_divider_fdx(days, np.datetime64("2021-01-05"), 0, 1) == 2
    assert search.next_divider_fdx(np.array(["a", "c"], dtype=object), "b") == 1


def test_offsets_use_host_arithmetic():
    t = table(KEYS)
    assert search.ensure_divider_fdx(t, 25, 0.5, 0) == 2.5
    assert search.ensure_divider_fdx(t, 25, 2**70, 0) == 2 + 2**70
    assert search.ensure_divider_fdx(t, 20, 0, -(2**70)) == 0


def test_documentation():
    assert search.bisect_right.__doc__ is None
    doc = search.bisect_left.__doc__
    assert doc.startswith("Return the index where to insert item x in list a, assuming a is")
    assert "all e in a[:i] have e < x" in doc and "default len(a)" in doc


# ---- the native path of numeric tables gives the host's answers ---------------------------


def py_bisect(a, x, lo=0, hi=None, right=True):
    """The bisection done with indexing and the host's comparisons."""
    if hi is None:
        hi = len(a)
    while lo < hi:
        mid = (lo + hi) // 2
        if (x < a[mid, 0]) if right else not (a[mid, 0] < x):
            hi = mid
        else:
            lo = mid + 1
    return lo


def py_ensure(a, x, offset, match_plus):
    try:
        i = py_bisect(a, x) - 1
        target = a[max(i, 0), 0]
    except IndexError:
        return 0
    if x == target:
        return max(i + match_plus, 0)
    return max(i + (offset if offset >= 0 else offset + 1), 0)


def random_tables(rng):
    big = 1_600_000_000_000_000_000  # nanosecond timestamps, beyond a double's 53 bits
    for n in (0, 1, 2, 5, 64):
        ints = sorted(
            rng.choice([big + rng.randrange(-8, 8), rng.randrange(-50, 50)]) for _ in range(n)
        )
        yield table(ints, np.int64)
        floats = sorted(rng.choice([float(big) + rng.choice([0, 256, 512]), rng.uniform(-50, 50)])
                        for _ in range(n))
        t = table(floats)
        if n and rng.random() < 0.5:
            t[rng.randrange(n), 0] = np.nan  # NaN breaks the order; the host's `<` still decides
        yield t


def values(rng):
    big = 1_600_000_000_000_000_000
    for _ in range(12):
        i = rng.choice([big + rng.randrange(-600, 600), rng.randrange(-60, 60), 2**53 + 1])
        yield i
        yield float(i)
        yield np.int64(i)
        yield np.float64(i)
    yield np.nan
    yield 2**64  # beyond int64: not native
    yield True
    yield np.int32(3)


@np.errstate(invalid="ignore")
def test_native_tables_match_host_comparisons():
    rng = random.Random(20210104)
    for t in random_tables(rng):
        for x in values(rng):
            for right, func in ((True, search.bisect_right), (False, search.bisect_left)):
                assert func(t, x) == py_bisect(t, x, right=right), (t[:, 0], x)
                hi = max(len(t) - 1, 0)
                assert func(t, x, 1, hi) == py_bisect(t, x, 1, hi, right)
            assert search.get_divider_fdx(t, x) == py_bisect(t, x) - 1
            assert search.next_divider_fdx(t, x) == py_bisect(t, x)
            for offset, match_plus in ((0, 0), (1, 1), (-2, 3), (-1, -1)):
                assert search.ensure_divider_fdx(t, x, offset, match_plus) == py_ensure(
                    t, x, offset, match_plus
                ), (t[:, 0], x, offset, match_plus)


def test_same_indices_as_the_typed_lookups():
    flat = np.array([10.0, 20.0, 20.0, 30.0])
    for v in range(0, 40, 5):
        for name in ("get_divider_fdx", "next_divider_fdx"):
            assert getattr(search, name)(flat, v) == getattr(_calendar_lookup, name)(flat, v)
        assert search.ensure_divider_fdx(flat, v, 1, 1) == _calendar_lookup.ensure_divider_fdx(
            flat, v, 1, 1
        )


# ---- the calendar adapter -------------------------------------------------------------------


def test_adapter_routes_tables_to_the_search():
    rows = table(KEYS)
    stamp = 20  # the data source passes a timestamp's value and its offset twice
    assert adapter.ensure_divider_fdx(rows, stamp, 1, 1) == 3
    assert adapter.get_divider_fdx(rows, 5) == -1
    flat = np.array(KEYS, dtype=np.float64)
    assert type(adapter.ensure_divider_fdx(flat, 25, 1, 1)) is int
    assert adapter.get_divider_idx is _calendar_lookup.get_divider_idx
    assert adapter.bisect_left is search.bisect_left
