import datetime

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from research_support import Calls, daily_frame, reference_candle, reference_day_steps

FIELDS = ["open", "high", "low", "close", "volume", "turnover", "settle", "open_interest"]


def business_days(holidays=()):
    """A stand-in get_trade_days(start, end): weekdays less `holidays`."""
    off = set(pd.to_datetime(list(holidays)))

    def days(start, end):
        all_days = pd.bdate_range(pd.Timestamp(start).normalize(), pd.Timestamp(end))
        return [d for d in all_days if d not in off]

    return days


@pytest.fixture
def platform(rd, monkeypatch):
    """Installs fake get_price / get_trade_days answering from `bars`."""

    def install(bars, holidays=()):
        price = Calls(lambda *a, **k: bars)
        days = Calls(business_days(holidays))
        monkeypatch.setattr(rd, "get_price", price)
        monkeypatch.setattr(rd, "get_trade_days", days)
        return price, days

    return install


def bars_of(days, seed=0, nan=0.0, int_volume=True):
    rng = np.random.default_rng(seed)
    n = len(days)
    close = 100 + rng.normal(0, 1, n).cumsum()
    cols = dict(open=close + rng.normal(0, 0.5, n), high=close + 1, low=close - 1, close=close,
                volume=rng.integers(1, 1000, n) if int_volume else rng.random(n) * 1000,
                turnover=rng.random(n) * 1e6, settle=close + 0.1, open_interest=rng.random(n) * 1e4)
    frame = daily_frame(days, **cols)
    if nan:
        for c in ["open", "close", "high", "turnover"]:
            frame.loc[rng.random(n) < nan, c] = np.nan
    return frame


# --- intervals ----------------------------------------------------------------------------

@pytest.mark.parametrize("fn, day, n, expected", [
    ("get_wek_interval", "20200108", 3, [("2019-12-23 00:00:00", "2019-12-29 23:59:59", 6),
                                         ("2019-12-30 00:00:00", "2020-01-05 23:59:59", 6),
                                         ("2020-01-06 00:00:00", "2020-01-08 23:59:59", 2)]),
    ("get_mon_interval", "20200315", 3, [("2020-01-01 00:00:00", "2020-01-31 23:59:59", 30),
                                         ("2020-02-01 00:00:00", "2020-02-29 23:59:59", 28),
                                         ("2020-03-01 00:00:00", "2020-03-15 23:59:59", 14)]),
    ("get_yea_interval", "20200315 10:30", 2, [("2019-01-01 00:00:00", "2019-12-31 23:59:59", 364),
                                               ("2020-01-01 00:00:00", "2020-03-15 23:59:59", 74)]),
    ("get_wek_interval", "20200108", 0, [("2020-01-06 00:00:00", "2020-01-08 23:59:59", 2)]),
    # Century years follow the Gregorian rule: February 2100 has 28 days.
    ("get_mon_interval", "21000305", 2, [("2100-02-01 00:00:00", "2100-02-28 23:59:59", 27),
                                         ("2100-03-01 00:00:00", "2100-03-05 23:59:59", 4)]),
])
def test_intervals(rd, fn, day, n, expected):
    assert getattr(rd, fn)(day, n) == expected
    assert getattr(rd, fn)(dtstr=day, n=n) == expected


@pytest.mark.parametrize("day, n, error", [
    (20200108, 2, TypeError), ("2020-01-08", 2, ValueError), ("20200108", 2.0, TypeError),
])
def test_interval_errors(rd, day, n, error):
    with pytest.raises(error):
        rd.get_wek_interval(day, n)


# --- one candle ---------------------------------------------------------------------------

def test_generate_pd_data_takes_first_and_last_as_they_stand(rd):
    bars = daily_frame(["2020-01-06", "2020-01-07", "2020-01-08"], open=[np.nan, 2.0, 3.0],
                       close=[1.0, 2.0, np.nan], high=[np.nan, 5.0, 4.0], low=[np.nan, np.nan, np.nan],
                       volume=np.array([1, 2, 3], dtype=np.int64), turnover=[np.nan, 1.5, 2.5])
    got = rd.generate_pd_data(bars, ["close", "open", "high", "low", "volume", "turnover", "x", "close"])
    assert list(got.columns) == ["close", "open", "high", "low", "volume", "turnover"]
    assert got.index.tolist() == [pd.Timestamp("2020-01-08")]
    row = got.iloc[0]
    assert np.isnan(row["close"]) and np.isnan(row["open"]) and np.isnan(row["low"])
    assert row["high"] == 5.0 and row["turnover"] == 4.0 and got["volume"].dtype == np.int64
    assert got["volume"].iloc[0] == 6
    empty = rd.generate_pd_data(bars.iloc[:0], FIELDS)
    assert empty.empty and len(empty.columns) == 0


# --- calendar candles ---------------------------------------------------------------------

def test_week_candles_through_the_candle_function(rd, platform):
    days = pd.bdate_range("2019-12-02", "2020-01-08")
    bars = bars_of(days)
    price, trade_days = platform(bars, holidays=["2020-01-01"])
    got = rd.get_candle_stick_future("IF2003", "20200108", "week", FIELDS, bar_count=3)
    assert price.calls == [(("IF2003", "2019-12-23 00:00:00", "2020-01-08 23:59:59", "1d", FIELDS,
                             False, "pre"), {"bar_count": 0})]
    assert got.index.tolist() == pd.to_datetime(["2019-12-27", "2020-01-03", "2020-01-08"]).tolist()
    week = bars.loc["2019-12-30":"2020-01-03"]
    assert got["open"].iloc[1] == week["open"].iloc[0] and got["close"].iloc[1] == week["close"].iloc[-1]
    assert got["volume"].iloc[1] == week["volume"].sum() and got["volume"].dtype == np.int64
    assert got["high"].iloc[1] == week["high"].max() and got["low"].iloc[1] == week["low"].min()


def test_intervals_without_trading_days_give_no_candle(rd, platform):
    days = pd.bdate_range("2020-01-13", "2020-02-14")
    bars = bars_of(days).drop(pd.bdate_range("2020-01-24", "2020-01-31"))
    holidays = pd.bdate_range("2020-01-27", "2020-01-31")
    platform(bars, holidays=holidays)
    # Four weeks asked, one of them without trading days: three candles.
    got = rd.get_candle_stick_future("IF2003", "20200214", "week", FIELDS, bar_count=4)
    assert got.index.tolist() == pd.to_datetime(["2020-01-23", "2020-02-07", "2020-02-14"]).tolist()


def test_dict_mode_stops_all_when_one_reaches_the_count(rd, platform):
    days = pd.bdate_range("2019-10-01", "2020-01-08")
    bars = {"A": bars_of(days), "B": bars_of(days[-8:], seed=1), "C": bars_of(days[:0])}
    price, _ = platform(bars)
    got = rd.day_step_process("d", rd.get_wek_interval("20200108", 4)[::-1], ["A", "B", "C"],
                              FIELDS, False, "pre", 4, False)
    assert list(got) == ["A", "B", "C"]
    assert len(got["A"]) == 4 and len(got["B"]) == 2
    assert got["C"].empty and len(got["C"].columns) == 0
    panel = rd.day_step_process("d", rd.get_wek_interval("20200108", 4)[::-1], ["A", "B"],
                                ["close"], False, "pre", 4, True)
    assert list(panel.columns) == [("close", "A"), ("close", "B")]


@pytest.mark.parametrize("bar_count, expected", [(0, 2), (1, 2), (2, 2), (3, 3), (9, 5)])
def test_the_starting_candle_is_never_counted(rd, platform, bar_count, expected):
    days = pd.bdate_range("2019-12-02", "2020-01-03")
    platform(bars_of(days))
    got = rd.day_step_process("d", rd.get_wek_interval("20200103", 5)[::-1], "IF2003", FIELDS,
                              False, "pre", bar_count, False)
    assert len(got) == expected


def test_unsorted_and_object_columns_take_the_frame_route(rd, platform):
    days = pd.bdate_range("2019-12-02", "2020-01-03")
    bars = bars_of(days)
    bars["close"] = bars["close"].astype(object)
    shuffled = bars.iloc[::-1]
    for frame in (bars, shuffled):
        platform(frame)
        dates = rd.get_wek_interval("20200103", 5)[::-1]
        got = rd.day_step_process("d", dates, "IF2003", FIELDS, False, "pre", 5, False)
        want = reference_day_steps(dates, "IF2003", FIELDS, 5, frame, business_days())
        pd.testing.assert_frame_equal(got, want)


def test_an_empty_interval_list_fails_before_asking_for_bars(rd, platform):
    price, _ = platform(bars_of(pd.bdate_range("2020-01-01", "2020-01-03")))
    with pytest.raises(IndexError):
        rd.day_step_process("d", [], "IF2003", FIELDS, False, "pre", 1, False)
    assert price.calls == []


def test_no_fields_fails_once_an_interval_has_bars(rd, platform):
    platform(bars_of(pd.bdate_range("2020-01-01", "2020-01-03")))
    with pytest.raises(TypeError):
        rd.day_step_process("d", rd.get_wek_interval("20200103", 1), "IF2003", None, False, "pre",
                            1, False)


# Random bars with gaps, missing values and integer volumes, against the literal model.
@st.composite
def candle_cases(draw):
    start = pd.Timestamp("2018-12-20")
    offsets = draw(st.lists(st.integers(0, 800), max_size=80, unique=True))
    times = start + pd.to_timedelta(sorted(offsets), unit="D")
    if draw(st.booleans()):
        times = times + pd.Timedelta(hours=15)
    n = len(times)
    floats = st.one_of(st.floats(-1e6, 1e6, allow_nan=False), st.just(np.nan))
    cols = {name: draw(st.lists(floats, min_size=n, max_size=n)) for name in
            ["open", "high", "low", "close", "turnover", "settle"]}
    cols["volume"] = np.array(draw(st.lists(st.integers(0, 10 ** 9), min_size=n, max_size=n)),
                              dtype=np.int64)
    cols["open_interest"] = draw(st.lists(floats, min_size=n, max_size=n))
    bars = pd.DataFrame(cols, index=pd.DatetimeIndex(times))
    fields = draw(st.lists(st.sampled_from(FIELDS + ["pos_change"]), min_size=0, max_size=10))
    unit = draw(st.sampled_from(["get_wek_interval", "get_mon_interval", "get_yea_interval"]))
    end = start + pd.Timedelta(days=draw(st.integers(0, 900)))
    count = draw(st.integers(0, 12))
    holidays = draw(st.lists(st.integers(0, 900), max_size=40))
    return bars, fields, unit, end.strftime("%Y%m%d"), count, [start + pd.Timedelta(days=h)
                                                               for h in holidays]


@settings(max_examples=300, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=candle_cases(), by_key=st.booleans(), order=st.randoms(use_true_random=False),
       shuffled=st.booleans())
def test_candles_equal_the_slow_model(rd, monkeypatch, case, by_key, order, shuffled):
    bars, fields, unit, end, count, holidays = case
    days = business_days(holidays)
    data = {"A": bars, "B": bars.iloc[::2], "C": bars.iloc[:0]} if by_key else bars
    monkeypatch.setattr(rd, "get_price", lambda *a, **k: data)
    monkeypatch.setattr(rd, "get_trade_days", days)
    securities = ["A", "B", "C"] if by_key else "A"
    dates = getattr(rd, unit)(end, count)[::-1]
    if shuffled:  # intervals in any order, not only newest first
        order.shuffle(dates)
    got = rd.day_step_process("d", dates, securities, fields, False, "pre", count, False)
    want = reference_day_steps(dates, securities, fields, count, data, days)
    if by_key:
        assert list(got) == list(want)
        for key in want:
            pd.testing.assert_frame_equal(got[key], want[key], check_exact=True)
    else:
        pd.testing.assert_frame_equal(got, want, check_exact=True)


# --- the candle function's routes ---------------------------------------------------------

@pytest.mark.parametrize("fre_step, frequency", [
    ("d", "1d"), (" d ", "1d"), ("1d", "1d"), ("2d", "2d"), (" 3d", " 3d"),
])
def test_day_route_hands_everything_to_the_platform(rd, platform, fre_step, frequency):
    price, _ = platform("answer")
    assert rd.get_candle_stick_future(["A"], "20200108", fre_step, ["close"], True, None, 3,
                                      True) == "answer"
    assert price.calls == [((["A"], None, "20200108", frequency, ["close"], True, None),
                            {"bar_count": 3, "is_panel": True})]


@pytest.mark.parametrize("securities, fre_step, bar_count", [
    (None, "1d", 0), ("A", "1d", -1), ("A", "10m", 1), ("A", "0m", 1), ("A", "-5m", 1),
    ("A", "w", 1), ("A", "1w", 1), ("A", "5M", 1),
])
def test_rejected_inputs_give_none(rd, platform, securities, fre_step, bar_count):
    price, _ = platform("answer")
    assert rd.get_candle_stick_future(securities, "20200108", fre_step, bar_count=bar_count) is None
    assert price.calls == []


@pytest.mark.parametrize("fre_step, error", [("2week", ValueError), ("", ValueError),
                                             ("5m ", ValueError), ("1.5m", ValueError),
                                             ("Week", ValueError), (5, AttributeError)])
def test_malformed_steps_raise(rd, platform, fre_step, error):
    platform("answer")
    with pytest.raises(error):
        rd.get_candle_stick_future("A", "20200108", fre_step)


def test_defaults(rd, platform):
    price, _ = platform("answer")
    rd.get_candle_stick_future("A")
    assert price.calls == [(("A", None, "20180101", "1d", None, False, "pre"),
                            {"bar_count": 0, "is_panel": False})]


def minute_platform(rd, monkeypatch, newest, answers=None):
    """get_price answering the trade-minute question with the minutes up to `newest`, and
    every other question from `answers` by frequency."""
    answers = answers or {}

    def answer(security, start, end, frequency, fields, *rest, **kwargs):
        if fields == ["open"]:
            if newest is None:
                return pd.DataFrame({"open": []})
            count = kwargs["bar_count"]
            times = pd.date_range(end=newest, periods=count, freq="min")
            return pd.DataFrame({"open": np.ones(count)}, index=times)
        return answers.get((frequency, kwargs.get("bar_count")), "direct")

    price = Calls(answer)
    monkeypatch.setattr(rd, "get_price", price)
    return price


def test_five_minute_candles_join_the_latest_minute(rd, monkeypatch):
    whole = pd.DataFrame({"close": [1.0, 2.0]}, index=pd.to_datetime(["2020-01-06 10:00", "2020-01-06 10:05"]))
    minute = pd.DataFrame({"close": [3.0]}, index=pd.to_datetime(["2020-01-06 10:07"]))
    price = minute_platform(rd, monkeypatch, "2020-01-06 10:07",
                            {("5m", 2): whole, ("1m", 1): minute})
    got = rd.get_candle_stick_future("IF2003", "20200106 10:07", "5m", ["close"], bar_count=3)
    assert got["close"].tolist() == [1.0, 2.0, 3.0]
    asked = [(c[0][2], c[0][3], c[1]) for c in price.calls[1:]]
    assert asked == [("20200106 10:07", "1m", {"bar_count": 1, "is_panel": False}),
                     ("20200106 10:05:00", "5m", {"bar_count": 2, "is_panel": False})]


@pytest.mark.parametrize("newest, fre_step, bar_count, frequency", [
    ("2020-01-06 10:05", "5m", 3, "5m"),     # the newest minute on a boundary
    ("2020-01-06 10:07", "5m", 1, "1m"),     # one candle: the minutes themselves
    ("2020-01-06 10:07", "5m", 0, "1m"),
    ("2020-01-06 10:59", "60m", 3, "60m"),   # 10:00 is the oldest of 60 minutes
    ("2020-01-06 10:07", "m", 3, "1m"),      # every minute is a boundary
    (None, "5m", 3, "5m"),                   # no minutes at all: the direct route
])
def test_direct_minute_routes(rd, monkeypatch, newest, fre_step, bar_count, frequency):
    price = minute_platform(rd, monkeypatch, newest)
    assert rd.get_candle_stick_future("A", "20200106 10:07", fre_step, ["close"],
                                      bar_count=bar_count, is_panel="p") == "direct"
    args, kwargs = price.calls[-1]
    assert len(price.calls) == 2 and args[3] == frequency
    assert kwargs == {"bar_count": bar_count, "is_panel": "p"}


def test_a_list_joins_per_code(rd, monkeypatch):
    t = pd.to_datetime(["2020-01-06 10:05"])
    e = pd.to_datetime(["2020-01-06 10:07"])
    whole = {"A": pd.DataFrame({"c": [1.0]}, index=t), "B": pd.DataFrame({"c": [2.0]}, index=t)}
    minute = {"A": pd.DataFrame({"c": [3.0]}, index=e), "C": pd.DataFrame({"c": [4.0]}, index=e)}
    minute_platform(rd, monkeypatch, "2020-01-06 10:07", {("5m", 2): whole, ("1m", 1): minute})
    got = rd.get_candle_stick_future(["A", "B", "C"], "20200106 10:07", "5m", ["c"], bar_count=3)
    assert got["A"]["c"].tolist() == [1.0, 3.0] and got["B"]["c"].tolist() == [2.0]
    assert got["C"]["c"].tolist() == [4.0]
    tuple_got = rd.get_candle_stick_future(("A", "B"), "20200106 10:07", "5m", ["c"], bar_count=3)
    assert tuple_got is whole


def test_a_future_end_is_cut_to_the_current_minute(rd, monkeypatch):
    price = minute_platform(rd, monkeypatch, "2020-01-06 10:05")
    before = pd.Timestamp.now()
    rd.get_candle_stick_future("A", "21000101", "5m", bar_count=3)
    end = price.calls[0][0][2]
    assert end.endswith(":00") and pd.Timestamp(end) >= before.floor("min") - pd.Timedelta(minutes=1)
