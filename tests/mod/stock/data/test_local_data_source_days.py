import datetime
import math

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data import local_data_source as m


def ts(text):
    return pd.Timestamp(text)


def ns(text):
    return pd.Timestamp(text).value


def at(cols, text, field="trade_date"):
    return int(np.flatnonzero(cols[field].astype(np.int64) == ns(text))[0])


# --- calendar ---------------------------------------------------------------------------------

@pytest.mark.parametrize("day, before, after", [
    ("2020-06-01", "2020-05-29", "2020-06-02"),    # a Monday
    ("2020-05-29", "2020-05-28", "2020-06-01"),    # a Friday
    ("2020-05-30 15:00", "2020-05-29", "2020-06-01"),  # a Saturday
    ("2020-10-09", "2020-09-30", "2020-10-12"),    # after National Day
    ("2020-09-30", "2020-09-29", "2020-10-09"),
    ("2019-01-02", None, "2019-01-03"),            # the first calendar day
    ("2018-06-01", None, "2019-01-02"),
    ("2020-12-31", "2020-12-30", None),            # the last
    ("2021-02-01", "2020-12-31", None),
])
def test_previous_and_next_trading_day(ds, day, before, after):
    want = (lambda d: None if d is None else ts(d))
    assert ds.get_pre_trade_date(ts(day)) == want(before)
    assert ds.get_after_trade_date(ts(day).to_pydatetime()) == want(after)


@pytest.mark.parametrize("moment, day", [
    ("2020-06-01 20:00:59", "2020-06-01"),
    ("2020-06-01 20:01:00", "2020-06-02"),
    ("2020-09-30 21:00", "2020-10-09"),
    ("2020-06-06 00:30", "2020-06-06"),   # a Saturday after midnight stays
    ("2020-06-07 10:00", "2020-06-07"),   # a Sunday
    ("2020-06-05 23:59", "2020-06-08"),   # a Friday night belongs to Monday
])
def test_trading_date_of_a_moment(ds, moment, day):
    assert ds.get_trading_date(ts(moment)) == datetime.date.fromisoformat(day)


def test_trading_date_after_the_calendar_fails(ds):
    with pytest.raises(AttributeError):
        ds.get_trading_date(ts("2020-12-31 21:00"))


def test_calendar_and_its_nanoseconds(ds, sample_data):
    cal = ds.get_trading_calendar()
    assert str(cal[0].date()) == sample_data["first_day"] and str(cal[-1].date()) == sample_data[
        "last_day"]
    assert ds.trading_calendar_nano.dtype == np.int64
    np.testing.assert_array_equal(ds.trading_calendar_nano, cal.values.astype(np.int64))
    assert ds.trading_calendar_nano is ds.trading_calendar_nano


@pytest.mark.parametrize("day, expected", [
    ("2200-01-01", "2200-01-01"),
    ("2020-06-01", "2020-05-29"),
    ("2020-10-09", "2020-09-30"),
    ("2019-01-02", None),
])
def test_de_list_date(ds, day, expected):
    assert ds._get_de_list_date(ts(day)) == (None if expected is None else ts(expected))


def test_available_data_range(ds, monkeypatch):
    class Day(datetime.date):
        @classmethod
        def today(cls):
            return cls(2024, 3, 15)

    monkeypatch.setattr(m, "date", Day)
    assert ds.available_data_range("1d") == (datetime.date(2005, 1, 1), datetime.date(2024, 12, 31))


def minutes(ds, symbol, day, fill=False):
    return ds.get_trading_minutes_for(ds.instrument_dict[symbol], day, fill)


def test_trading_minutes_with_a_night_session(ds, sample_data):
    got = minutes(ds, "RB2101", "2020-12-31")
    assert isinstance(got, set) and len(got) == 345
    assert min(got) == ts("2020-12-30 21:01") and max(got) == ts("2020-12-31 15:00")
    assert ts("2020-12-30 23:00") in got and ts("2020-12-31 09:01") in got
    day = minutes(ds, "IF2101", "2020-12-31")
    assert len(day) == 240 and min(day) == ts("2020-12-31 09:31")
    assert minutes(ds, "RB2101", "2020-12-31", True) == got


def test_missing_minutes_are_filled_from_the_previous_day(ds):
    assert minutes(ds, "RB2101", "2021-01-04") == set()
    shifted = {t + pd.Timedelta(days=4) for t in minutes(ds, "RB2101", "2020-12-31")}
    assert minutes(ds, "RB2101", "2021-01-04", True) == shifted


class MinuteTimes(object):
    def __init__(self, times):
        self.times = np.array([ns(t) for t in times], dtype=np.int64)

    def get_bars(self, order_book_id, instant, fields):
        assert fields == ["trade_date"]
        return self.times


def test_trading_minutes_bounds_are_inclusive(ds, fake_store):
    fake_store("futures_m", MinuteTimes([
        "2020-06-01 19:59", "2020-06-01 20:00", "2020-06-02 00:30", "2020-06-02 15:30",
        "2020-06-02 15:31"]))
    got = minutes(ds, "RB2101", "2020-06-02")
    assert got == {ts("2020-06-01 20:00"), ts("2020-06-02 00:30"), ts("2020-06-02 15:30")}


def test_trading_minutes_on_the_first_day_start_at_nine(ds, fake_store):
    fake_store("futures_m", MinuteTimes(["2019-01-01 21:00", "2019-01-02 08:59",
                                         "2019-01-02 09:00", "2019-01-02 15:00"]))
    assert minutes(ds, "RB2101", "2019-01-02", True) == {ts("2019-01-02 09:00"),
                                                         ts("2019-01-02 15:00")}


# --- reference prices ---------------------------------------------------------------------------

class DictStore(object):
    def __init__(self, bars):
        self.bars = {ns(k): v for k, v in bars.items()}

    def get_bar(self, order_book_id, instant):
        return self.bars.get(instant)


NAN = float("nan")


def test_settlement_and_close_from_the_stores(ds, stored):
    ins = ds.instrument_dict["IF2101"]
    cols = stored("daily_futures", "IF2101")
    i = at(cols, "2020-12-30")
    assert ds.get_settle_price(ins, ts("2020-12-30")) == cols["settle"][i]
    assert ds.get_pre_settle_price(ins, ts("2020-12-30")) == cols["prev_settle"][i]
    assert ds.get_close_price(ins, ts("2020-12-30")) == cols["close"][i]
    assert ds.get_pre_close_price(ins, ts("2020-12-31")) == cols["close"][i]
    assert math.isnan(ds.get_settle_price(ins, ts("2020-12-30 15:00")))  # the exact instant


def test_a_stock_has_no_settlement(ds):
    ins = ds.instrument_dict["000001.SZ"]
    with pytest.raises(KeyError, match="settle"):
        ds.get_settle_price(ins, ts("2020-06-01"))
    with pytest.raises(KeyError, match="settle"):
        ds.get_pre_settle_price(ins, ts("2020-06-01"))


def test_option_previous_settlement(ds, stored, sample_data):
    sym = sample_data["options"][0]
    cols = stored("daily_option", sym)
    day = pd.Timestamp(int(cols["date"][2]))
    assert ds.get_pre_settle_price(ds.instrument_dict[sym], day) == cols["prev_settle"][2]


@pytest.mark.parametrize("bars, day, expected", [
    ({"2020-06-01": {"close": 10.0}}, "2020-06-01", 10.0),
    ({"2020-05-29": {"close": 9.0}, "2020-06-01": {"close": NAN}}, "2020-06-01", 9.0),
    ({"2020-05-28": {"close": 8.0}, "2020-05-29": {"close": NAN}, "2020-06-01": {}},
     "2020-06-01", 8.0),
    ({"2020-05-28": {"close": 8.0}, "2020-06-01": {"close": NAN}}, "2020-06-01", NAN),
    ({"2020-05-28": {"close": 8.0}}, "2020-06-01", NAN),
    ({"2019-01-02": {"close": NAN}}, "2019-01-02", NAN),
])
def test_close_walks_back_over_missing_closes(ds, fake_store, bars, day, expected):
    fake_store("futures_d", DictStore(bars))
    got = ds.get_close_price(ds.instrument_dict["IF2101"], ts(day))
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


def test_previous_close_on_the_first_day(ds):
    assert math.isnan(ds.get_pre_close_price(ds.instrument_dict["000001.SZ"], ts("2019-01-02")))


@pytest.mark.parametrize("bars, day, expected", [
    ({"2020-06-01": {"prev_settle": 5.0}}, "2020-06-01", 5.0),
    ({"2020-06-01": {"prev_settle": NAN}, "2020-05-29": {"settle": 4.0}}, "2020-06-01", NAN),
    ({"2020-05-29": {"settle": 4.0}}, "2020-06-01", 4.0),
    ({"2020-06-01": {"close": 1.0}, "2020-05-29": {"settle": 4.0}}, "2020-06-01", 4.0),
    ({}, "2019-01-02", NAN),
    ({}, "2020-06-01", NAN),
])
def test_previous_settlement_falls_back_to_the_day_before(ds, fake_store, bars, day, expected):
    fake_store("futures_d", DictStore(bars))
    got = ds.get_pre_settle_price(ds.instrument_dict["IF2101"], ts(day))
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


def test_margin_info(ds):
    assert ds.get_margin_info(ds.instrument_dict["RB2101"]) == {
        "margin_type": "FUTURE", "long_margin_ratio": 0.1, "short_margin_ratio": 0.1}


@pytest.mark.parametrize("end, live", [
    (lambda: pd.Timestamp.now() - pd.Timedelta(seconds=1), True),
    (lambda: pd.Timestamp.now() + pd.Timedelta(minutes=1), False),
    (lambda: datetime.date.today().isoformat(), True),
])
def test_is_live_quotes(ds, end, live):
    assert ds.is_live_quotes(end()) is live


# --- corporate actions and flags ---------------------------------------------------------------

def test_dividend_on_its_ex_date(ds, sample_data):
    ex = sample_data["dividends"]["600001.SH"][0]
    d = ds.get_dividend("600001.SH", ts(ex))
    assert d.amount > 0 and d.ex_dividend_date == ts(ex)
    assert ds.get_dividend("600001.SH", ts(ex) + pd.Timedelta(days=1)) is None


@pytest.mark.parametrize("symbol, which, expected", [
    ("000001.SZ", -1, 1.3),    # bonus shares 0.3 in 2020
    ("600000.SH", 0, 2.0),     # a split of ratio 0.5 in 2019
    ("600001.SH", 0, None),    # a cash dividend only
])
def test_split_multiplier(ds, sample_data, symbol, which, expected):
    ex = sample_data["dividends"][symbol][which]
    assert ds.get_split(symbol, ts(ex)) == pytest.approx(expected) if expected else (
        ds.get_split(symbol, ts(ex)) is None)


class Events(object):
    def __init__(self, split=None, bonus=None):
        self.split, self.bonus = split, bonus

    def get_splits_with_ex_date(self, order_book_id, dt):
        return None if self.split is None else type("S", (), {"split_ratio": self.split})()

    def get_stock_dividends_with_ex_date(self, order_book_id, dt):
        return None if self.bonus is None else type("B", (), {"dividend_ratio": self.bonus})()


@pytest.mark.parametrize("split, bonus, expected", [
    (None, None, None), (0.5, None, 2.0), (None, 0.3, 1.3), (0.5, 0.3, 2.3)])
def test_split_arithmetic(ds, monkeypatch, split, bonus, expected):
    monkeypatch.setattr(ds, "_dividends", Events(split, bonus))
    assert ds.get_split("000001.SZ", "2020-06-01") == (pytest.approx(expected) if expected
                                                       else None)


def test_a_zero_split_ratio(ds, monkeypatch):
    monkeypatch.setattr(ds, "_dividends", Events(0.0))
    with pytest.raises(ZeroDivisionError):
        ds.get_split("000001.SZ", "2020-06-01")


def test_suspension_flags(ds, sample_data):
    sym, days = sample_data["suspended"], sample_data["suspended_days"]
    assert ds.is_suspended(sym, [ts(d) for d in days]) == (1.0,) * len(days)
    before = ds.get_pre_trade_date(ts(days[0]))
    assert ds.is_suspended(sym, [before + pd.Timedelta(hours=14, minutes=35), ts(days[1]),
                                 ns(days[2])]) == (0.0, 1.0, 1.0)
    assert ds.is_suspended(sym, []) == ()
    assert ds.is_suspended(sym, [ts("2020-06-06"), ts(days[0])]) == (None, 1.0)


@pytest.mark.parametrize("symbol, day, flag", [
    ("600001.SH", "2020-06-01 14:35", 1.0),
    ("600001.SH", ns("2020-06-01"), 1.0),
    ("000001.SZ", "2020-06-01", 0.0),
    ("510050.SH", "2020-06-01", None),   # funds have no such field
    ("600001.SH", "2020-06-06", None),   # no bar that day
])
def test_special_treatment_flag(ds, symbol, day, flag):
    assert ds.is_st(symbol, ts(day) if isinstance(day, str) else day) == flag


# --- ticks ------------------------------------------------------------------------------------

def test_ticks_of_a_period(ds):
    ins = ds.instrument_dict["000001.SZ"]
    t = ds.get_ticks(ins, ts("2020-12-31 09:30:00"), ts("2020-12-31 09:31:00"), ["current"])
    assert list(t.columns) == ["trade_date", "current"] and len(t) == 21
    assert t["trade_date"].iloc[-1] == ts("2020-12-31 09:31:00")


# Ticks every 3 s of two sessions: 4,802 on the day before, 601 up to 10:00.
@pytest.mark.parametrize("count, rows", [(3, 3), (0, 5403), (10**6, 5403)])
def test_last_ticks(ds, count, rows):
    ins = ds.instrument_dict["000001.SZ"]
    t = ds.history_ticks(ins, count, ["current", "a1_p"], ts("2020-12-31 10:00:00"))
    assert len(t) == rows and t["trade_date"].iloc[-1] == ts("2020-12-31 10:00:00")


def test_merged_ticks_are_ordered_by_time_then_id(ds):
    t = ds.get_merge_ticks(["600000.SH", "000001.SZ"], ts("2020-12-31"),
                           ts("2020-12-31 14:59:57"))
    assert list(t["order_book_id"]) == ["000001.SZ", "600000.SH"] * 2
    assert list(t["trade_date"]) == [ts("2020-12-31 14:59:57")] * 2 + [ts("2020-12-31 15:00")] * 2
    assert list(t.index) == [0, 1, 2, 3]


@pytest.mark.parametrize("ids, day", [([], "2020-12-31"), (["000001.SZ", "600000.SH"], "2020-06-01")])
def test_merged_ticks_of_nothing(ds, ids, day):
    t = ds.get_merge_ticks(ids, ts(day))
    assert t.shape == (0, 0)


class TickRecorder(object):
    def __init__(self, frames):
        self.frames, self.asked = frames, []

    def get_ticks(self, order_book_id, start, end, fields=None, bar_count=None):
        self.asked.append((order_book_id, start, end))
        return self.frames[order_book_id].copy()


def test_merge_keeps_store_order_for_equal_ticks(ds, fake_store):
    t0 = ts("2020-12-31 10:00")
    rec = fake_store("stock_k", TickRecorder({
        "600000.SH": pd.DataFrame({"trade_date": [t0, t0], "current": [1.0, 2.0]}),
        "000001.SZ": pd.DataFrame({"trade_date": [t0 + pd.Timedelta(seconds=3), t0],
                                   "current": [3.0, 4.0]})}))
    t = ds.get_merge_ticks(["600000.SH", "000001.SZ"], ts("2020-12-31 10:30:15"))
    assert list(t["current"]) == [4.0, 1.0, 2.0, 3.0]
    assert rec.asked[0] == ("600000.SH", ts("2020-12-31 10:30:15"), ts("2020-12-31 23:59:15"))
    ds.get_merge_ticks(["600000.SH"], "2020-12-31", last_dt="2020-12-31 14:00")
    assert rec.asked[-1] == ("600000.SH", "2020-12-31 14:00", ts("2020-12-31 23:59"))


@pytest.mark.parametrize("call", [
    lambda ds, ins: ds.get_ticks(ins, None, None, None),
    lambda ds, ins: ds.history_ticks(ins, 3, None, ts("2020-12-31")),
    lambda ds, ins: ds.get_merge_ticks(["000001.SZ", "IF2101"], ts("2020-12-31")),
])
def test_ticks_of_futures_are_not_kept(ds, call):
    with pytest.raises(NotImplementedError, match="futures"):
        call(ds, ds.instrument_dict["IF2101"])


# --- extra tables -------------------------------------------------------------------------------

def test_index_members_by_month(ds, sample_data):
    frame = ds.extra_bars("index_stocks", "000300.SH")
    assert list(frame.columns) == ["stock_symbols"] and frame.index.dtype == "datetime64[ns]"
    assert frame.index[-1] == ts(sample_data["last_day"])
    assert frame["stock_symbols"].iloc[0].split(",")[0] == "000001.SZ"
    pd.testing.assert_frame_equal(ds.extra_bars("index_stocks", "000300.SH", ("x",)), frame)


def test_numeric_tables(ds, stored):
    cols = stored("mtss", "000001.SZ")
    last3 = ds.extra_history_bars("mtss", "000001.SZ", ["fin_value"], 3, "2020-06-05")
    assert [str(d)[:10] for d in last3.index] == ["2020-06-03", "2020-06-04", "2020-06-05"]
    i = at(cols, "2020-06-05", "date")
    np.testing.assert_array_equal(last3["fin_value"].values, cols["fin_value"][i - 2:i + 1])
    week = ds.extra_date_range_bars("money_flow", "000001.SZ", ["net_flow_rate", "act_buy_xl"],
                                    "2020-06-01", "2020-06-05 10:00")
    assert len(week) == 5 and list(week.columns) == ["net_flow_rate", "act_buy_xl"]
    nav = ds.extra_bar("fund_net_value", "510050.SH", "2020-06-01")
    assert nav["date"] == ns("2020-06-01") and nav["unit_net_value"] > 0


class Reader(object):
    fields = ["date", "a"]

    def __init__(self, dates):
        self.dates, self.asked = dates, []

    def get_bars(self, order_book_id, fields):
        self.asked.append(fields)
        return {"date": self.dates.copy(), "a": np.arange(len(self.dates), dtype=float)}


@pytest.mark.parametrize("dates", [
    np.array([ns("2020-01-02"), ns("2020-01-03")], dtype=np.int64),
    np.array([str(float(ns("2020-01-02"))), str(float(ns("2020-01-03")))]),
    np.array([float(ns("2020-01-02")), float(ns("2020-01-03"))]),
])
def test_text_and_number_dates_give_one_index(ds, monkeypatch, dates):
    reader = Reader(dates)
    monkeypatch.setitem(ds._extra_reader, "mtss", reader)
    frame = ds.extra_bars("mtss", "x", ["a"])
    assert list(frame.index) == [ts("2020-01-02"), ts("2020-01-03")]
    assert reader.asked == [["date", "a"]]


@pytest.mark.parametrize("table", ["weekly", "MTSS", "Index_Stocks"])
def test_unknown_tables(ds, table):
    for call in (lambda: ds.extra_bar(table, "x", "2020-01-02"),
                 lambda: ds.extra_bars(table, "x"),
                 lambda: ds.extra_history_bars(table, "x", ["a"], 1, "2020-01-02"),
                 lambda: ds.extra_date_range_bars(table, "x", ["a"], "2020-01-02", "2020-01-03")):
        with pytest.raises(NotImplementedError):
            call()


def test_history_tables_need_a_field_list(ds):
    with pytest.raises(TypeError):
        ds.extra_history_bars("mtss", "000001.SZ", ("fin_value",), 3, "2020-06-05")
