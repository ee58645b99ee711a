import math

import pandas as pd
import pytest

from perf_support import CALENDAR, CLOSES, DAYS, PriceApi, calculator, frame, pairs

WRONG = "getTargetIndexDateData wrong code:%s"


def test_load_fills_the_current_fields_and_registries(calc):
    assert calc.load(DAYS[0], DAYS[-1], "000300.SH") == (True, "load ok")
    assert calc.index_code_list == ["000300.SH"]
    assert calc.date_list == DAYS
    assert calc.market_price_list == list(zip(DAYS, CLOSES))
    assert calc.market_price_dict == dict(zip(DAYS, CLOSES))
    assert [d for d, _ in calc.market_ratio_list] == DAYS[1:]
    assert [r for _, r in calc.market_ratio_list] == pytest.approx([0.01, -0.02, 0.03, -0.01, 0.02])
    assert all(type(r) is float for _, r in calc.market_ratio_list)
    assert calc.date_list_dict["000300.SH"] is calc.date_list
    assert calc.market_ratio_list_dict["000300.SH"] is calc.market_ratio_list
    call = calc.hq_api.calls[0]
    assert call == dict(symbol="000300.SH", start_date=DAYS[0], end_date=DAYS[-1],
                        fields=["close"], fq="post")


@pytest.mark.parametrize("code", [None, "", []])
def test_a_false_code_loads_the_default_index(calc, code):
    assert calc.load(DAYS[0], DAYS[-1], code) == (True, "load ok")
    assert calc.index_code_list == ["000300.SH"]


def test_non_trading_days_are_dropped_and_ratios_skip_the_gap(calc):
    days = ["20210109"] + DAYS[:3]  # a Saturday first
    calc.hq_api = PriceApi({"X": frame([5.0, 10.0, 20.0, 10.0], days)})
    assert calc.load(DAYS[0], DAYS[2], "X")[0] is True
    assert calc.date_list == DAYS[:3]
    assert calc.market_ratio_list == [(DAYS[1], 1.0), (DAYS[2], -0.5)]


def test_a_list_of_codes_stops_at_an_empty_one(calc):
    codes = ["A", "B", "C"]
    calc.hq_api = PriceApi({"A": frame(CLOSES), "C": frame(CLOSES)})
    assert calc.load(DAYS[0], DAYS[-1], codes) == (False, WRONG % "B")
    assert calc.index_code_list is codes
    assert list(calc.date_list_dict) == ["A"] and calc.date_list == DAYS
    assert calc.logger.warns == []


@pytest.mark.parametrize(
    "closes, days",
    [
        ([], []),                                       # no bars at all
        ([1.0, 2.0], ["20210109", "20210110"]),         # bars, but on no trading day
    ],
)
def test_a_code_without_a_trading_day_fails_the_load(calc, closes, days):
    calc.hq_api = PriceApi({"X": frame(closes, days)})
    assert calc.load(DAYS[0], DAYS[-1], "X") == (False, WRONG % "X")
    assert "X" not in calc.date_list_dict


@pytest.mark.parametrize(
    "closes, expect",
    [
        ([100.0, 0.0, 50.0], "ZeroDivisionError"),
        ([100.0, math.nan, 50.0], None),
    ],
)
def test_a_zero_close_fails_and_a_nan_close_carries(calc, closes, expect):
    calc.hq_api = PriceApi({"X": frame(closes, DAYS[:3])})
    ok, text = calc.load(DAYS[0], DAYS[2], "X")
    if expect:
        assert ok is False and expect in text and calc.logger.warns == [text]
    else:
        assert ok is True
        assert all(math.isnan(r) for _, r in calc.market_ratio_list)


def test_a_price_function_error_is_logged_and_answered(calc):
    def broken(*a, **k):
        raise RuntimeError("no data source")

    calc.hq_api = broken
    ok, text = calc.load(DAYS[0], DAYS[-1], "X")
    assert ok is False and "RuntimeError: no data source" in text
    assert calc.logger.warns == [text]


def test_each_load_has_its_own_period(calc):
    """A reused calculator counts each period's days and price mode afresh."""
    today = pd.Timestamp.now().strftime("%Y%m%d")
    calc.load(DAYS[0], today, "000300.SH")
    assert calc.fq is None and calc.hq_api.calls[-1]["fq"] is None
    assert calc.countCalendarDays(DAYS[0], DAYS[2]) == (True, 2)
    calc.raw_load("000300.SH")
    assert calc.calculate_no_index is True
    calc.load(DAYS[0], DAYS[-1], "000300.SH")
    assert calc.fq == "post" and calc.hq_api.calls[-1]["fq"] == "post"
    assert calc.calendarDays is None and calc.calculate_no_index is False
    assert calc.countCalendarDays(DAYS[0], DAYS[-1]) == (True, 5)


def test_a_price_mode_the_caller_cleared_stays_cleared(calc):
    calc.load(DAYS[0], DAYS[-1], "000300.SH")
    calc.fq = None
    calc.load(DAYS[0], DAYS[-1], "000300.SH")
    assert calc.fq is None and calc.hq_api.calls[-1]["fq"] is None
    # A mode the caller sets after a load of today's period is the one later loads use.
    calc.fq = "post"
    calc.load(DAYS[0], pd.Timestamp.now().strftime("%Y%m%d"), "000300.SH")
    calc.fq = "pre"
    calc.load(DAYS[0], DAYS[-1], "000300.SH")
    assert calc.fq == "pre" and calc.hq_api.calls[-1]["fq"] == "pre"


def test_raw_load_registers_without_prices(calc):
    calc.load(DAYS[0], DAYS[-1], "B")
    calc.hq_api.calls.clear()
    assert calc.raw_load(["C", "D"]) == (True, "load ok")
    assert calc.hq_api.calls == [] and calc.calculate_no_index is True
    assert calc.date_list_dict["C"] is calc.date_list_dict["D"]
    assert calc.getAllBenchMarkValueList() == {}


def test_check_and_select(calc):
    calc.hq_api = PriceApi({"A": frame(CLOSES), "B": frame(CLOSES[:3], DAYS[:3])})
    calc.load(DAYS[0], DAYS[-1], ["A", "B"])
    assert calc.date_list == DAYS[:3]
    assert calc.checkAndPreIndexOk("Z") is False and calc.date_list == DAYS[:3]
    assert calc.checkAndPreIndexOk("A") is True
    assert calc.date_list is calc.date_list_dict["A"]
    assert calc.getBenchMarkPriceList() is calc.market_price_list
    assert calc.getBenchMarkRatioList() is calc.market_ratio_list


@pytest.mark.parametrize(
    "start, end, answer",
    [
        ("20210105", "20210111", (True, 4)),      # start day, three days between, end excluded
        ("20210109", "20210113", (True, 3)),      # a Saturday start counts once
        ("20210111", "20210111", (False, "no trading days")),
        ("20210112", "20210111", (False, "no trading days")),
    ],
)
def test_count_calendar_days(calc, start, end, answer):
    assert calc.countCalendarDays(start, end) == answer
    assert calc.calendarDays == (answer[1] if answer[0] else None)
    if answer[0]:
        # The first count stands for any later days.
        assert calc.countCalendarDays("20210104", "20210115") == answer


def test_count_failure_is_answered(calc):
    ok, text = calc.countCalendarDays(20210105, "20210111")
    assert ok is False and "TypeError" in text


def test_risk_free_rate(calc):
    assert calc.getRiskFreeRate(None, object()) == (True, 0.0325)


@pytest.mark.parametrize(
    "kwargs, expect",
    [
        ({}, [100000.0, 100000.0 * 0.999 * 1.01, 100000.0 * 0.999 * 1.01 * 0.98 * 0.999]),
        ({"cache": 10.0, "buy_commission": 0, "sell_commission": 0}, [10.0, 10.1, 9.898]),
    ],
)
def test_simulate_benchmark(calc, kwargs, expect):
    calc.hq_api = PriceApi({"X": frame([100.0, 101.0, 98.98], DAYS[:3])})
    calc.load(DAYS[0], DAYS[2], "X")
    ok, values = calc.simulateBenchMark(**kwargs)
    assert ok and values is calc.getAllBenchMarkValueList()
    assert [d for d, _ in values["X"]] == DAYS[:3]
    assert [v for _, v in values["X"]] == pytest.approx(expect, rel=1e-12)
    assert calc.getBenchMarkValueList() is values["X"]


def test_simulate_skips_codes_not_loaded(calc):
    calc.hq_api = PriceApi({"A": frame([100.0], DAYS[:1]), "C": frame([5.0, 6.0], DAYS[:2])})
    calc.load(DAYS[0], DAYS[2], "A")
    calc.index_code_list = ["A", "B"]
    ok, values = calc.simulateBenchMark()
    assert ok and list(values) == ["A"]
    assert values["A"] == [(DAYS[0], 100000.0 * 0.999)]
    assert calc.logger.infos == ["prepare index not ok,code:B"]


@pytest.mark.parametrize(
    "text, expect",
    [
        ("", []),
        ("20210106;100.0,20210107;101.5,", [("20210106", 100.0), ("20210107", 101.5)]),
        ("20210106; 1e2 ,,20210107;-.5", [("20210106", 100.0), ("20210107", -0.5)]),
        (" 20210106;100", [(" 20210106", 100.0)]),
    ],
)
def test_value_text(calc, text, expect):
    ok, values = calc.getValueListFromBackTestJson({"everydayIncomeStr": text})
    assert ok is True and values == expect
    assert all(type(v) is float for _, v in values)


@pytest.mark.parametrize(
    "record",
    [
        {"everydayIncomeStr": "20210106"},
        {"everydayIncomeStr": "20210106;1;2"},
        {"everydayIncomeStr": "20210106;abc"},
        {"everydayIncomeStr": "20210106;nan"},
        {"everydayIncomeStr": "20210106;1_000"},
        {"everydayIncomeStr": " "},
        {"other": ""},
    ],
)
def test_bad_value_text_fails_whole(calc, record):
    ok, text = calc.getValueListFromBackTestJson(record)
    assert ok is False and text.startswith("Traceback")
