import numpy as np
import pytest

from corvane.mod.zelmo.modules.qycelery_utils import PerfMetrics as PM
from perf_support import DAYS, pairs

KEYS = [
    "standard", "win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha",
    "win_loss_ratio", "beta", "sharpe_ratio", "information_ratio", "volatility",
    "benchmark_volatility", "max_volatility", "trade_times", "win_times", "loss_times",
    "average_loss_yield", "average_win_yield", "average_win_loss_ratio", "top5Win_ratio",
    "beta+", "beta-", "alpha+", "alpha-", "treynor_ratio", "kelly_score", "calmar_ratio",
    "benchmark_annual_yield", "benchmark_yield", "yield", "tracking_error", "downside_risk",
    "sortino", "average_yield", "average_extra_yield", "exceed_annual_yield", "stock_score",
    "futures_score",
]


def test_new_calculator_fields():
    import zmquant.utils.logger as engine_log
    from corvane.mod.zelmo.research import research_data

    c = PM.PerfMetrics()
    assert c.fq == "post" and c.default_index == "000300.SH"
    assert c.risk_free_rate == 0.0325 and type(c.risk_free_rate) is float
    assert c.calculate_no_index is False and c.calendarDays is None
    assert c.index_code_list == [] and c.hq_api is research_data.get_price
    assert c.logger is engine_log.system_log
    for name in ["market_ratio_dict", "market_price_dict", "market_ratio_dict_dict",
                 "market_price_dict_dict", "market_price_list_dict", "market_value_list_dict",
                 "market_ratio_list_dict", "date_list_dict"]:
        assert getattr(c, name) == {}
    for name in ["market_price_list", "market_value_list", "market_ratio_list", "date_list"]:
        assert getattr(c, name) == []
    assert c.measure_list == KEYS
    assert PM.PerfMetrics.__doc__ == "各类指标计算类"
    assert PM.PerfMetrics.__module__ == "corvane.mod.zelmo.modules.qycelery_utils.PerfMetrics"


def test_module_bindings():
    import copy, math, traceback

    import pandas as pd

    from corvane.mod.zelmo.modules.qycelery_utils import trade_calendar

    assert PM.np is np and PM.pd is pd and PM.math is math and PM.copy is copy
    assert PM.traceback is traceback and PM.getAllTradeDays is trade_calendar.getAllTradeDays


@pytest.mark.parametrize(
    "query, attr, first_keys, entry",
    [
        ("getMeasureNameDict", "measure_name_dict", ["standard", "yield", "annual_yield"],
         ("top5Win_ratio", "前5%收益占比")),
        ("getMeasureDescription", "measure_descp", ["standard", "yield", "annual_yield",
                                                    "average_yield", "benchmark_yield"],
         ("futures_score", "期货评分标准0.4夏普比率0.4年化收益率0.2最大回撤")),
    ],
)
def test_name_and_description_dicts(query, attr, first_keys, entry):
    c = PM.PerfMetrics()
    assert not hasattr(c, attr)
    d = getattr(c, query)()
    assert getattr(c, attr) is d
    assert sorted(d) == sorted(KEYS) and list(d)[: len(first_keys)] == first_keys
    assert d[entry[0]] == entry[1]
    assert getattr(c, query)() is not d


def test_measure_function_order_and_binding():
    c = PM.PerfMetrics()
    assert list(c.measure_function)[:7] == ["standard", "alpha", "alpha+", "alpha-", "beta",
                                            "beta+", "beta-"]
    assert sorted(c.measure_function) == sorted(KEYS)
    assert c.getMeasureFunction("beta+") == c.calculateDualBeta
    assert c.getMeasureFunction("beta-").__func__ is c.getMeasureFunction("beta+").__func__
    assert c.getMeasureFunction("alpha-") == c.calculateDualAlpha
    assert c.getMeasureFunction("sharpe") is None


def test_a_subclass_measure_is_the_one_bound():
    class Mine(PM.PerfMetrics):
        def calculateBeta(self, value_list, measure_dict=None):
            return True, 7.0

    c = Mine()
    assert c.measure_function["beta"]([]) == (True, 7.0)
    # Measures call one another on the instance: alpha reads this beta.
    c.calendarDays = 5
    c.market_price_list = pairs([100.0, 100.0])
    ok, alpha = c.calculateAlpha(pairs([100.0, 100.0]))
    assert ok and alpha == pytest.approx(0.0 - (0.0325 + (0.0 - 0.0325) * 7.0))


def test_percent_keys_and_the_measure_list_object():
    c = PM.PerfMetrics()
    first = c.getPercentKeyList()
    second = c.getPercentKeyList()
    assert first == second == ["win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown",
                               "alpha"]
    assert first is not second and c.percent_key_list is second
    c.getAllMeaureList().append("extra")
    assert c.getAllMeaureList()[-1] == "extra" and c.measure_list[-1] == "extra"
    assert c.clearMeasure() is None


def test_memo_answers_stored_values_and_failures_store_nothing():
    c = PM.PerfMetrics()
    memo = {}
    assert c.calculateMaxDrawdown(pairs([100.0, 75.0]), measure_dict=memo) == (True, 0.25)
    # Any later list gets the stored value.
    assert c.calculateMaxDrawdown(pairs([100.0, 50.0]), measure_dict=memo) == (True, 0.25)
    assert c.calculateMaxDrawdown(pairs([100.0, 50.0])) == (True, 0.5)
    ok, text = c.calculateMaxDrawdown([], measure_dict={})
    assert ok is False and text.startswith("Traceback") and "IndexError" in text
    memo = {}
    c.calculateMaxDrawdown(pairs([0.0, 1.0]), measure_dict=memo)
    assert memo == {}


def test_measures_take_keyword_arguments_by_their_names():
    c = PM.PerfMetrics()
    ok, value = c.calculateTopPercentIncomeRatio(value_list=pairs([100.0, 110.0]), percent=1,
                                                 measure_dict=None)
    assert ok and value == pytest.approx(100.0)
    ok, beta = c._PerfMetrics__calculateBetaMeta(market_ratio_list=[0.01, 0.02, 0.0],
                                                 portfoilo_ratio_list=[0.02, 0.04, 0.0])
    assert ok and beta == pytest.approx(2.0) and type(beta) is np.float64
