import copy

import pytest

from corvane.mod.zelmo.modules.qycelery_utils import PerfMetrics as PM
import perf_support
from perf_support import CLOSES, DAYS, VALUES, PriceApi, frame, pairs

ANALYSER = ["alpha", "beta", "sharpe_ratio", "information_ratio", "max_drawdown", "sortino",
            "tracking_error", "downside_risk", "volatility", "annual_yield", "benchmark_yield",
            "benchmark_annual_yield"]

# The analyser's batch over the six-day fixture, in the order the measures stored their
# values (dependencies first).
EXPECTED = {
    "annual_yield": 16.8518,
    "beta": 1.5349,
    "alpha": 11.8414,
    "sharpe_ratio": 33.3071,
    "information_ratio": 9.3026,
    "max_drawdown": 0.03,
    "downside_risk": 0.0707,
    "sortino": 237.8604,
    "tracking_error": 0.1612,
    "volatility": 0.505,
    "benchmark_yield": 0.0295,
    "benchmark_annual_yield": 3.2756,
}


@pytest.fixture
def loaded(calc):
    assert calc.load(DAYS[0], DAYS[-1], "000300.SH") == (True, "load ok")
    return calc


def test_the_analyser_batch(loaded):
    ok, result = loaded.batchMeasure(pairs(VALUES), white_list=ANALYSER)
    assert ok is True
    assert list(result) == ["000300.SH", None] and result[None] is result["000300.SH"]
    inner = result["000300.SH"]
    assert list(inner) == list(EXPECTED)
    assert inner == EXPECTED
    assert all(type(v) is float for v in inner.values())
    assert loaded.logger.warns == []


def test_all_measures_run_by_default(loaded):
    ok, result = loaded.batchMeasure(pairs(VALUES))
    inner = result["000300.SH"]
    # alpha- rests on two days (NaN), so it is reported as None; every other key has a number.
    assert sorted(inner) == sorted(loaded.measure_list)
    assert inner["alpha-"] is None
    assert [k for k, v in inner.items() if v is None] == ["alpha-"]
    assert inner["trade_times"] == 5.0 and inner["win_times"] == 3.0
    assert inner["beta+"] == 1.5 and inner["beta-"] == 2.0
    assert "RatioList" not in inner and "yield" in inner


def test_deny_list_and_unknown_keys(loaded):
    ok, result = loaded.batchMeasure(pairs(VALUES), white_list=["beta", "nope", "beta", "nope"],
                                     black_list=["alpha"])
    assert result["000300.SH"] == {"beta": 1.5349}
    assert loaded.logger.warns == ["unknown function for measure:nope"] * 2
    ok, result = loaded.batchMeasure(pairs(VALUES), black_list=loaded.measure_list[1:])
    assert list(result[None]) == ["standard"]


def test_a_failed_measure_is_retried_and_logged(loaded):
    ok, result = loaded.batchMeasure(pairs([0.0, 1.0], DAYS[:2]), white_list=["win_rate", "win_rate"])
    assert ok is True and result[None] == {}
    assert loaded.logger.warns == ["calculate measure win_rate fail-warn"] * 2


def test_given_memo_values_are_reported_and_kept(loaded):
    memo = {"sharpe_ratio": 1.23456}
    before = copy.deepcopy(memo)
    ok, result = loaded.batchMeasure(pairs(VALUES), white_list=["sharpe_ratio"], measure_dict=memo)
    assert result["000300.SH"] == {"sharpe_ratio": 1.2346} and memo == before


@pytest.mark.parametrize(
    "stored, reported, warns",
    [
        (float("nan"), None, []),
        (float("inf"), None, []),
        (float("-inf"), None, []),
        (-0.00001, -0.0, []),
        (5, 5.0, []),
        (0.123456, 0.1235, []),
        (None, None, ["convert measure beta fail-warn: "]),
        ("x", None, ["convert measure beta fail-warn: "]),
    ],
)
def test_conversion(loaded, stored, reported, warns):
    ok, result = loaded.batchMeasure(pairs(VALUES), white_list=["beta"], measure_dict={"beta": stored})
    value = result[None]["beta"]
    assert value == reported and type(value) is type(reported)
    assert [w[: len("convert measure beta fail-warn: ")] for w in loaded.logger.warns] == warns


def test_one_run_of_a_dual_measure(loaded, monkeypatch):
    calls = []
    real = loaded.calculateDualBeta

    def counting(value_list, measure_dict=None):
        calls.append(1)
        return real(value_list, measure_dict=measure_dict)

    loaded.measure_function["beta+"] = loaded.measure_function["beta-"] = counting
    ok, result = loaded.batchMeasure(pairs(VALUES), white_list=["beta+", "beta-"])
    assert len(calls) == 1 and result[None] == {"beta+": 1.5, "beta-": 2.0}
    ok, result = loaded.batchMeasure(pairs(VALUES), white_list=["beta+"])
    assert result[None] == {"beta+": 1.5}


def test_codes_not_prepared_and_the_none_key(calc):
    calc.hq_api = PriceApi({"A": frame(CLOSES)})
    calc.load(DAYS[0], DAYS[-1], "A")
    calc.index_code_list = ["A", "B"]
    ok, result = calc.batchMeasure(pairs(VALUES), white_list=["beta"])
    assert list(result) == ["A", None] and result[None] is result["A"]
    assert calc.logger.warns == ["prepare index not ok,code:B"]
    calc.index_code_list = []
    assert calc.batchMeasure(pairs(VALUES)) == (True, {})


def test_alignment(loaded):
    values = pairs(VALUES)
    assert loaded.modValueList(values) is values
    partial = values[:2] + values[3:] + [("20210116", 1.0)]
    aligned = loaded.modValueList(partial)
    assert aligned == values[:2] + values[3:]
    assert loaded.date_list == DAYS[:2] + DAYS[3:]
    assert [d for d, _ in loaded.market_price_list] == loaded.date_list
    assert [d for d, _ in loaded.market_ratio_list] == DAYS[1:2] + DAYS[3:]
    loaded.calculate_no_index = True
    assert loaded.modValueList(partial) is partial


def test_a_later_start_keeps_its_first_ratio(loaded):
    ok, result = loaded.batchMeasure(pairs(VALUES[1:], DAYS[1:]), white_list=["average_extra_yield"])
    assert len(loaded.market_ratio_list) == 5
    # Each return against its own day's ratio (not shifted by one).
    assert result[None]["average_extra_yield"] == round(sum([-0.01, 0.02, 0.0, 0.01]) / 4, 4)


@pytest.mark.parametrize("days", [["2021-01-06", "2021-01-07"], [DAYS[0], "20210116"]])
def test_a_run_sharing_under_two_days_fails_its_measures(loaded, days):
    ok, result = loaded.batchMeasure(pairs([100.0, 110.0], days), white_list=["annual_yield", "volatility"])
    assert ok is True and result[None] == {}
    assert loaded.logger.warns[-2:] == ["calculate measure annual_yield fail-warn",
                                        "calculate measure volatility fail-warn"]


def test_an_empty_run_measures_empty_lists(loaded):
    ok, result = loaded.batchMeasure([], white_list=["trade_times", "annual_yield"])
    assert result[None] == {"trade_times": -1.0, "annual_yield": 0.0}
    assert loaded.date_list == []


def test_a_measure_answering_no_pair_fails_the_batch(loaded):
    loaded.measure_function["beta"] = lambda value_list, measure_dict=None: 1.0
    ok, text = loaded.batchMeasure(pairs(VALUES), white_list=["beta"])
    assert ok is False and text.startswith("Traceback")


def test_the_white_list_defaults_to_all_keys():
    c = PM.PerfMetrics()
    assert c.getWhiteMeasureList() == c.measure_list
    assert c.getWhiteMeasureList() is not c.measure_list


def test_filter_item_list(calc):
    assert calc.filterItemList([("a", 1), ("b", 2)], {"b"}) == [("b", 2)]
    with pytest.raises(ValueError):
        calc.filterItemList([("a", 1, 2)], {"a"})


@pytest.mark.parametrize(
    "days, unchanged",
    [
        (DAYS, True),
        (list(reversed(DAYS)), True),          # the same days in another order
        (DAYS[:1] + DAYS[:5], False),           # a day twice, one missing
    ],
)
def test_alignment_keeps_a_run_of_the_benchmarks_days(loaded, days, unchanged):
    values = pairs(VALUES, days)
    aligned = loaded.modValueList(values)
    assert (aligned is values) is unchanged
    if not unchanged:
        assert aligned == values and loaded.date_list == DAYS[:5]


def test_operations_replaced_on_the_instance_or_a_subclass_are_the_ones_run(calendar):
    from perf_support import calculator

    class Mine(PM.PerfMetrics):
        def calculateYield(self, value_list, measure_dict=None):
            return True, 0.21

        def calculateMaxDrawdown(self, value_list, measure_dict=None):
            return True, 0.5

    calc = calculator(Mine)
    calc.load(DAYS[0], DAYS[-1], "000300.SH")
    calc.countCalendarDays = lambda start, end: (True, 500)
    ok, result = calc.batchMeasure(pairs(VALUES), white_list=["annual_yield", "max_drawdown",
                                                                "calmar_ratio"])
    # The replaced measures store nothing in the memo, so only what the class's own
    # measures stored is reported; both read the replacements.
    assert result[None] == {"annual_yield": round(1.21 ** 0.5 - 1, 4),
                            "calmar_ratio": round((1.21 ** 0.5 - 1) / 0.5, 4)}


@pytest.mark.parametrize("change", ["dict", "list"])
def test_a_batch_sees_changes_made_between_its_measures(calendar, change):
    """What a batch reads once is read again when the benchmark ratios or the run's rows
    change under it."""
    from perf_support import calculator

    class Changing(PM.PerfMetrics):
        def calculateTrackingError(self, value_list, measure_dict=None):
            if change == "dict":
                self.market_ratio_dict[DAYS[3]] = 0.5
            else:
                value_list[3] = (DAYS[3], value_list[3][1] * 2)
            return super().calculateTrackingError(value_list, measure_dict=measure_dict)

    calc = calculator(Changing)
    calc.load(DAYS[0], DAYS[-1], "000300.SH")
    values = pairs(VALUES)
    ok, result = calc.batchMeasure(values, white_list=["information_ratio", "tracking_error"])
    fresh = calculator()
    fresh.load(DAYS[0], DAYS[-1], "000300.SH")
    fresh.market_ratio_dict = calc.market_ratio_dict
    ok, expected = fresh.calculateTrackingError(values)
    assert result[None]["tracking_error"] == round(expected, 4)
    # Against the ratios and rows read before the change the value would differ.
    assert round(expected, 4) != 0.1612


class Snooping(PM.PerfMetrics):
    """Python measures that note the memo as they find it."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def calculateWinRate(self, value_list, measure_dict=None):
        self.seen.append(list(measure_dict.items()))
        return super().calculateWinRate(value_list, measure_dict=measure_dict)

    def calculateAverageYield(self, value_list, measure_dict=None):
        self.seen.append(list(measure_dict.items()))
        return super().calculateAverageYield(value_list, measure_dict=measure_dict)


def memo_by_hand(calc, value_list, keys):
    """The memo the measures of `keys` leave when called one by one outside a batch."""
    memo = {}
    for key in keys:
        calc.getMeasureFunction(key)(value_list, measure_dict=memo)
    return list(memo.items())


@pytest.mark.parametrize("keys", [
    ["volatility", "max_drawdown", "win_rate"],                  # the returns read later
    ["volatility", "average_yield", "max_drawdown", "win_rate"],
    ["max_drawdown", "win_rate", "volatility"],                  # read before computing
    ["volatility", "top5Win_ratio", "max_drawdown", "average_yield"],
])
def test_python_measures_find_the_memo_the_parts_describe(calendar, keys):
    snoop = perf_support.calculator(Snooping)
    assert snoop.load(DAYS[0], DAYS[-1], "000300.SH") == (True, "load ok")
    ok, result = snoop.batchMeasure(pairs(VALUES), white_list=keys)
    assert ok is True
    plain = perf_support.calculator()
    assert plain.load(DAYS[0], DAYS[-1], "000300.SH") == (True, "load ok")
    # Each Python measure found what the measures before it leave in a memo.
    snapped = [k for k in keys if k in ("win_rate", "average_yield")]
    assert len(snoop.seen) == len(snapped)
    for seen, key in zip(snoop.seen, snapped):
        before = keys[:keys.index(key)]
        assert seen == memo_by_hand(plain, pairs(VALUES), before)
    assert list(result[None]) == [k for k, _ in memo_by_hand(plain, pairs(VALUES), keys)
                                  if k in keys]


def test_the_returns_reported_under_their_own_key(loaded):
    ok, result = loaded.batchMeasure(pairs(VALUES), white_list=["volatility", "RatioList"])
    assert ok is True and list(result[None]) == ["RatioList", "volatility"]
    assert result[None]["RatioList"] is None
    assert "convert measure RatioList fail-warn" in loaded.logger.warns[-1]


def test_batches_in_threads_answer_as_alone(calendar, in_threads):
    import numpy as np

    rng = np.random.default_rng(3)
    n = 20000  # the kernels release the GIL from 4,096 values
    days = [str(30000000 + i) for i in range(n)]
    closes = (3000.0 * np.cumprod(1 + rng.normal(0, 0.01, n))).tolist()
    values = (1e6 * np.cumprod(1 + rng.normal(0, 0.01, n))).tolist()

    def made():
        c = perf_support.calculator()
        perf_support.set_benchmark(c, closes, days)
        c.index_code_list = ["X"]
        c.init_codeIndexData("X")
        c.calendarDays = n - 1
        return c

    alone = made().batchMeasure(list(zip(days, values)), white_list=ANALYSER)
    answers = []

    def run():
        for _ in range(5):
            answers.append(made().batchMeasure(list(zip(days, values)), white_list=ANALYSER))

    assert in_threads(run, 4) == []
    assert len(answers) == 20 and all(a == alone for a in answers)


@pytest.mark.parametrize("change", ["rows", "ratios", "days"])
def test_a_logger_changing_the_data_between_measures(calendar, change):
    """A batch keeps what it read only until code of the caller runs: here the logger, told of
    an unknown key between two measures."""
    from perf_support import calculator

    values = pairs(VALUES)
    calc = calculator()
    calc.load(DAYS[0], DAYS[-1], "000300.SH")

    def changed(text):
        if "unknown function" not in text:
            return
        if change == "rows":
            values[3] = (DAYS[3], values[3][1] * 2)
        elif change == "ratios":
            calc.market_ratio_dict[DAYS[3]] = 0.5
        else:
            # Same texts, other objects: the load's days are no longer the ones in the list.
            calc.date_list[:] = [d[:4] + d[4:] for d in calc.date_list]
            calc.market_ratio_dict[DAYS[2]] = -0.25

    calc.logger.warn = changed
    ok, result = calc.batchMeasure(values, white_list=["max_drawdown", "no_such_measure",
                                                        "volatility", "beta", "tracking_error"])
    assert ok is True
    before = calculator()
    before.load(DAYS[0], DAYS[-1], "000300.SH")
    assert result[None]["max_drawdown"] == round(before.calculateMaxDrawdown(pairs(VALUES))[1], 4)
    after = calculator()
    perf_support.set_benchmark(after)
    after.market_ratio_dict = dict(calc.market_ratio_dict)
    after.calendarDays = calc.calendarDays
    for key, measure in [("volatility", after.calculateVolatility), ("beta", after.calculateBeta),
                         ("tracking_error", after.calculateTrackingError)]:
        assert result[None][key] == round(measure(values)[1], 4), key


@pytest.mark.parametrize("change", [None, "ratio", "ratio removed", "days as other objects",
                                    "a day dropped", "fields of another code"])
def test_batches_after_a_load_answer_as_on_fields_set_by_hand(calendar, change):
    """What `load` keeps of the ratios is used only while the fields are as it left them."""
    from perf_support import calculator

    frames = {"000300.SH": frame(CLOSES), "B": frame([c * (1 + i / 50) for i, c in
                                                       enumerate(CLOSES)])}
    loaded_calc = calculator(frames=frames)
    assert loaded_calc.load(DAYS[0], DAYS[-1], ["000300.SH"]) == (True, "load ok")
    if change == "ratio":
        loaded_calc.market_ratio_dict[DAYS[4]] = 0.07
    elif change == "ratio removed":
        del loaded_calc.market_ratio_dict[DAYS[4]]
    elif change == "days as other objects":
        loaded_calc.date_list[:] = ["".join(d) for d in loaded_calc.date_list]
    elif change == "a day dropped":
        loaded_calc.date_list.remove(DAYS[2])
    elif change == "fields of another code":
        other = calculator(frames=frames)
        other.load(DAYS[0], DAYS[-1], "B")
        for name in ("date_list", "market_price_dict", "market_ratio_dict", "market_price_list",
                     "market_ratio_list"):
            getattr(loaded_calc, name + "_dict")["000300.SH"] = getattr(other, name)
    by_hand = calculator(frames=frames)
    for name in ("date_list", "market_price_dict", "market_ratio_dict", "market_price_list",
                 "market_ratio_list"):
        registry = getattr(loaded_calc, name + "_dict")["000300.SH"]
        setattr(by_hand, name, copy.copy(registry))
    by_hand.index_code_list = ["000300.SH"]
    by_hand.init_codeIndexData("000300.SH")
    for _ in range(2):
        answer = loaded_calc.batchMeasure(pairs(VALUES), white_list=ANALYSER + ["beta+", "alpha+"])
        assert answer == by_hand.batchMeasure(pairs(VALUES), white_list=ANALYSER + ["beta+",
                                                                                    "alpha+"])
    assert answer[0] is True
    if change is None:
        assert all(answer[1][None][k] == v for k, v in EXPECTED.items())


def test_what_a_load_keeps_goes_with_the_calculator(calendar):
    import gc
    import sys

    from perf_support import calculator

    calc = calculator()
    assert calc.load(DAYS[0], DAYS[-1], "000300.SH") == (True, "load ok")
    ratios = calc.market_ratio_dict
    assert calc.batchMeasure(pairs(VALUES), white_list=["beta"])[0] is True
    del calc
    gc.collect()
    # Only this function's name (and the call's argument) still hold the ratio dict.
    assert sys.getrefcount(ratios) == 2


class RatioTable(dict):
    pass


@pytest.mark.parametrize("ratios", ["in day order", "in reverse order", "an int ratio",
                                    "a dict subclass", "a day missing", "a key of other text"])
def test_a_batch_on_fields_set_by_hand_reads_the_ratios_as_the_measures_alone(calendar, ratios):
    """A run on exactly the benchmark's days has the ratios of those days read on the batch's
    walk over it; whatever the ratio table holds, the answers are those of the measures."""
    def made():
        c = perf_support.calculator()
        perf_support.set_benchmark(c)
        table = c.market_ratio_dict
        if ratios == "in reverse order":
            table = dict(reversed(list(table.items())))
        elif ratios == "an int ratio":
            table[DAYS[2]] = 0
        elif ratios == "a dict subclass":
            table = RatioTable(table)
        elif ratios == "a day missing":
            del table[DAYS[3]]
        elif ratios == "a key of other text":
            table["2021011"] = table.pop(DAYS[4])
        c.market_ratio_dict = table
        c.index_code_list = ["000300.SH"]
        c.init_codeIndexData("000300.SH")
        return c

    ok, result = made().batchMeasure(pairs(VALUES), white_list=ANALYSER)
    assert ok is True
    alone = dict(memo_by_hand(made(), pairs(VALUES), ANALYSER))
    assert result[None] == {k: round(v, 4) for k, v in alone.items() if k in ANALYSER}
    if ratios == "in day order":
        assert result[None] == EXPECTED
    if ratios in ("a day missing", "a key of other text"):
        assert "beta" not in result[None]
