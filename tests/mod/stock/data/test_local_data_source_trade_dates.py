"""The previous and next trading day against the day-by-day walk that defines them, over
calendars of several shapes (gaps, one day, empty, replaced while in use) and argument kinds."""
import datetime

import numpy as np
import pandas as pd
import pytest


def walk(cal, moment, step):
    """One calendar day at a time from the day of `moment`, as the operations are defined."""
    day = pd.Timestamp(moment.date()) + datetime.timedelta(days=step)
    end = cal[0] if step < 0 else cal[-1]
    while (day >= end) if step < 0 else (day <= end):
        if day in cal:
            return day
        day += datetime.timedelta(days=step)
    return None


class Calendar(object):
    """A trading dates store whose calendar a test replaces."""

    def __init__(self, days):
        self.index = pd.DatetimeIndex(days)

    def get_trading_calendar(self):
        return self.index


@pytest.fixture
def calendar(ds, monkeypatch):
    def use(days):
        store = Calendar(days)
        monkeypatch.setattr(ds, "_trading_dates", store)
        return store

    return use


GAPPY = ["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-20", "2020-02-03", "2020-02-04"]


@pytest.mark.parametrize("days", [GAPPY, ["2020-01-06"], ["2020-01-06", "2020-01-06", "2020-01-07"]])
def test_every_day_around_the_calendar_answers_as_the_walk(ds, calendar, days):
    cal = calendar(days).index
    moments = pd.date_range("2019-12-25", "2020-02-12 23:00", freq="7h")
    for moment in moments:
        for arg in (moment, moment.to_pydatetime()):
            pre, after = ds.get_pre_trade_date(arg), ds.get_after_trade_date(arg)
            assert pre == walk(cal, moment, -1), moment
            assert after == walk(cal, moment, 1), moment
            for got, want in ((pre, walk(cal, moment, -1)), (after, walk(cal, moment, 1))):
                if want is not None:
                    assert type(got) is pd.Timestamp and got.unit == want.unit


@pytest.mark.parametrize("moment, pre, after", [
    (pd.Timestamp("2020-01-02 23:59:59.999999999"), None, "2020-01-03"),   # the first day
    (pd.Timestamp("2020-02-04 00:00:00.000000001"), "2020-02-03", None),   # the last day
    (pd.Timestamp("2020-01-19 21:00", tz="Asia/Shanghai"), "2020-01-06", "2020-01-20"),
    (datetime.datetime(1600, 1, 1), None, "2020-01-02"),                   # beyond int64 ns
    (datetime.datetime(2500, 1, 1), "2020-02-04", None),
])
def test_edges_and_far_days(ds, calendar, moment, pre, after):
    calendar(GAPPY)
    want = (lambda d: None if d is None else pd.Timestamp(d))
    assert ds.get_pre_trade_date(moment) == want(pre)
    assert ds.get_after_trade_date(moment) == want(after)


def test_an_empty_calendar_fails_as_its_index_does(ds, calendar):
    calendar([])
    for operation in (ds.get_pre_trade_date, ds.get_after_trade_date):
        with pytest.raises(IndexError):
            operation(pd.Timestamp("2020-01-06"))


def test_an_argument_without_a_date_fails_as_before(ds, calendar):
    calendar(GAPPY)
    with pytest.raises(AttributeError):
        ds.get_pre_trade_date("2020-01-06")
    with pytest.raises(AttributeError):
        ds.get_after_trade_date(np.datetime64("2020-01-06"))


def test_a_replaced_calendar_is_seen_at_the_next_call(ds, calendar):
    store = calendar(GAPPY)
    assert ds.get_pre_trade_date(pd.Timestamp("2020-01-20")) == pd.Timestamp("2020-01-06")
    store.index = pd.DatetimeIndex(GAPPY[:3] + ["2020-01-10"] + GAPPY[3:])
    assert ds.get_pre_trade_date(pd.Timestamp("2020-01-20")) == pd.Timestamp("2020-01-10")
    assert ds.get_after_trade_date(pd.Timestamp("2020-01-06")) == pd.Timestamp("2020-01-10")


@pytest.mark.parametrize("index", [
    pd.DatetimeIndex(["2020-01-02 09:30", "2020-01-03", "2020-01-06"]),   # not all midnights
    pd.DatetimeIndex(["2020-01-06", "2020-01-02", "2020-01-03"]),         # not ascending
    pd.DatetimeIndex(GAPPY, tz="Asia/Shanghai"),
])
def test_calendars_the_search_cannot_take_are_walked(ds, calendar, index):
    store = calendar([])
    store.index = index
    for moment in pd.date_range("2019-12-30", "2020-01-09", freq="D"):
        assert outcome(ds.get_pre_trade_date, moment) == outcome(walk, index, moment, -1)
        assert outcome(ds.get_after_trade_date, moment) == outcome(walk, index, moment, 1)


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:
        return type(e), str(e)


def test_threads_see_their_own_calendars(ds, calendar, in_threads):
    # Two calendars handed out in turn, as a store would around a refresh.
    a, b = pd.DatetimeIndex(GAPPY), pd.DatetimeIndex(GAPPY[:3] + ["2020-01-10"] + GAPPY[3:])
    store = calendar(GAPPY)
    flip = iter(range(10**9))
    store.get_trading_calendar = lambda: a if next(flip) % 2 else b

    def ask():
        for _ in range(2000):
            got = ds.get_pre_trade_date(pd.Timestamp("2020-01-20"))
            assert got in (pd.Timestamp("2020-01-06"), pd.Timestamp("2020-01-10"))

    assert in_threads(ask, 4) == []


def test_the_sample_calendar_answers_as_the_walk(ds):
    cal = ds.get_trading_calendar()
    for moment in pd.date_range(cal[0] - pd.Timedelta(days=3), cal[-1] + pd.Timedelta(days=3),
                                freq="D"):
        assert ds.get_pre_trade_date(moment) == walk(cal, moment, -1)
        assert ds.get_after_trade_date(moment) == walk(cal, moment, 1)
