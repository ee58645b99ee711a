import datetime
import types

import pandas as pd
import pytest

import corvane.mod.zelmo.research.research_data as research
from corvane.mod.zelmo.modules.qycelery_utils import trade_calendar as tc

# Two weeks, then a three-day week before a holiday gap (2021-02-11 .. 2021-02-17).
DAYS = (
    list(pd.bdate_range("2021-01-04", "2021-01-15"))
    + list(pd.bdate_range("2021-02-08", "2021-02-10"))
    + [pd.Timestamp("2021-02-18")]
)
TEXTS = [d.strftime("%Y%m%d") for d in DAYS]
MARKETS = [None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"]


def at(day, hour=0, minute=0):
    return datetime.datetime.strptime(day, "%Y%m%d").replace(hour=hour, minute=minute)


def clear_memos():
    tc.getAllTradeDays.__wrapped__.cache_clear()
    tc.getRawTradeDays.__wrapped__.cache_clear()


@pytest.fixture(autouse=True)
def calendar():
    research.set_all_trade_days(DAYS)
    clear_memos()
    yield
    research.set_all_trade_days(None)
    clear_memos()


@pytest.fixture
def counted(monkeypatch):
    """Replaces every calendar source with one that counts its calls."""
    calls = []

    def source():
        calls.append(1)
        return pd.DatetimeIndex(DAYS)

    for key in MARKETS:
        monkeypatch.setitem(tc.Market_Calendar_API, key, source)
    return calls


def test_calendar_table():
    assert list(tc.Market_Calendar_API) == MARKETS
    assert all(f is research.get_all_trade_days for f in tc.Market_Calendar_API.values())
    assert tc.get_all_trade_days is research.get_all_trade_days
    assert tc.getAllTradeDays.__wrapped__.cache_info().maxsize == 7
    assert tc.getAllTradeDays.__name__ == "getAllTradeDays"


def test_all_trade_days_for_every_market():
    assert tc.getAllTradeDays() == TEXTS
    for market in MARKETS:
        assert tc.getAllTradeDays(market) == TEXTS
    raw = tc.getRawTradeDays("FUND")
    assert isinstance(raw, pd.DatetimeIndex) and list(raw) == DAYS


@pytest.mark.parametrize("market", ["a", "SPOT", ""])
def test_unknown_market_raises_key_error_and_is_not_memoised(market):
    with pytest.raises(KeyError) as info:
        tc.getAllTradeDays(market)
    assert info.value.args == (market,)
    with pytest.raises(KeyError):
        tc.getRawTradeDays(market=market)
    assert tc.getAllTradeDays.__wrapped__.cache_info().currsize == 0
    with pytest.raises(KeyError):
        tc.getDateRange(at("20210104"), at("20210108"), market)


def test_every_caller_gets_a_fresh_list():
    first = tc.getAllTradeDays()
    first.append("20991231")
    second = tc.getAllTradeDays()
    second.clear()
    assert tc.getAllTradeDays() == TEXTS
    assert tc.getAllTradeDays() is not tc.getAllTradeDays()
    raw = tc.getRawTradeDays()
    assert raw is not tc.getRawTradeDays() and raw is not research.get_all_trade_days()


def test_memo_keys_are_the_arguments_as_passed(counted):
    tc.getAllTradeDays()
    tc.getAllTradeDays("A")
    tc.getAllTradeDays(market="A")
    assert len(counted) == 3
    for _ in range(3):
        tc.getAllTradeDays()
        tc.getAllTradeDays("A")
        tc.getAllTradeDays(market="A")
    assert len(counted) == 3
    # The raw index has a memo of its own.
    tc.getRawTradeDays("A")
    tc.getRawTradeDays("A")
    assert len(counted) == 4


def test_list_helpers_read_through_the_memo(counted):
    tc.judgeTradeDay(at("20210104"))
    tc.getDateRange(at("20210104"), at("20210108"))
    tc.getDateCount(at("20210104"), 3)
    tc.getLastTradeDay(at("20210105"))
    assert len(counted) == 1


def test_source_errors_pass_through_and_are_not_memoised(monkeypatch):
    failures = [RuntimeError("calendar store unavailable")]

    def flaky():
        if failures:
            raise failures.pop()
        return pd.DatetimeIndex(DAYS)

    monkeypatch.setitem(tc.Market_Calendar_API, "METAL", flaky)
    with pytest.raises(RuntimeError, match="calendar store unavailable"):
        tc.getAllTradeDays("METAL")
    assert tc.getAllTradeDays("METAL") == TEXTS


def test_market_is_passed_on(monkeypatch):
    monkeypatch.setitem(
        tc.Market_Calendar_API, "FUTURES", lambda: pd.DatetimeIndex(DAYS[:3])
    )
    assert tc.getDateRange(at("20210101"), at("20210115"), "FUTURES") == TEXTS[:3]
    assert tc.getDateRange(at("20210101"), at("20210115"), market="FUTURES") == TEXTS[:3]
    assert tc.getDateRange(at("20210101"), at("20210115")) == TEXTS[:10]
    assert tc.next_trade_day(at("20210104"), "FUTURES") == DAYS[1]
    with pytest.raises(IndexError):
        tc.next_trade_day(at("20210106"), "FUTURES")


@pytest.mark.parametrize(
    "when, expected",
    [
        (at("20210104"), True),
        (at("20210115", 15), True),
        (pd.Timestamp("2021-02-18 23:59"), True),
        (at("20210109", 10), False),
        (at("20210212", 10), False),
        (datetime.date(2021, 1, 5), True),
    ],
)
def test_judge_trade_day(when, expected):
    assert tc.judgeTradeDay(when) is expected
    assert tc.judgeTradeDay(myTime=when, market="STOCK") is expected


@pytest.mark.parametrize(
    "when, expected",
    [
        (at("20210105", 9, 29), False),
        (at("20210105", 9, 30), True),
        (at("20210105", 11, 45), True),
        (at("20210105", 20), True),
        (at("20210105", 23, 59), True),
        (at("20210109", 10), False),
        (at("20210212", 20), False),
    ],
)
def test_is_market_open(when, expected):
    assert tc.isMarketOpen(when) is expected


@pytest.mark.parametrize(
    "func", [tc.judgeTradeDay, tc.isMarketOpen, tc.getLastTradeDay]
)
def test_time_without_strftime(func):
    with pytest.raises(AttributeError):
        func("20210104")


class BytesDay:
    """A time whose strftime gives bytes, which do not sort among the texts."""

    def strftime(self, fmt):
        return b"20210105"


@pytest.mark.parametrize(
    "call",
    [
        lambda t: tc.getLastTradeDay(t),
        lambda t: tc.getDateRange(t, at("20210108")),
        lambda t: tc.getDateCount(t, 2),
    ],
)
def test_day_text_is_used_as_strftime_gives_it(call):
    assert tc.judgeTradeDay(BytesDay()) is False
    with pytest.raises(TypeError):
        call(BytesDay())


class LongClock:
    """A trading day whose hour-and-minute text is a number beyond 64 bits."""

    def strftime(self, fmt):
        return "20210105" if fmt == "%Y%m%d" else "9" * 30


def test_results_are_the_hosts_own_arithmetic():
    assert tc.isMarketOpen(LongClock()) is True
    # A search that gives several positions has no single day before it.
    with pytest.raises(ValueError, match="ambiguous"):
        tc.prev_trade_day([at("20210105"), at("20210106")])


def test_false_time_means_now(monkeypatch):
    fake_now = at("20210105", 9, 45)
    fake = types.SimpleNamespace(
        datetime=types.SimpleNamespace(now=lambda: fake_now)
    )
    monkeypatch.setattr(tc, "datetime", fake)
    assert tc.judgeTradeDay() is True
    assert tc.isMarketOpen(None) is True
    assert tc.isMarketOpen(0) is True
    assert tc.getLastTradeDay("") == "20210104"
    assert tc.prev_trade_day() == DAYS[1]
    assert tc.next_trade_day(myTime=None) == DAYS[2]
    fake_now = at("20210109", 12)
    assert tc.judgeTradeDay() is False and tc.isMarketOpen() is False


@pytest.mark.parametrize(
    "when, expected",
    [
        (at("20210105", 10), "20210105"),
        (at("20210105"), "20210104"),
        (at("20210111"), "20210108"),
        (at("20210215"), "20210210"),
        (at("20210101"), "20210104"),
        (at("20210104"), "20210104"),
        (at("20210301"), "20210218"),
    ],
)
def test_prev_trade_day(when, expected):
    out = tc.prev_trade_day(when)
    assert isinstance(out, pd.Timestamp) and out == pd.Timestamp(expected)


@pytest.mark.parametrize(
    "when, expected",
    [
        (at("20210105"), "20210106"),
        (at("20210105", 10), "20210106"),
        (at("20210108", 16), "20210111"),
        (at("20210210"), "20210218"),
        (at("20210101"), "20210104"),
    ],
)
def test_next_trade_day(when, expected):
    out = tc.next_trade_day(when)
    assert isinstance(out, pd.Timestamp) and out == pd.Timestamp(expected)


@pytest.mark.parametrize("when", [at("20210218"), at("20210218", 10), at("20210301")])
def test_next_trade_day_past_the_end(when):
    with pytest.raises(IndexError):
        tc.next_trade_day(when)


def test_empty_calendar():
    research.set_all_trade_days([])
    clear_memos()
    with pytest.raises(IndexError):
        tc.prev_trade_day(at("20210105"))
    with pytest.raises(IndexError):
        tc.next_trade_day(at("20210105"))
    assert tc.getDateRange(at("20210104"), at("20210108")) == []
    assert tc.getDateCount(at("20210104"), 3) == []


@pytest.mark.parametrize(
    "when, expected",
    [
        (at("20210105", 15), "20210104"),
        (at("20210110"), "20210108"),
        (at("20210109"), "20210108"),
        (at("20210216"), "20210210"),
        (at("20210218"), "20210210"),
        (at("20210301"), "20210218"),
    ],
)
def test_last_trade_day(when, expected):
    assert tc.getLastTradeDay(when) == expected


@pytest.mark.parametrize("when", [at("20210104"), at("20210104", 16), at("20201231")])
def test_no_trade_day_before_the_first(when):
    with pytest.raises(ValueError, match="no trading day before"):
        tc.getLastTradeDay(when)


@pytest.mark.parametrize(
    "start, end, expected",
    [
        ("20210109", "20210115", TEXTS[5:10]),
        ("20210105", "20210105", ["20210105"]),
        ("20210109", "20210109", []),
        ("20210108", "20210104", []),
        ("20210104", "20210108", TEXTS[:5]),
        ("20210210", "20210218", ["20210210", "20210218"]),
        ("20210211", "20210217", []),
        ("20201201", "20210105", ["20210104", "20210105"]),
        ("20210215", "20211231", ["20210218"]),
    ],
)
def test_date_range(start, end, expected):
    out = tc.getDateRange(at(start), at(end, 15))
    assert out == expected
    out.append("x")
    assert tc.getAllTradeDays() == TEXTS


class Marked(str):
    """A day text that notes each time the list compares it."""

    seen = []

    def __eq__(self, other):
        Marked.seen.append(self.name)
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class MarkedDay:
    def __init__(self, text, name):
        self.text, self.name = text, name

    def strftime(self, fmt):
        out = Marked(self.text)
        out.name = self.name
        return out


def test_date_range_finds_the_start_before_the_end():
    Marked.seen = []
    out = tc.getDateRange(MarkedDay("20210105", "start"), MarkedDay("20210107", "end"))
    assert out == ["20210105", "20210106", "20210107"]
    runs = [n for i, n in enumerate(Marked.seen) if i == 0 or Marked.seen[i - 1] != n]
    assert runs == ["start", "end", "start", "end"]  # membership tests, then positions


@pytest.mark.parametrize(
    "start, count, expected",
    [
        ("20210106", 3, ["20210106", "20210107", "20210108"]),
        ("20210106", -3, ["20210104", "20210105", "20210106"]),
        ("20210109", 1, ["20210111"]),
        ("20210109", -1, ["20210108"]),
        ("20210106", 0, []),
        ("20210109", 0, []),
        ("20210213", 2, ["20210218"]),
        ("20210218", 5, ["20210218"]),
        ("20210213", -2, ["20210209", "20210210"]),
        ("20210301", 1, []),
        ("20210301", -1, ["20210218"]),
    ],
)
def test_date_count(start, count, expected):
    assert tc.getDateCount(at(start), count) == expected
    assert tc.getDateCount(startTime=at(start), count=count, market="A") == expected


@pytest.mark.parametrize(
    "start, count, expected",
    [
        ("20210106", -10, ["20210104", "20210105", "20210106"]),
        ("20210109", -50, TEXTS[:5]),
        ("20210104", -2, ["20210104"]),
        ("20201231", -3, []),
        ("20210106", -(2**70), ["20210104", "20210105", "20210106"]),
        ("20210106", 2**70, TEXTS[2:]),
    ],
)
def test_date_count_beyond_the_history(start, count, expected):
    assert tc.getDateCount(at(start), count) == expected


@pytest.mark.parametrize("count", [1.0, "2", None])
def test_date_count_needs_an_integer(count):
    with pytest.raises(TypeError):
        tc.getDateCount(at("20210106"), count)


def test_loading_reads_no_calendar(run_python):
    run_python(
        """
        import corvane.mod.zelmo.research.research_data as research

        def unavailable():
            raise AssertionError("calendar read at import")

        research.get_all_trade_days = unavailable
        from corvane.mod.zelmo.modules.qycelery_utils import trade_calendar
        assert trade_calendar.Market_Calendar_API["A"] is unavailable
        """
    )
