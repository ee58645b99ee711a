import numpy as np
import pytest

from perf_support import DAYS, pairs, set_benchmark


@pytest.mark.parametrize(
    "values, ratio, expect",
    [
        ([], True, []),
        ([5.0], False, []),
        ([100.0, 110.0, 99.0], True, [0.1, -0.1]),
        ([100.0, 110.0, 99.0], False, [10.0, -11.0]),
        ([100, 110, 99], False, [10, -11]),
        ([0.0, 1.0], False, [1.0]),
    ],
)
def test_daily_series(calc, values, ratio, expect):
    memo = {}
    ok, series = calc.getShouyiList(pairs(values), ratio, memo)
    assert ok is True and series == pytest.approx(expect)
    assert [type(x) for x in series] == [type(x) for x in expect]
    assert memo == {"RatioList" if ratio else "DetaList": series}
    assert memo[next(iter(memo))] is series


def test_zero_value_fails_the_ratio_form_only(calc):
    memo = {}
    ok, text = calc.getShouyiList(pairs([0.0, 1.0]), measure_dict=memo)
    assert ok is False and "ZeroDivisionError" in text and memo == {}
    assert calc.getShouyiList(pairs([0.0, 1.0]), False, memo)[0] is True


def test_series_memo_is_keyed_by_form(calc):
    memo = {"RatioList": ["stored"]}
    assert calc.getShouyiList(pairs([1.0, 2.0]), measure_dict=memo) == (True, ["stored"])
    assert calc.getShouyiList(pairs([1.0, 2.0]), False, memo) == (True, [1.0])
    assert list(memo) == ["RatioList", "DetaList"]


def test_excess_returns_pair_days(calc):
    set_benchmark(calc, [100.0, 101.0, 102.01, 100.99], DAYS[:4])  # ratios .01 .01 about -.01
    memo = {}
    ok, excess = calc.getDeltaShouyiList(pairs([10.0, 10.2, 10.0, 10.5], DAYS[:4]), memo)
    assert ok is True
    assert excess == pytest.approx([0.01, -0.2 / 10.2 - 0.01, 0.05 + 1.02 / 102.01])
    assert all(type(x) is np.float64 for x in excess)
    assert list(memo) == ["RatioList", "DeltaShouyiList"]
    assert memo["DeltaShouyiList"] == excess and memo["DeltaShouyiList"] is not excess


def test_a_run_starting_later_uses_its_own_days_ratios(calc):
    """The ratio of the run's first day is not paired with its first return."""
    set_benchmark(calc, [100.0, 110.0, 121.0, 133.1], DAYS[:4])  # ratio 0.1 each day
    calc.market_ratio_list[1:] = [(DAYS[2], 0.5), (DAYS[3], 0.25)]
    ok, excess = calc.getDeltaShouyiList(pairs([10.0, 10.0, 10.0], DAYS[1:4]))
    assert ok is True and excess == pytest.approx([-0.5, -0.25])


@pytest.mark.parametrize(
    "ratio_days, run_days",
    [
        (DAYS[1:2], DAYS[:3]),            # one ratio for two returns: no broadcast
        (DAYS[1:3], DAYS[:2] + DAYS[3:4]),  # a return on a day without a ratio
    ],
)
def test_unequal_data_fails(calc, ratio_days, run_days):
    calc.market_ratio_list = [(d, 0.01) for d in ratio_days]
    ok, text = calc.getDeltaShouyiList(pairs([1.0, 2.0, 3.0][: len(run_days)], run_days))
    assert ok is False and text.startswith("Traceback")


def test_failed_returns_give_the_fixed_texts(calc):
    set_benchmark(calc)
    bad = pairs([0.0, 1.0])
    assert calc.getDeltaShouyiList(bad) == (False, "getShouyiList error")
    assert calc.getDeltaValueList(bad) == (False, "get getDeltaShouyiList error")


def test_excess_value_curve(calc):
    calc.market_ratio_list = [(DAYS[1], 0.05)]
    values = pairs([100.0, 110.0], DAYS[:2])
    memo = {}
    ok, curve = calc.getDeltaValueList(values, memo)
    assert ok is True and curve[0] is values[0]
    assert curve[1] == (DAYS[1], pytest.approx(105.0)) and type(curve[1][1]) is np.float64
    assert memo["DeltaValueList"] is curve
    assert calc.getDeltaValueList([])[0] is False
