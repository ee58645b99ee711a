import numpy as np
import pandas as pd
import pytest

from corvane.mod.zelmo.utils import normalize
from corvane.mod.zelmo.utils.normalize import (
    dict_to_nametuple,
    get_symbol_type_rough,
    nd2_fromiter,
    normalize_symbol,
    pad_nd2,
    pd_to_namedtuple,
)


def test_module_binds_its_libraries():
    import sqlalchemy.dialects.mysql
    import sqlalchemy.sql.compiler

    assert normalize.pd is pd and normalize.np is np
    assert normalize.mysql_dialetct is sqlalchemy.dialects.mysql
    assert normalize.compiler is sqlalchemy.sql.compiler


@pytest.mark.parametrize(
    "symbol, expected",
    [
        ("000001.SZ", "SZ_000001"),
        ("  000001.SZ\n", "SZ_000001"),
        ("a.b.c", "b_a"),
        ("000001.", "_000001"),
        (".SZ", "SZ_"),
        ("IF-1909.cf-x", "cf_x_IF_1909"),
        ("rb 2101.shfe", "shfe_rb 2101"),
    ],
)
def test_normalize_symbol(symbol, expected):
    assert normalize_symbol(symbol) == expected


@pytest.mark.parametrize("symbol", ["  000001 ", "", None, 42, ["000001", "SZ"]])
def test_normalize_symbol_returns_unconvertible_argument_itself(symbol):
    assert normalize_symbol(symbol) is symbol


@pytest.mark.parametrize(
    "symbol, kind",
    [
        ("IF1909", "futures"),
        ("IC", "futures"),
        ("IH", "futures"),
        ("if1909", "stock"),
        ("ih", "stock"),
        ("000300.SH", "stock"),
        ("000001.SZ", "stock"),
        ("510300", "fund"),
        ("159915.SZ", "fund"),
        ("161725", "fund"),
        ("180101", "fund"),
        ("204001.SH", "repo"),
        ("131810", "repo"),
        ("131900", "stock"),
        ("200001", "stock"),
        ("SZ_159915", "stock"),
        ("", "stock"),
        (" 510300", "stock"),
    ],
)
def test_get_symbol_type_rough(symbol, kind):
    assert get_symbol_type_rough(symbol) == kind


def test_get_symbol_type_rough_doc_and_errors():
    assert get_symbol_type_rough.__doc__ == "简单根据symbol判断股票类型\n    "
    with pytest.raises(AttributeError):
        get_symbol_type_rough(None)


def test_pd_to_namedtuple_drops_the_index():
    frame = pd.DataFrame(
        {"close": [1.5, 2.5], "volume": [10, 20]},
        index=pd.to_datetime(["2021-01-04", "2021-01-05"]),
    )
    rows = pd_to_namedtuple(frame=frame, tuple_name="Bar")
    assert [tuple(r) for r in rows] == [(1.5, 10), (2.5, 20)]
    assert type(rows[0]).__name__ == "Bar" and rows[0]._fields == ("close", "volume")
    assert type(rows[0]).__module__ == "corvane.mod.zelmo.utils.normalize"
    assert rows[1].volume == 20
    assert pd_to_namedtuple(pd.DataFrame(columns=["a", "b"]), "Empty") == []


def test_pd_to_namedtuple_takes_any_row_sequence():
    class Frame:
        columns = ["a", "b"]

        def itertuples(self):
            return iter([[0, 1, 2], (1, 3, 4)])

    assert [tuple(r) for r in pd_to_namedtuple(Frame(), "Row")] == [(1, 2), (3, 4)]


@pytest.mark.parametrize("columns", [["a b"], [0], ["a", "a"], ["class"]])
def test_pd_to_namedtuple_rejects_bad_labels(columns):
    with pytest.raises(ValueError):
        pd_to_namedtuple(pd.DataFrame([[1] * len(columns)], columns=columns), "Row")


def test_dict_to_nametuple_keeps_key_order():
    record = dict_to_nametuple({"b": 1, "a": 2}, "Rec")
    assert record._fields == ("b", "a") and tuple(record) == (1, 2)
    assert type(record).__name__ == "Rec"
    assert type(record).__module__ == "corvane.mod.zelmo.utils.normalize"
    # Each call makes its own type.
    again = dict_to_nametuple(dic={"b": 1, "a": 2}, tuple_name="Rec")
    assert type(again) is not type(record) and again == record


def test_dict_to_nametuple_errors():
    with pytest.raises(ValueError):
        dict_to_nametuple({"a b": 1}, "Rec")
    with pytest.raises(AttributeError):
        dict_to_nametuple([("a", 1)], "Rec")


def test_pad_nd2_widens_with_nan():
    a = np.array([[1, 2], [3, 4], [5, 6]])
    out = pad_nd2(a, 4)
    assert out.shape == (3, 4) and out.dtype == np.float64
    np.testing.assert_array_equal(out[:, :2], a)
    assert np.isnan(out[:, 2:]).all()
    same = pad_nd2(a=a, count=2)
    assert same.dtype == np.float64 and same is not a
    np.testing.assert_array_equal(same, a)
    assert pad_nd2(np.empty((0, 2)), 5).shape == (0, 5)


@pytest.mark.parametrize(
    "a, count, error",
    [
        (np.arange(3), 4, ValueError),
        (np.zeros((2, 2, 2)), 4, ValueError),
        (np.zeros((2, 3)), 2, ValueError),
    ],
)
def test_pad_nd2_errors(a, count, error):
    with pytest.raises(error):
        pad_nd2(a, count)


def test_nd2_fromiter_with_width_regroups_values():
    out = nd2_fromiter([(1, 2), (3, 4, 5, 6)], np.int64, 3)
    np.testing.assert_array_equal(out, [[1, 2, 3], [4, 5, 6]])
    assert out.dtype == np.int64
    assert nd2_fromiter(iter([]), np.float64, width=3).shape == (0, 3)
    with pytest.raises(ValueError):
        nd2_fromiter([(1, 2)], np.int64, 3)
    with pytest.raises(TypeError):
        nd2_fromiter([1, 2, 3], np.int64, 3)


@pytest.mark.parametrize("width", [None, 0])
def test_nd2_fromiter_without_width_builds_records(width):
    dtype = np.dtype([("t", np.int64), ("v", np.float64)])
    rows = (r for r in [(1, 1.5), [2, 2.5]])
    out = nd2_fromiter(iterator=rows, dtype=dtype, width=width)
    assert out.shape == (2,) and out.dtype == dtype
    assert out["t"].tolist() == [1, 2] and out["v"].tolist() == [1.5, 2.5]
    assert nd2_fromiter([], dtype, width).shape == (0,)


def test_nd2_fromiter_doc():
    assert nd2_fromiter.__doc__ == (
        "generate numpy array from iterator\n"
        "    width: option if passed must single type array, otherwise struct array\n"
        "    "
    )
