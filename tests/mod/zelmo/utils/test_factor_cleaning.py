import numpy as np
import pandas as pd
import pytest

from corvane.mod.zelmo.utils import factor_cleaning as fc
from corvane.mod.zelmo.utils.factor_cleaning import factor_clean

NAN = np.nan
STEPS = ["median_extremum", "triple_deviation", "four_point", "standardize",
         "range_standardize", "range_normalization", "percentage_score"]


def col(values):
    return pd.DataFrame({"x": np.array(values, dtype=float)})


def reference(step, df):
    """The steps written with pandas, column by column."""
    if step == "median_extremum":
        med = df.median()
        mad = (df - med).abs().median()
        return df.clip(med - 5.2 * mad, med + 5.2 * mad, axis=1)
    if step == "triple_deviation":
        mean, std = df.mean(), df.std()
        return df.clip(mean - 3 * std, mean + 3 * std, axis=1)
    if step == "four_point":
        q1, med, q3 = df.quantile(0.25), df.median(), df.quantile(0.75)
        return df.clip(q1 - 1.5 * (med - q1), q3 + 1.5 * (q3 - med), axis=1)
    if step == "standardize":
        return (df - df.mean()) / df.std()
    if step == "range_standardize":
        return (df - df.mean()) / (df.max() - df.min())
    if step == "range_normalization":
        return (df - df.min()) / (df.max() - df.min())
    if step == "percentage_score":
        return df.rank(method="average", pct=True)
    raise AssertionError(step)


@pytest.mark.parametrize(
    "step, values, expected",
    [
        ("median_extremum", [1, 2, 3, 4, 100], [1, 2, 3, 4, 8.2]),
        ("four_point", [1, 2, 3, 4, 100], [1, 2, 3, 4, 5.5]),
        ("triple_deviation", [1, 2, 3, 4, 100], [1, 2, 3, 4, 100]),
        ("median_extremum", [1, 5, 5, 5, 9], [5, 5, 5, 5, 5]),  # MAD 0
        ("triple_deviation", [7], [7]),
        ("standardize", [7], [NAN]),
        ("standardize", [5, 5, 5], [NAN, NAN, NAN]),
        ("range_standardize", [5, 5, 5], [NAN, NAN, NAN]),
        ("range_normalization", [5, 5, 5], [NAN, NAN, NAN]),
        ("range_normalization", [1, 2, 3], [0, 0.5, 1]),
        ("range_standardize", [1, 2, 3], [-0.5, 0, 0.5]),
        ("standardize", [1, 2, 3], [-1, 0, 1]),
        ("percentage_score", [10, 20, 20, 40], [0.25, 0.625, 0.625, 1.0]),
        ("percentage_score", [10, 20, NAN, 40], [1 / 3, 2 / 3, NAN, 1.0]),
        ("median_extremum", [1, NAN, 3, 4, 100, 2], [1, NAN, 3, 4, 8.2, 2]),
        ("median_extremum", [NAN, NAN], [NAN, NAN]),
        ("range_normalization", [], []),
    ],
)
def test_steps_on_known_columns(step, values, expected):
    got = getattr(fc, "_" + step)(col(values))
    np.testing.assert_allclose(got["x"].to_numpy(), np.array(expected, dtype=float), rtol=1e-12)


@pytest.mark.parametrize("step", ["standardize", "range_standardize"])
@pytest.mark.parametrize("value", [0.1, 1 / 3, 123456.789, -2.7, 5.0])
@pytest.mark.parametrize("n", [3, 7, 10, 100, 1000])
def test_a_constant_column_is_all_missing(step, value, n):
    # 0/0 exactly; the rounded mean must not leak through (pandas gives about +-1 here).
    values = [value] * n
    values[n // 2] = NAN
    got = getattr(fc, "_" + step)(col(values))["x"].to_numpy()
    assert np.isnan(got).all()


@pytest.mark.parametrize("step", STEPS)
def test_steps_equal_pandas_on_random_frames(step):
    rng = np.random.default_rng(7)
    data = rng.standard_t(3, size=(200, 6)) * [1, 10, 100, 1, 1, 1]
    data[rng.random(data.shape) < 0.1] = NAN
    data[:, 4] = np.round(data[:, 4])  # ties
    data[:, 5] = NAN
    df = pd.DataFrame(data, columns=list("abcdef"), index=rng.permutation(200))
    got = getattr(fc, "_" + step)(df)
    pd.testing.assert_frame_equal(got, reference(step, df), rtol=1e-10)
    assert got is not df and df.equals(pd.DataFrame(data, columns=list("abcdef"), index=df.index))


def test_each_column_uses_its_own_statistics():
    df = pd.DataFrame({"x": [1.0, 2, 3, 4, 100], "y": [1e6, -1e6, 0, 5, 3]})
    assert fc._four_point(df)["x"].tolist() == [1, 2, 3, 4, 5.5]


def test_float32_columns_keep_their_type():
    df = pd.DataFrame({"a": np.array([1, 2, 3], dtype=np.float32), "b": [1.0, 2.0, 3.0]})
    got = fc._standardize(df)
    assert got.dtypes.tolist() == [np.float32, np.float64]


def frame():
    return pd.DataFrame(
        {"a": [1.0, 2, 3, 4, 100], "s": list("vwxyz"), "b": [5.0, 1, 2, 3, 4], "i": [1, 2, 3, 4, 5]},
        index=list("pqrst"),
    )


@pytest.mark.parametrize("clean_ty", ["", None])
def test_no_cleaning_returns_the_frame_itself(clean_ty):
    df = frame()
    assert factor_clean(df, clean_ty) is df


def test_pipeline_order_and_columns():
    df = frame()
    got = factor_clean(df, "median_extremum-median_extremum-range_normalization")
    assert list(got.columns) == ["s", "i", "a", "b"]
    assert list(got.index) == list("pqrst")
    once = fc._range_normalization(fc._median_extremum(fc._median_extremum(df[["a", "b"]])))
    pd.testing.assert_frame_equal(got[["a", "b"]], once)
    assert got["s"].tolist() == list("vwxyz") and got["i"].tolist() == [1, 2, 3, 4, 5]


def test_repeated_row_labels_keep_the_rows():
    df = pd.DataFrame({"s": ["a", "b", "c"], "x": [1.0, 2.0, 3.0]}, index=[7, 7, 8])
    got = factor_clean(df, "standardize")
    assert len(got) == 3 and got["x"].tolist() == [-1, 0, 1] and got["s"].tolist() == ["a", "b", "c"]


def test_frames_without_floats_or_rows():
    df = pd.DataFrame({"s": ["a"], "i": [1]})
    pd.testing.assert_frame_equal(factor_clean(df, "standardize"), df)
    empty = pd.DataFrame({"a": pd.Series([], dtype=float), "s": pd.Series([], dtype=object)})
    got = factor_clean(empty, "percentage_score")
    assert len(got) == 0 and list(got.columns) == ["s", "a"]


@pytest.mark.parametrize(
    "clean_ty, missing",
    [
        ("standardize-", "_"),
        ("standardize--percentage_score", "_"),
        (" standardize", "_ standardize"),
        ("Standardize", "_Standardize"),
        ("_loader__", "__loader__"),  # never anything but a step
        ("_class__", "__class__"),
    ],
)
def test_unknown_steps(clean_ty, missing):
    with pytest.raises(AttributeError) as err:
        factor_clean(frame(), clean_ty)
    assert str(err.value) == "module 'corvane.mod.zelmo.utils.factor_cleaning' has no attribute '%s'" % missing


def test_documentation_and_calls():
    assert factor_clean.__doc__ == "df数据清理，clean_ty清洗方式"
    assert fc._median_extremum.__doc__ == "去极值:中位数法"
    assert fc._percentage_score.__doc__ == "因子无量纲化处理：百分比打分法"
    pd.testing.assert_frame_equal(factor_clean(clean_ty="standardize", df=frame()), factor_clean(frame(), "standardize"))
    with pytest.raises(TypeError):
        fc._standardize(df=frame())
