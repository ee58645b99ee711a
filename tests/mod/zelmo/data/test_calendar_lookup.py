import contextlib
import sys

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from corvane.mod.zelmo.data import _calendar_lookup as lookup

CANNOT = "Cannot go earlier in calendar!"
MODULE = "corvane.mod.zelmo.data._calendar_lookup"


@pytest.fixture(params=["idx", "fdx"])
def kind(request):
    return request.param


def fn(name, kind):
    return getattr(lookup, "%s_%s" % (name, kind))


def arr(values, kind):
    return np.array(values, dtype=np.int64 if kind == "idx" else np.float64)


@contextlib.contextmanager
def reported():
    """The reports handed to sys.unraisablehook inside the block."""
    seen = []
    old, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        yield seen
    finally:
        sys.unraisablehook = old


CASES = [
    # (lookup, dividers, arguments after dividers, result)
    ("get_divider", [10, 20, 30], (5,), -1),
    ("get_divider", [10, 20, 30], (10,), 0),
    ("get_divider", [10, 20, 30], (15,), 0),
    ("get_divider", [10, 20, 30], (30,), 2),
    ("get_divider", [10, 20, 30], (35,), 2),
    ("next_divider", [10, 20, 30], (5,), 0),
    ("next_divider", [10, 20, 30], (10,), 1),
    ("next_divider", [10, 20, 30], (30,), 3),
    ("next_divider", [10, 20, 30], (35,), 3),
    ("previous_divider", [10, 20, 30], (15,), 0),
    ("previous_divider", [10, 20, 30], (20,), 0),
    ("previous_divider", [10, 20, 30], (35,), 2),
    ("previous_bar", [10, 20, 30], (25, 5), 1),
    ("previous_bar", [10, 20, 30], (24, 5), 0),
    ("previous_bar", [10, 20, 30], (20, 5), 0),
    ("previous_bar", [10, 20, 30], (10, 5), -2),
    ("previous_bar", [10, 20, 30], (10, 0), -1),
    ("previous_bar", [10, 20, 30], (5, 0), -2),
    ("ensure_divider", [10, 20, 30], (20, 1, 0), 1),
    ("ensure_divider", [10, 20, 30], (25, 1, 0), 2),
    ("ensure_divider", [10, 20, 30], (25, 0, 0), 1),
    ("ensure_divider", [10, 20, 30], (25, -1, 0), 1),
    ("ensure_divider", [10, 20, 30], (25, -2, 0), 0),
    ("ensure_divider", [10, 20, 30], (5, 0, 0), 0),
    ("ensure_divider", [10, 20, 30], (35, 1, 0), 3),
    ("ensure_divider", [10, 20, 30], (10, 0, -1), 0),
    ("ensure_divider", [10, 20, 30], (30, 0, 1), 3),
    # a run of equal keys
    ("get_divider", [10, 20, 20, 30], (20,), 2),
    ("next_divider", [10, 20, 20, 30], (20,), 3),
    ("previous_divider", [10, 20, 20, 30], (20,), 0),
    ("ensure_divider", [10, 20, 20, 30], (20, 0, 0), 2),
    # empty arrays; ensure and previous-bar check the length instead of reading past it
    ("get_divider", [], (5,), -1),
    ("next_divider", [], (5,), 0),
    ("ensure_divider", [], (5, 0, 0), 0),
    ("ensure_divider", [], (5, 3, 3), 0),
    # a float time is truncated toward zero, numpy integers are taken by value
    ("get_divider", [10, 20, 30], (25.9,), 1),
    ("next_divider", [10, 20, 30], (-0.5,), 0),
    ("ensure_divider", [10, 20, 30], (np.int32(20), np.int64(1), np.int16(0)), 1),
    ("previous_bar", [10, 20, 30], (25.9, 5.5), 1),
]


@pytest.mark.parametrize("name, dividers, args, expected", CASES)
def test_lookup_cases(kind, name, dividers, args, expected):
    result = fn(name, kind)(arr(dividers, kind), *args)
    assert type(result) is int and result == expected


@pytest.mark.parametrize(
    "name, dividers, args",
    [
        ("previous_divider", [10, 20, 30], (5,)),
        ("previous_divider", [10, 20, 30], (10,)),
        ("previous_divider", [10, 20, 20, 30], (10,)),
        ("previous_divider", [], (5,)),
        ("previous_bar", [], (5, 1)),
        ("previous_bar", [], (-(2**63), 0)),
    ],
)
def test_cannot_go_earlier(kind, name, dividers, args):
    with pytest.raises(ValueError, match="^Cannot go earlier in calendar!$"):
        fn(name, kind)(arr(dividers, kind), *args)


def test_keywords(kind):
    a = arr([10, 20, 30], kind)
    assert fn("get_divider", kind)(minute_val=15, dividers=a) == 0
    assert fn("previous_bar", kind)(a, bar_val=5, minute_val=25) == 1
    assert fn("ensure_divider", kind)(a, 25, match_plus=0, offset=1) == 2


def test_strided_and_read_only_views(kind):
    base = arr(range(0, 60, 5), kind)
    view = base[::4]  # 0, 20, 40
    view.setflags(write=False)
    assert not view.flags.c_contiguous and not view.flags.writeable
    assert fn("get_divider", kind)(view, 25) == 1
    assert fn("next_divider", kind)(view, 20) == 2
    assert fn("previous_divider", kind)(view, 20) == 0
    assert fn("previous_bar", kind)(view, 45, 10) == 1
    assert fn("ensure_divider", kind)(view, 25, 1, 0) == 2
    backwards = arr(range(55, -1, -5), kind)[::-3]  # 0, 15, 30, 45 with a negative stride
    assert backwards.strides[0] < 0
    assert fn("get_divider", kind)(backwards, 20) == 1


def test_huge_view_is_read_in_place(kind):
    # 2**31 - 2 keys behind one element: a copy would need 16 GiB.
    one = arr([7], kind)
    huge = as_strided(one, shape=(2**31 - 2,), strides=(0,), writeable=False)
    assert fn("get_divider", kind)(huge, 8) == 2**31 - 3
    assert fn("next_divider", kind)(huge, 6) == 0
    assert fn("ensure_divider", kind)(huge, 7, 0, 1) == 2**31 - 2


def test_fdx_agrees_with_idx_on_integral_floats():
    ints = np.array([-(10**15), -3, 0, 0, 4, 4, 4, 10**12, 10**15], dtype=np.int64)
    floats = ints.astype(np.float64)
    for v in [-(10**16), -(10**15), -4, -3, 0, 2, 4, 5, 10**12, 10**15, 10**16]:
        for name in ("get_divider", "next_divider"):
            assert fn(name, "idx")(ints, v) == fn(name, "fdx")(floats, v)
        assert fn("ensure_divider", "idx")(ints, v, 2, -1) == fn("ensure_divider", "fdx")(
            floats, v, 2, -1
        )


@pytest.mark.parametrize(
    "keys",
    [
        [10.0, 20.0, np.nan],
        [np.nan, np.nan],
        [-np.inf, 0.0, np.inf, np.nan],
        [1.0, 2.0, 2.0, 2.0, np.nan, np.nan],
        [-5.5, -1e-300, -0.0, 0.0, 5e-324, 2.5, np.inf, np.nan],
        [-np.inf, -np.inf, -(2.0**62), -1.0, -0.0],
    ],
)
def test_fdx_orders_nan_as_numpy_does(keys):
    a = np.array(keys)
    for v in [-(2**62), -1, 0, 1, 2, 3, 15, 25, 2**62]:
        assert lookup.get_divider_fdx(a, v) == np.searchsorted(a, v, side="right") - 1
        assert lookup.next_divider_fdx(a, v) == np.searchsorted(a, v, side="right")
        left = np.searchsorted(a, v)
        if left:
            assert lookup.previous_divider_fdx(a, v) == left - 1


def test_fdx_compares_as_double():
    # 2**53 + 1 is 2**53 as a double: an exact hit in float arithmetic.
    a = np.array([2.0**53, 2.0**53 + 2])
    assert lookup.get_divider_fdx(a, 2**53 + 1) == 0
    assert lookup.ensure_divider_fdx(a, 2**53 + 1, 5, 0) == 0
    b = np.array([2**53, 2**53 + 2], dtype=np.int64)
    assert lookup.ensure_divider_idx(b, 2**53 + 1, 5, 0) == 5


def test_previous_bar_fdx_never_steps_over_nan():
    assert lookup.previous_bar_fdx(np.array([np.nan]), 5, 100) == -1
    assert lookup.previous_bar_fdx(np.array([10.0]), 5, 100) == -2


def test_previous_bar_idx_wraps_like_fixed_width_arithmetic():
    # minute_val - element overflows to a negative gap, which is "less than bar_val".
    a = np.array([-(2**62) - 2**62], dtype=np.int64)
    assert lookup.previous_bar_idx(a, 2**62, 1) == -1


# ---- argument errors: raised before any search, by all ten functions ---------------------

LOOKUP_ARGS = {
    "get_divider": (20,),
    "next_divider": (20,),
    "previous_divider": (20,),
    "previous_bar": (20, 5),
    "ensure_divider": (20, 0, 0),
}


@pytest.fixture(params=sorted(LOOKUP_ARGS))
def name(request):
    return request.param


@pytest.mark.parametrize(
    "dividers, got",
    [([10, 20], "list"), ((10, 20), "tuple"), ("abc", "str"), (3, "int")],
)
def test_dividers_of_wrong_type(kind, name, dividers, got):
    message = "Argument 'dividers' has incorrect type (expected numpy.ndarray, got %s)" % got
    with reported() as seen, pytest.raises(TypeError) as err:
        fn(name, kind)(dividers, *LOOKUP_ARGS[name])
    assert str(err.value) == message
    assert seen == []


@pytest.mark.parametrize(
    "value, ndim", [(np.zeros((3, 1)), 2), (np.zeros((1, 2, 2)), 3), (np.array(5.0), 0)]
)
def test_dividers_of_wrong_dimension(kind, name, value, ndim):
    with pytest.raises(ValueError) as err:
        fn(name, kind)(value.astype(arr([], kind).dtype), *LOOKUP_ARGS[name])
    assert str(err.value) == "Buffer has wrong number of dimensions (expected 1, got %d)" % ndim


@pytest.mark.parametrize(
    "kind, dtype, got",
    [
        ("idx", np.int32, "'int'"),
        ("idx", np.uint64, "'unsigned long'"),
        ("idx", np.float64, "'double'"),
        ("idx", np.bool_, "'bool'"),
        ("fdx", np.int64, "'long'"),
        ("fdx", np.float32, "'float'"),
        ("fdx", np.complex128, "'complex double'"),
        ("fdx", np.int8, "'signed char'"),
    ],
)
def test_dividers_of_wrong_element_type(kind, dtype, got):
    expected = "int64_t" if kind == "idx" else "float64_t"
    for name, args in LOOKUP_ARGS.items():
        with pytest.raises(ValueError) as err:
            fn(name, kind)(np.zeros(3, dtype=dtype), *args)
        assert str(err.value) == "Buffer dtype mismatch, expected '%s' but got %s" % (expected, got)


def test_dividers_subclass_and_longlong_accepted(kind):
    sub = arr([10, 20, 30], kind).view(np.ma.MaskedArray)
    assert fn("get_divider", kind)(sub, 25) == 1
    assert lookup.get_divider_idx(np.array([10, 20], dtype=np.longlong), 15) == 0


@pytest.mark.parametrize("bad", ["20", None, b"20", [20], 1j])
def test_time_without_integer_conversion(kind, name, bad):
    with pytest.raises(TypeError, match="^an integer is required$"):
        fn(name, kind)(arr([10], kind), bad, *LOOKUP_ARGS[name][1:])


@pytest.mark.parametrize("bad", [2**63, -(2**63) - 1, float("inf")])
def test_time_out_of_range(kind, name, bad):
    with pytest.raises(OverflowError):
        fn(name, kind)(arr([10], kind), bad, *LOOKUP_ARGS[name][1:])


@pytest.mark.parametrize("bad_bar, error", [("5", TypeError), (2**63, OverflowError)])
def test_bar_val_conversion(kind, bad_bar, error):
    with pytest.raises(error):
        fn("previous_bar", kind)(arr([10], kind), 20, bad_bar)


@pytest.mark.parametrize(
    "offset, match_plus, error",
    [
        (2**31, 0, OverflowError),
        (-(2**31) - 1, 0, OverflowError),
        (0, 2**31, OverflowError),
        ("1", 0, TypeError),
        (0, None, TypeError),
    ],
)
def test_ensure_steps_are_32_bit(kind, offset, match_plus, error):
    with reported() as seen, pytest.raises(error):
        fn("ensure_divider", kind)(arr([10], kind), 20, offset, match_plus)
    assert seen == []
    assert fn("ensure_divider", kind)(arr([10, 20], kind), 20, 2**31 - 1, -(2**31)) == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f, a: f(a), "missing 1 required positional argument: 'minute_val'"),
        (lambda f, a: f(), "missing 2 required positional arguments: 'dividers' and 'minute_val'"),
        (lambda f, a: f(a, 1, 2), "takes 2 positional arguments but 3 were given"),
        (lambda f, a: f(a, 1, minute=1), "got an unexpected keyword argument 'minute'"),
        (lambda f, a: f(a, 1, dividers=a), "got multiple values for argument 'dividers'"),
    ],
)
def test_wrong_calls(kind, call, message):
    f = fn("get_divider", kind)
    with pytest.raises(TypeError) as err:
        call(f, arr([10], kind))
    assert str(err.value) == "get_divider_%s() %s" % (kind, message)


def test_wrong_call_with_three_missing():
    with pytest.raises(TypeError) as err:
        lookup.ensure_divider_fdx(np.zeros(1))
    assert str(err.value) == (
        "ensure_divider_fdx() missing 3 required positional arguments: "
        "'minute_val', 'offset', and 'match_plus'"
    )


# ---- failures inside the search ---------------------------------------------------------


@pytest.mark.parametrize("name", ["get_divider", "next_divider", "ensure_divider"])
def test_failed_search_is_reported_and_gives_zero(kind, name, capsys):
    with reported() as seen:
        assert fn(name, kind)(None, *LOOKUP_ARGS[name]) == 0
    [report] = seen
    assert report.object == "%s.%s_%s" % (MODULE, name, kind)
    assert report.exc_type is ValueError
    assert report.err_msg is None
    err = capsys.readouterr().err
    assert "Traceback (most recent call last)" in err
    assert err.rstrip().endswith("ValueError: object of too small depth for desired array")


@pytest.mark.parametrize("name", ["previous_divider", "previous_bar"])
def test_failed_search_is_raised_by_previous_lookups(kind, name):
    with reported() as seen, pytest.raises(ValueError, match="too small depth"):
        fn(name, kind)(None, *LOOKUP_ARGS[name])
    assert seen == []


def test_index_beyond_32_bits(kind, capsys):
    huge = as_strided(arr([7], kind), shape=(2**31 + 4,), strides=(0,), writeable=False)
    with reported() as seen:
        assert fn("get_divider", kind)(huge, 8) == 0
        assert fn("ensure_divider", kind)(huge, 8, 0, 0) == 0
        with pytest.raises(OverflowError):
            fn("previous_divider", kind)(huge, 8)
        with pytest.raises(OverflowError):
            fn("previous_bar", kind)(huge, 8, 1)
    assert [r.exc_type for r in seen] == [OverflowError, OverflowError]
    assert [r.object for r in seen] == [
        "%s.get_divider_%s" % (MODULE, kind),
        "%s.ensure_divider_%s" % (MODULE, kind),
    ]
    assert capsys.readouterr().err.count("OverflowError") == 2


def test_functions_are_module_functions():
    names = [n for n in dir(lookup) if n.endswith(("_idx", "_fdx"))]
    assert len(names) == 10
    for n in names:
        f = getattr(lookup, n)
        assert f.__module__ == MODULE and f.__name__ == n
