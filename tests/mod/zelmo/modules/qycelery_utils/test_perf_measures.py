import math

import numpy as np
import pytest

from perf_support import CLOSES, DAYS, VALUES, pairs, set_benchmark

NAN = float("nan")
F64, HOST, INT = np.float64, float, int


def same(a, b):
    if isinstance(b, float) and math.isnan(b):
        return isinstance(a, float) and math.isnan(a)
    return a == pytest.approx(b, rel=1e-9, abs=1e-12)


def check(answer, value, kind):
    ok, got = answer
    assert ok is True, got
    assert type(got) is kind
    assert same(got, value)


# ---- trade and drawdown ----

TRADE = [100.0, 110.0, 105.0, 105.0, 120.0]


@pytest.mark.parametrize(
    "values, method, value, kind",
    [
        (TRADE, "calculateWinTimes", 2, INT),
        (TRADE, "calculateLossTimes", 2, INT),
        (TRADE, "calculateTradeTimes", 4, INT),
        (TRADE, "calculateMaxDrawdown", 1 - 105 / 110, F64),
        (TRADE, "calculateAverageWinYield", (0.1 + 15 / 105) / 2, F64),
        (TRADE, "calculateAverageLossYield", (-5 / 110 + 0.0) / 2, F64),
        (TRADE, "calculateAssetWinLossRatio", 25 / 5.001, F64),
        (TRADE, "calculateAverageWinLossRatio", 0.12142857142857143 / (0.022727272727272728 + 1e-6), F64),
        ([], "calculateWinTimes", 0, INT),
        ([], "calculateTradeTimes", -1, INT),
        ([], "calculateAverageWinYield", NAN, F64),
        ([], "calculateAssetWinLossRatio", 0.0, F64),
        ([], "calculateAverageWinLossRatio", NAN, F64),
        ([7.0], "calculateMaxDrawdown", 0.0, F64),
        ([1.0, 2.0, 4.0], "calculateAssetWinLossRatio", 3.0 / 0.001, F64),
        ([1.0, 2.0, 4.0], "calculateAverageLossYield", NAN, F64),
        ([4.0, 2.0, 1.0], "calculateMaxDrawdown", 0.75, F64),
        ([1.0, 2.0, 2.0], "calculateAverageWinLossRatio", 1.0 / 1e-6, F64),
        ([1.0, NAN, 2.0], "calculateMaxDrawdown", NAN, F64),
        ([1.0, NAN, 2.0, 3.0], "calculateWinTimes", 1, INT),
        ([0.0, 1.0, 2.0], "calculateWinTimes", 2, INT),
    ],
)
def test_trade_and_drawdown(calc, values, method, value, kind):
    check(getattr(calc, method)(pairs(values, DAYS[: len(values)] if len(values) <= 6 else None)
                                if values else []), value, kind)


@pytest.mark.parametrize(
    "method, text, warns",
    [
        ("calculateAverageWinYield", "getShouyiList error", ["getShouyiList error"]),
        ("calculateAverageLossYield", "getShouyiList error", ["getShouyiList error"]),
        ("calculateAverageWinLossRatio", "calculateAverageWinYield error",
         ["getShouyiList error", "calculateAverageWinYield error"]),
        ("calculateMaxDrawdown", "ZeroDivisionError", []),
    ],
)
def test_trade_failures(calc, method, text, warns):
    ok, got = getattr(calc, method)(pairs([0.0, 1.0, 2.0]))
    assert ok is False and text in got
    assert calc.logger.warns == warns


def test_win_times_fails_on_a_failed_series(calc):
    ok, text = calc.calculateWinTimes([], measure_dict={"DetaList": "text"})
    assert ok is False and "TypeError" in text and calc.logger.warns == []


# ---- returns ----

@pytest.mark.parametrize(
    "values, count, method, value",
    [
        ([100.0, 110.0], 250, "calculateYield", 0.1),
        ([100.0, 110.0], 250, "calculateAnnualizedReturns", 0.1),
        ([100.0, 110.0], 125, "calculateAnnualizedReturns", 1.1 ** 2 - 1),
        ([100.0, 0.0], 125, "calculateAnnualizedReturns", -1.0),
        ([100.0, -50.0], 100, "calculateAnnualizedReturns", NAN),   # no complex number
        ([100.0, -50.0], 250, "calculateAnnualizedReturns", -1.5),
        ([5.0], None, "calculateYield", 0.0),
        ([5.0], None, "calculateAnnualizedReturns", 0.0),
        ([], None, "calculateAnnualizedReturns", 0.0),
        ([], None, "calcExceedAnnualYield", 0.0),
        ([100.0, 125.0], 250, "calcExceedAnnualYield", 0.25 - (1029.4850412 / 1000 - 1)),
    ],
)
def test_return_measures(calc, values, count, method, value):
    set_benchmark(calc)
    calc.calendarDays = count
    memo = {}
    check(getattr(calc, method)(pairs(values, DAYS[: len(values)]), memo), value, HOST)
    assert list(memo)[-1] == {"calculateYield": "yield", "calculateAnnualizedReturns": "annual_yield",
                              "calcExceedAnnualYield": "exceed_annual_yield"}[method]


@pytest.mark.parametrize(
    "closes, method, answer",
    [
        ([3000.0, 3300.0], "calculateBenchYield", 0.1),
        ([3000.0], "calculateBenchYield", 0.0),
        ([], "calculateBenchAnnuaReturns", 0.0),
        ([3000.0, 3300.0], "calculateBenchAnnuaReturns", 0.1),
    ],
)
def test_benchmark_returns(calc, closes, method, answer):
    set_benchmark(calc, closes, DAYS[: len(closes)])
    calc.calendarDays = 250
    check(getattr(calc, method)(pairs([1.0, 2.0])), answer, HOST)


def test_return_failures(calc):
    calc.market_price_list = []
    assert calc.calculateBenchYield([])[0] is False
    assert calc.calcExceedAnnualYield(pairs([1.0, 2.0])) == (False, "getBenchYield error")
    assert calc.calculateYield(pairs([0.0]))[0] is False
    assert calc.calculateAnnualizedReturns(pairs([0.0, 1.0])) == (False, "getcalculateYield error")
    memo = {}
    assert calc.calculateAnnualizedReturns(pairs([1.0, 2.0], [DAYS[2], DAYS[2]]), memo) == (
        False, "getTradeDays error")
    assert list(memo) == ["yield"]
    assert calc.logger.warns == ["getcalculateYield error", "getTradeDays error"]


def test_the_first_count_annualises_everything(calc):
    set_benchmark(calc)
    check(calc.calculateAnnualizedReturns(pairs([100.0, 110.0], DAYS[:2])), 1.1 ** 250 - 1, HOST)
    # The benchmark's own days would count 5; the first count (1) stands.
    check(calc.calculateBenchAnnuaReturns([]), (CLOSES[-1] / CLOSES[0]) ** 250 - 1, HOST)


@pytest.mark.parametrize(
    "values, method, value",
    [
        ([100.0, 101.0, 103.02], "calculateAverageYield", 0.015),
        ([5.0], "calculateAverageYield", NAN),
        (VALUES, "calculateAverage_Extra_Yield", np.mean([0.01, -0.01, 0.02, 0.0, 0.01])),
    ],
)
def test_average_yields(calc, values, method, value):
    set_benchmark(calc)
    check(getattr(calc, method)(pairs(values, DAYS[: len(values)])), value, F64)


# ---- win rates and volatility ----

@pytest.mark.parametrize(
    "values, method, value, kind",
    [
        ([100.0, 100.0, 101.0, 103.02], "calculateWinRate", 2 / 3.001, HOST),
        ([100.0, 100.0, 101.0, 103.02], "calculateVolatility", math.sqrt(0.0002 / 2) * 15.811388300841896, HOST),
        ([100.0, 110.0, 121.0], "calculateVolatility", 0.0, HOST),
        ([5.0], "calculateVolatility", 0.0, HOST),
        ([100.0, 120.0, 90.0], "calculateMaxVolatility", 1 / 3, F64),
        ([0.0, 1.0], "calculateMaxVolatility", math.inf, F64),
        ([0.0, 0.0], "calculateMaxVolatility", NAN, F64),
        (VALUES, "calculateBenchmarkWinRate", 0.6, HOST),
        (VALUES, "calculateStandard", np.std([0.01, -0.01, 0.02, 0.0, 0.01]), F64),
        (VALUES, "calculateBenchmarkVolatility", np.std([0.01, -0.02, 0.03, -0.01, 0.02], ddof=1) * 15.811388300841896, HOST),
    ],
)
def test_win_rates_and_volatility(calc, values, method, value, kind):
    set_benchmark(calc)
    check(getattr(calc, method)(pairs(values, DAYS[: len(values)])), value, kind)


@pytest.mark.parametrize(
    "values, method, text",
    [
        ([5.0], "calculateWinRate", "no shouyi list"),
        ([5.0], "calculateBenchmarkWinRate", "no delta shouyi list"),
        ([0.0, 1.0], "calculateWinRate", "getShouyiList error"),
        ([0.0, 1.0], "calculateVolatility", "getShouyiList error"),
        ([0.0, 1.0], "calculateStandard", "get getDeltaShouyiList error"),
        ([0.0, 1.0], "calculateBenchmarkWinRate", "getDeltaShouyiList error"),
    ],
)
def test_win_rate_failures(calc, values, method, text):
    set_benchmark(calc)
    assert getattr(calc, method)(pairs(values, DAYS[: len(values)])) == (False, text)
    assert calc.logger.warns == []


# ---- Sharpe, downside risk and Sortino ----

@pytest.mark.parametrize(
    "values, closes, value",
    [
        ([100.0, 98.0], [100.0, 101.0], math.sqrt(0.225)),
        ([100.0, 101.0, 99.99], [5.0, 5.0, 5.0], math.sqrt(0.0125)),
        ([100.0, 100.0, 100.0], [5.0, 5.5, 5.5], math.sqrt(250 * 0.01 / 2)),
    ],
)
def test_downside_risk(calc, values, closes, value):
    set_benchmark(calc, closes, DAYS[: len(closes)])
    check(calc.calculateDownsideRisk(pairs(values, DAYS[: len(values)])), value, HOST)


def test_sharpe_and_sortino(calc):
    set_benchmark(calc)
    calc.calendarDays = 250
    values = pairs(VALUES)
    memo = {}
    ok, sortino = calc.calculateSortino(values, memo)
    r = [0.02, -0.03, 0.05, -0.01, 0.03]
    b = [0.01, -0.02, 0.03, -0.01, 0.02]
    down = math.sqrt(250 * sum((x - y) ** 2 for x, y in zip(r, b) if x < y) / 5)
    annual = VALUES[-1] / VALUES[0] - 1
    assert ok and sortino == pytest.approx((annual - 0.0325) / down, rel=1e-12)
    assert list(memo) == ["yield", "annual_yield", "downside_risk", "sortino"]
    vol = np.std(r, ddof=1) * 15.811388300841896
    ok, sharpe = calc.calculateSharpeRatio(values, memo)
    assert ok and sharpe == pytest.approx((annual - 0.0325) / vol, rel=1e-12)
    assert "volatility" not in memo


@pytest.mark.parametrize(
    "values, method, text",
    [
        (VALUES[:1], "calculateSortino", "getdownside_risk error"),
        (VALUES[:1], "calculateDownsideRisk", "ZeroDivisionError"),
        (VALUES[:1], "calculateSharpeRatio", "ZeroDivisionError"),
        ([], "calculateSortino", "IndexError"),
        ([1.0, 1.1], "calculateSortino", "ZeroDivisionError"),   # never below the benchmark
    ],
)
def test_sharpe_and_sortino_failures(calc, values, method, text):
    set_benchmark(calc, [1.0, 1.0])
    calc.calendarDays = 250
    ok, got = getattr(calc, method)(pairs(values, DAYS[: len(values)]))
    assert ok is False and text in got


def test_sortino_falls_back_to_the_rate_when_the_rate_fails(calc):
    set_benchmark(calc)
    calc.calendarDays = 250
    calc.getRiskFreeRate = lambda start, end: (False, "Traceback ...")
    ok, sortino = calc.calculateSortino(pairs(VALUES))
    assert ok is True and calc.logger.warns == ["getRiskFreeRate error"]
    check(calc.calculateSortino(pairs(VALUES), {}), sortino, HOST)


# ---- information ratio and tracking error ----

def test_information_ratio_and_tracking_error(calc):
    calc.market_ratio_dict = {DAYS[1]: 0.009, DAYS[2]: 0.017, DAYS[0]: 99.0}
    values = pairs([100.0, 101.0, 103.02], DAYS[:3])
    check(calc.calculateTrackingError(values), 0.001 * 15.811388300841896, F64)
    check(calc.calculateInformationRatio(values), 0.5 / (0.001 * 15.811388300841896), F64)


@pytest.mark.parametrize(
    "values, count, answer",
    [
        ([100.0], None, (False, "no trading days")),
        ([100.0], 5, (True, NAN)),
        ([100.0, 101.0], 5, (True, math.inf)),
    ],
)
def test_information_ratio_edges(calc, values, count, answer):
    calc.market_ratio_dict = {DAYS[1]: 0.0}
    calc.calendarDays = count
    got = calc.calculateInformationRatio(pairs(values, DAYS[: len(values)]))
    if answer[0]:
        check(got, answer[1], F64)
    else:
        assert got == answer


def test_tracking_error_needs_each_day(calc):
    calc.market_ratio_dict = {DAYS[2]: 0.0}
    assert "KeyError" in calc.calculateTrackingError(pairs([1.0, 2.0, 3.0], DAYS[:3]))[1]
    assert "IndexError" in calc.calculateTrackingError([])[1]


# ---- beta, alpha and Treynor ----

def test_beta_family(calc):
    set_benchmark(calc)
    values = pairs(VALUES)
    memo = {}
    check(calc.calculateBeta(values, memo), 66 / 43, F64)
    ok, (plus, minus) = calc.calculateDualBeta(values, memo)
    assert ok and plus == pytest.approx(1.5) and minus == pytest.approx(2.0)
    assert memo["beta+"] is plus and memo["beta-"] is minus


def test_alpha_and_treynor(calc):
    set_benchmark(calc)
    calc.calendarDays = 250
    values = pairs(VALUES)
    memo = {}
    ok, alpha = calc.calculateAlpha(values, measure_dict=memo)
    realized = VALUES[-1] / VALUES[0] - 1
    market = CLOSES[-1] / CLOSES[0] - 1
    beta = 66 / 43
    assert ok and type(alpha) is np.float64
    assert alpha == pytest.approx(realized - (0.0325 + (market - 0.0325) * beta), rel=1e-9)
    assert list(memo) == ["yield", "annual_yield", "beta", "alpha"]
    check(calc.calculateTreynorRatio(values, memo), (realized - 0.0325) / beta, F64)
    # An explicit benchmark list replaces the closes.
    ok, other = calc.calculateAlpha(values, pairs([1.0, 1.0], DAYS[:2]))
    assert other == pytest.approx(realized - 0.0325 * (1 - beta), rel=1e-9)


def test_dual_alpha(calc):
    set_benchmark(calc)
    calc.calendarDays = 250
    ok, (plus, minus) = calc.calculateDualAlpha(pairs(VALUES))
    assert ok and type(plus) is np.float64 and type(minus) is np.float64
    # The up days (ratios .01 .03 .02) are three: a finite alpha; the down days are two: NaN.
    assert math.isfinite(plus) and math.isnan(minus)


@pytest.mark.parametrize(
    "values, closes",
    [
        ([], CLOSES),
        ([1.0, 2.0], CLOSES),                  # a single observation
        (VALUES, [5.0] * 6),                    # a benchmark that does not move
    ],
)
def test_degenerate_betas_are_nan(calc, values, closes):
    set_benchmark(calc, closes)
    v = pairs(values, DAYS[: len(values)])
    check(calc.calculateBeta(v), NAN, F64)
    ok, (plus, minus) = calc.calculateDualBeta(v)
    assert ok and math.isnan(plus) and math.isnan(minus)


@pytest.mark.parametrize(
    "method, answer, warns",
    [
        ("calculateBeta", (False, None), []),
        ("calculateDualBeta", (False, None), []),
        ("calculateTreynorRatio", (False, None), []),
        ("calculateAlpha", (False, "calculateBeta error"), []),
    ],
)
def test_beta_failures_on_a_zero_value(calc, method, answer, warns):
    set_benchmark(calc)
    calc.calendarDays = 250
    assert getattr(calc, method)(pairs([1.0, 0.0, 2.0], DAYS[:3])) == answer
    assert calc.logger.warns == warns


def test_a_ratio_that_is_no_number(calc):
    set_benchmark(calc)
    calc.market_ratio_dict[DAYS[1]] = None
    assert calc.calculateBeta(pairs(VALUES)) == (False, "__calculateBetaMeta error")
    assert calc.logger.warns == ["__calculateBetaMeta error"]


# ---- Calmar, Kelly and shares ----

@pytest.mark.parametrize(
    "values, value",
    [
        ([1.0, 2.0, 4.0], math.inf),
        ([1.0, 1.0, 1.0], NAN),
        ([100.0, 120.0, 90.0, 150.0], (1.5 ** 125 - 1) / 0.25),
    ],
)
def test_calmar(calc, values, value):
    calc.calendarDays = 2
    with np.errstate(all="ignore"):
        check(calc.calculateCalmarRatio(pairs(values, DAYS[: len(values)])), value, F64)


def test_kelly(calc):
    values = pairs(TRADE, DAYS[:5])
    p = 2 / 4.001
    b = 0.12142857142857143 / (0.022727272727272728 + 1e-6)
    check(calc.calculateKellyScore(values), p - (1 - p) / b, F64)
    check(calc.calculateKellyScore(pairs([1.0, 2.0, 4.0])), NAN, F64)
    assert calc.calculateKellyScore(pairs([1.0])) == (False, "calculateWinRate error")
    assert calc.logger.warns == ["calculateWinRate error"]


def test_kelly_with_b_zero_answers_none(calc):
    memo = {"average_win_loss_ratio": 0.0}
    assert calc.calculateKellyScore(pairs(TRADE, DAYS[:5]), measure_dict=memo) == (False, None)
    assert "kelly_score" not in memo


@pytest.mark.parametrize(
    "returns, percent, value, key",
    [
        ([0.01 * (i + 1) for i in range(100)], 0.05, 100 * sum(range(95, 101)) / sum(range(1, 101)),
         "top5Win_ratio"),
        ([0.01 * (i + 1) for i in range(10)], 0.05, 100 * 10 / 55, "top5Win_ratio"),
        ([0.01, 0.02, 0.03], 2, 100.0, "top5Win_ratio"),
        ([-0.01, -0.03, 0.05], -0.05, 75.0, "Low5WinRatio"),
    ],
)
def test_top_share(calc, returns, percent, value, key):
    values = [1.0]
    for r in returns:
        values.append(values[-1] * (1 + r))
    memo = {"RatioList": returns}
    ok, got = calc.calculateTopPercentIncomeRatio(pairs(values, [str(i) for i in range(len(values))]),
                                                  percent, measure_dict=memo)
    assert ok and type(got) is np.float64 and got == pytest.approx(value, rel=1e-9)
    assert memo[key] is got


def test_top_share_memo_is_per_share(calc):
    memo = {"RatioList": [0.01, -0.02], "top5Win_ratio": 1.0}
    assert calc.calculateTopPercentIncomeRatio([], 0.05, memo) == (True, 1.0)
    check(calc.calculateTopPercentIncomeRatio([], -0.05, measure_dict=memo), 100.0, F64)


@pytest.mark.parametrize(
    "returns, percent",
    [([], 0.05), ([0.0, -0.01], 0.05), ([0.0, 0.0], -0.05)],
)
def test_top_share_without_trades(calc, returns, percent):
    assert calc.calculateTopPercentIncomeRatio([], percent, {"RatioList": returns}) == (
        False, "No Trade list")


@pytest.mark.parametrize(
    "record, max_answer, min_answer",
    [
        ({"maxIncome": 50, "averageProfitYield": 10, "profitTimes": 10, "minIncome": -30,
          "averageLoseYield": -5, "lossesTimes": 12}, (True, 50.0), (True, 50.0)),
        ({"maxIncome": 50, "averageProfitYield": 10, "profitTimes": 0}, (False, None), (False, None)),
        ({}, (False, None), (False, None)),
        (None, (False, None), (False, None)),
    ],
)
def test_income_ratios(calc, record, max_answer, min_answer):
    assert calc.maxIncomeRatio(record) == max_answer
    assert calc.minIncomeRatio(record) == min_answer


@pytest.mark.parametrize(
    "text, expect",
    [
        ("20210106", "2021-01-06 00:00:00"),
        ("20210106,rest", "2021-01-06 00:00:00"),
        ("2021", "2021-- 00:00:00"),
    ],
)
def test_norm2standar(calc, text, expect):
    assert calc.norm2standar(text) == expect


def test_norm2standar_needs_text(calc):
    with pytest.raises(AttributeError):
        calc.norm2standar(20210106)


# ---- scores ----

def test_scores_keep_their_weights(calc):
    class Fixed(type(calc)):
        def calculateSharpeRatio(self, value_list, measure_dict=None):
            return True, 1.0

        def calculateYield(self, value_list, measure_dict=None):
            return True, 0.2

        def calculateBenchYield(self, value_list, measure_dict=None):
            return True, 0.1

        def calculateVolatility(self, value_list, measure_dict=None):
            return True, 0.25

        def calculateMaxDrawdown(self, value_list, measure_dict=None):
            return True, np.float64(0.1)

        def calculateAnnualizedReturns(self, value_list, measure_dict=None):
            return True, 0.5

    c = Fixed()
    memo = {"sharpe_ratio": 9.0}
    check(c.calculateStockScore([], memo), 0.3925, F64)
    check(c.calculateFuturesScore([], memo), 0.62, F64)
    assert list(memo) == ["sharpe_ratio", "stock_score", "futures_score"]


@pytest.mark.parametrize("method", ["calculateStockScore", "calculateFuturesScore"])
def test_short_runs_fail_their_sharpe(calc, method):
    calc.calendarDays = 5
    assert getattr(calc, method)(pairs([1.0, 2.0])) == (False, "calculateSharpeRatio error")


@pytest.mark.parametrize("order", ["days", "reversed", "interleaved", "extra keys"])
def test_day_keyed_reads_do_not_depend_on_dict_order(calc, order):
    set_benchmark(calc)
    items = list(calc.market_ratio_dict.items())
    if order == "reversed":
        items.reverse()
    elif order == "interleaved":
        items = items[1::2] + items[::2]
    elif order == "extra keys":
        items = [("20210101", 9.0)] + items[:2] + [("20210108x", 9.0), (20210111, 9.0)] + items[2:]
    calc.market_ratio_dict = dict(items)
    calc.market_price_dict = dict(reversed(list(calc.market_price_dict.items())))
    calc.calendarDays = 250
    values = pairs(VALUES)
    check(calc.calculateBeta(values), 66 / 43, F64)
    check(calc.calculateDownsideRisk(values), math.sqrt(250 * 0.0001 / 5), HOST)
    ok, (plus, minus) = calc.calculateDualAlpha(values)
    assert ok and math.isfinite(plus)


@pytest.mark.parametrize("memo", [None, {}])
def test_volatility_reads_the_instances_own_series(calc, memo):
    fresh = (lambda: None) if memo is None else dict
    class Mine(type(calc)):
        def getShouyiList(self, value_list, ratio=True, measure_dict=None):
            return True, [0.01, 0.03]

    c = Mine()
    check(c.calculateVolatility(pairs([1.0, 5.0, 7.0]), fresh()),
          math.sqrt(0.0002 / 1) * 15.811388300841896, HOST)
    c.getShouyiList = lambda value_list, ratio=True, measure_dict=None: (False, "x")
    assert c.calculateVolatility(pairs([1.0, 5.0, 7.0]), fresh()) == (False, "getShouyiList error")


@pytest.mark.parametrize("percent, error", [
    (float("inf"), "OverflowError: cannot convert float infinity to integer"),
    (float("-inf"), "OverflowError: cannot convert float infinity to integer"),
    (float("nan"), "ValueError: cannot convert float NaN to integer"),
])
def test_top_share_of_a_count_that_is_no_integer_fails(calc, percent, error):
    memo = {"RatioList": [0.02, -0.01, 0.03, -0.04]}
    ok, text = calc.calculateTopPercentIncomeRatio([], percent, measure_dict=memo)
    assert not ok and text.startswith("Traceback") and text.rstrip().endswith(error)
    assert set(memo) == {"RatioList"}


@pytest.mark.parametrize("percent, value, key", [(1e300, 100.0, "top5Win_ratio"),
                                                 (-1e300, 100.0, "Low5WinRatio")])
def test_top_share_of_a_huge_share_takes_the_whole_list(calc, percent, value, key):
    memo = {"RatioList": [0.02, -0.01, 0.03, -0.04]}
    check(calc.calculateTopPercentIncomeRatio([], percent, measure_dict=memo), value, F64)
    assert memo[key] == value
