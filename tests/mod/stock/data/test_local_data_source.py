import math

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data import local_data_source as m
from corvane.mod.stock.data.local_data_source import LocalDataSource


def ns(text):
    return pd.Timestamp(text).value


def row(stored_cols, i):
    return {k: v[i] for k, v in stored_cols.items()}


def index_of(cols, text, field="trade_date"):
    return int(np.flatnonzero(cols[field].astype(np.int64) == ns(text))[0])


# --- construction -----------------------------------------------------------------------------

def test_one_instance(ds):
    assert LocalDataSource() is ds and LocalDataSource("futures") is ds
    from corvane.mod.zelmo import setting
    import os

    assert ds._path == os.path.join(setting.INFO_PATH, "stock")


def test_first_construction_wins_and_is_retried_after_a_failure(run_python):
    proc = run_python("""
        import os
        from corvane.mod.zelmo import setting
        from corvane.mod.stock.data import local_data_source as m
        real = m.TradingDatesStore
        m.TradingDatesStore = None                       # _init fails: nothing is kept
        try:
            m.LocalDataSource("futures")
        except TypeError:
            pass
        assert not hasattr(m.LocalDataSource, "_instance")
        m.TradingDatesStore = real
        try:
            m.LocalDataSource("x", "y")
        except TypeError:
            print("args refused")
        a = m.LocalDataSource("futures")
        assert m.LocalDataSource() is a
        assert a._path == os.path.join(setting.INFO_PATH, "futures") and os.path.isdir(a._path)
        assert a._trading_dates._path_name == "futures"
        print("ok")
    """)
    assert proc.stdout.split() == ["args", "refused", "ok"]


def test_store_wiring(ds):
    keys = ["stock_d", "stock_m", "stock_k", "futures_d", "futures_m", "fund_d", "fund_m",
            "repo_d", "repo_m", "option_d", "option_m"]
    assert list(ds._frequncy_bars) == keys and list(ds._frequncy_loader) == keys
    assert ds._frequncy_bars["stock_m"].dataset == ds._frequncy_bars["fund_m"].dataset == "minute"
    assert ds._frequncy_bars["stock_m"] is not ds._frequncy_bars["fund_m"]
    assert all(loader._dividends is ds._dividends for loader in ds._frequncy_loader.values())
    assert list(ds._extra_reader) == ["index_stocks", "symbol_industry", "concept_stocks",
                                      "industry_stocks", "index_weight", "mtss", "money_flow",
                                      "fund_net_value"]


@pytest.mark.parametrize("unit, value, expected", [
    ("d", pd.Timestamp("2020-06-01 14:35"), ns("2020-06-01")),
    ("m", pd.Timestamp("2020-06-01 14:35"), ns("2020-06-01 14:35")),
    ("t", "2020-06-01 14:35", ns("2020-06-01 14:35")),
    ("d", ns("2020-06-01 14:35"), ns("2020-06-01")),
    ("d", pd.Timestamp("1969-12-31 14:35"), ns("1969-12-31")),
    ("d", pd.Timestamp("2020-06-01 01:00", tz="Asia/Shanghai"),
     pd.Timestamp("2020-06-01", tz="Asia/Shanghai").value),
])
def test_time_normalisers(ds, unit, value, expected):
    assert ds._frequncy_dt_normal[unit](value) == expected


# --- instruments and rough types ---------------------------------------------------------------

@pytest.mark.parametrize("symbol, rough", [
    ("000001.SZ", "stock"), ("600001.SH", "stock"), ("000300.SH", "stock"),
    ("510050.SH", "fund"), ("131810.SZ", "repo"), ("IF2012", "futures"), ("RB2101", "futures"),
    ("10002001.SH", "option"),
])
def test_rough_type(ds, symbol, rough):
    assert ds.get_symbol_type_rough(symbol) == rough


def test_rough_type_of_an_unknown_id(ds):
    with pytest.raises(AttributeError):
        ds.get_symbol_type_rough("999999.SZ")


def test_rough_type_follows_the_type_collections(ds, monkeypatch):
    assert ds.get_symbol_type_rough("000001.SZ") == "stock"
    from corvane.mod.stock.model import INSTRUMENT_TYPE

    monkeypatch.setattr(m, "INST_TYPE_IN_OPTION_ACCOUNT", frozenset([INSTRUMENT_TYPE.CS]))
    assert ds.get_symbol_type_rough("000001.SZ") == "option"


def test_a_replaced_instrument_map_is_seen_at_once(ds, monkeypatch):
    assert ds.get_symbol_type_rough("000001.SZ") == "stock"
    other = dict(ds.instrument_dict, **{"000001.SZ": ds.instrument_dict["IF2101"]})
    with monkeypatch.context() as mp:
        mp.setattr(LocalDataSource, "instrument_dict", property(lambda self: other))
        assert ds.get_symbol_type_rough("000001.SZ") == "futures"
    assert ds.get_symbol_type_rough("000001.SZ") == "stock"


def test_a_refreshed_instrument_map_is_seen_at_once(ds, monkeypatch):
    # The same descriptor handing out a new map, as its 8-hour refresh does.
    maps = [dict(ds.instrument_dict)]
    monkeypatch.setattr(LocalDataSource, "instrument_dict", property(lambda self: maps[-1]))
    assert ds.get_symbol_type_rough("000001.SZ") == "stock"
    maps.append(dict(maps[0], **{"000001.SZ": maps[0]["10002001.SH"]}))
    assert ds.get_symbol_type_rough("000001.SZ") == "option"


@pytest.mark.parametrize("code, ty, expected", [
    ("000001", None, "000001.SZ"),
    ("SH000001", None, "SH000001"),
    ("000300", None, "000300"),      # the index is left out
    ("2012", "FUTURE", "IF2012"),
    ("2012", None, "10002012.SH"),    # futures (listed before the options) are left out
    ("510050", "ETF", "510050.SH"),
])
def test_normalize_instryment(ds, code, ty, expected):
    assert ds.normalize_instryment(code, ty) == expected


def test_normalize_instryment_without_a_digit(ds):
    with pytest.raises(AttributeError):
        ds.normalize_instryment("abc")


def test_date_instryments_bounds(ds, sample_data):
    late = ds.instrument_dict[sample_data["listed_late"]].listed_date
    early = ds.instrument_dict[sample_data["de_listed_early"]].de_listed_date

    def ids(day):
        return set(ds.date_instryments(day)["order_book_id"])

    assert sample_data["listed_late"] in ids(late)
    assert sample_data["listed_late"] not in ids(late - pd.Timedelta(days=1))
    assert sample_data["de_listed_early"] in ids(early)
    assert sample_data["de_listed_early"] not in ids(early + pd.Timedelta(days=1))


def test_futures_info(ds):
    info = ds.get_futures_info("IF", "20200601")
    assert info == {"symbol": "IF", "name": "沪深300股指期货", "commission": 0.000023,
                    "margin_rate": 0.12, "contract_multiplier": 300, "exchange": "CFFEX",
                    "unit": 0.2}
    assert ds.get_futures_info("if", "20200601") is None
    assert ds.get_futures_info("ZZ", None) is None


@pytest.mark.parametrize("value, fallback, expected", [
    ("12", 0, 12), ("x", -1, -1), (1.9, 0, 1), (float("nan"), 7, 7)])
def test_convert_int(ds, value, fallback, expected):
    assert ds._convert_int({"f": value}, {"f": fallback}) == {"f": expected}


@pytest.mark.parametrize("value, expected", [("5", 0.05), ("abc", 0.0), (12.5, 0.125)])
def test_convert_percentage(ds, value, expected):
    assert ds._convert_percentage({"f": value}, {"f": (0.0, 100)})["f"] == pytest.approx(expected)


@pytest.mark.parametrize("call, error", [
    (lambda ds: ds._convert_int({"f": None}, {"f": 0}), TypeError),
    (lambda ds: ds._convert_percentage({"f": "5"}, {"f": (0.0, 0)}), ZeroDivisionError),
    (lambda ds: ds._convert_int({}, {"f": 0}), KeyError),
])
def test_convert_errors(ds, call, error):
    with pytest.raises(error):
        call(ds)


# --- bars ------------------------------------------------------------------------------------

@pytest.mark.parametrize("symbol, when, frequency, dataset, field", [
    ("000001.SZ", "2020-06-01", "1d", "daily", "trade_date"),
    ("510050.SH", "2020-06-01", "1d", "daily_fund", "trade_date"),
    ("000001.SZ", "2020-12-31 10:00", "1m", "minute", "trade_date"),
    ("000001.SZ", "2020-12-31 10:00", "5m", "minute", "trade_date"),
    ("510050.SH", "2020-12-31 14:59", "1m", "minute", "trade_date"),
    ("IF2101", "2020-12-30", "1d", "daily_futures", "trade_date"),
    ("RB2101", "2020-12-30 21:30", "1m", "minute_futures", "trade_date"),
    ("10002001.SH", None, "1d", "daily_option", "date"),
])
def test_get_bar_by_frequency(ds, stored, symbol, when, frequency, dataset, field):
    cols = stored(dataset, symbol)
    i = index_of(cols, when, field) if when else -1
    when = pd.Timestamp(int(cols[field][i]))
    bar = ds.get_bar(ds.instrument_dict[symbol], when, frequency)
    assert bar == pytest.approx(row(cols, i))


@pytest.mark.parametrize("symbol, when, frequency", [
    ("000001.SZ", "2020-06-06", "1d"),            # a Saturday
    ("000001.SZ", "2020-06-01 15:00", "1d"),      # the daily store is asked at that instant
    ("000001.SZ", "2020-12-31 12:00", "1m"),      # lunch break
    ("IF2101", "2019-01-02", "1d"),               # before listing
])
def test_get_bar_without_a_bar(ds, symbol, when, frequency):
    assert ds.get_bar(ds.instrument_dict[symbol], pd.Timestamp(when), frequency) is None


@pytest.mark.parametrize("call", [
    lambda ds, ins: ds.get_bar(ins, pd.Timestamp("2020-12-30"), "1k"),
    lambda ds, ins: ds.get_offset_bars("IF2101", ns("2020-12-30"), "1k"),
    lambda ds, ins: ds.get_bar(ins, pd.Timestamp("2020-12-30"), "1w"),
    lambda ds, ins: ds.history_window("IF2101", "2020-12-30", 3, "1k", ["close"], False, None),
    lambda ds, ins: ds.history_bars(ins, 3, "1k", ["close"], pd.Timestamp("2020-12-30")),
    lambda ds, ins: ds.date_range_bars(ins, "2020-12-01", "2020-12-30", "1k", ["close"]),
])
def test_no_store_for_the_key(ds, call):
    with pytest.raises(NotImplementedError) as info:
        call(ds, ds.instrument_dict["IF2101"])
    assert info.value.args == ()


# offset at an exact bar, between bars (over a weekend), before the first and after the last
@pytest.mark.parametrize("when, offset, expected", [
    ("2020-06-01", 0, "2020-06-01"),
    ("2020-06-01", 1, "2020-06-02"),
    ("2020-06-01", -1, "2020-05-29"),
    ("2020-05-30", 0, "2020-05-29"),
    ("2020-05-30", 1, "2020-06-01"),
    ("2020-05-30", -1, "2020-05-29"),
    ("2020-05-30", 2, "2020-06-02"),
    ("2018-06-01", 0, "2019-01-02"),
    ("2018-06-01", 1, "2019-01-02"),
    ("2019-01-02", -1, "2019-01-02"),
    ("2020-12-31", 1, "2020-12-31"),
    ("2021-03-01", 5, "2020-12-31"),
])
def test_get_offset_bars(ds, stored, when, offset, expected):
    bar = ds.get_offset_bars("000001.SZ", ns(when), "1d", offset)
    cols = stored("daily", "000001.SZ")
    assert bar == pytest.approx(row(cols, index_of(cols, expected)))
    assert list(bar) == list(cols)
    # The row's values as numpy scalars, as a numpy row gives them.
    assert all(type(v) is np.float64 for v in bar.values())


def test_get_offset_bars_of_minutes_across_lunch(ds, stored):
    bar = ds.get_offset_bars("000001.SZ", ns("2020-12-31 12:00"), "1m", 1)
    assert bar["trade_date"] == ns("2020-12-31 13:01")
    assert ds.get_offset_bars("000001.SZ", ns("2020-12-31 12:00"), "1m")["trade_date"] == ns(
        "2020-12-31 11:30")


# windows across weekends and holidays (National Day 2020, Spring Festival 2020)
@pytest.mark.parametrize("end, count, days", [
    ("2020-10-09", 3, ["2020-09-29", "2020-09-30", "2020-10-09"]),
    ("2020-10-05", 2, ["2020-09-29", "2020-09-30"]),
    ("2020-02-03", 2, ["2020-01-23", "2020-02-03"]),
    ("2020-06-01 15:00", 2, ["2020-05-29", "2020-06-01"]),
    ("2019-01-03", 5, ["2019-01-02", "2019-01-03"]),
])
def test_history_bars_over_gaps(ds, stored, end, count, days):
    ins = ds.instrument_dict["000001.SZ"]
    got = ds.history_bars(ins, count, "1d", ["close", "volume"], pd.Timestamp(end))
    assert [str(d)[:10] for d in got["index"]] == days
    cols = stored("daily", "000001.SZ")
    idx = [index_of(cols, d) for d in days]
    np.testing.assert_array_equal(got["data"]["close"], cols["close"][idx])
    np.testing.assert_array_equal(got["data"]["volume"], cols["volume"][idx])


@pytest.mark.parametrize("end, count, frequency", [
    ("2020-10-09", 3, "1d"), ("2020-10-05", 20, "1d"), ("2019-01-03", 5, "1d"),
    ("2019-01-03", 0, "1d"), ("2018-12-28", 3, "1d"), ("2020-12-31 13:05", 7, "1m"),
])
def test_one_field_by_name_is_that_column_of_the_window(ds, end, count, frequency):
    ins = ds.instrument_dict["000001.SZ"]
    one = ds.history_bars(ins, count, frequency, "close", pd.Timestamp(end))
    listed = ds.history_bars(ins, count, frequency, ["close"], pd.Timestamp(end))
    np.testing.assert_array_equal(one["index"], listed["index"])
    np.testing.assert_array_equal(one["data"], listed["data"]["close"])
    assert one["data"].dtype == np.float64 and one["index"].dtype == "datetime64[ns]"
    # The caller's own arrays: writing into them changes no later answer.
    if len(one["data"]):
        one["data"][:] = -1.0
        one["index"][:] = np.datetime64("1970-01-01")
        again = ds.history_bars(ins, count, frequency, "close", pd.Timestamp(end))
        np.testing.assert_array_equal(again["data"], listed["data"]["close"])
        np.testing.assert_array_equal(again["index"], listed["index"])


def test_date_range_bars_over_a_holiday(ds):
    ins = ds.instrument_dict["600000.SH"]
    got = ds.date_range_bars(ins, pd.Timestamp("2020-09-29 10:00"), pd.Timestamp("2020-10-12"),
                             "1d", ["close"])
    assert [str(d)[:10] for d in got["index"]] == ["2020-09-29", "2020-09-30", "2020-10-09",
                                                  "2020-10-12"]


@pytest.mark.parametrize("adjust, ratio", [(None, "none"), ("pre", "pre"), ("post", "post")])
def test_history_adjustment_across_an_ex_date(ds, stored, sample_data, adjust, ratio):
    ex = sample_data["dividends"]["000001.SZ"][-1]
    cols = stored("daily", "000001.SZ")
    i = index_of(cols, ex)
    ins = ds.instrument_dict["000001.SZ"]
    got = ds.history_bars(ins, 2, "1d", ["close"], pd.Timestamp(ex), adjust_type=adjust)
    close, factor = cols["close"][i - 1:i + 1], cols["factor"][i - 1:i + 1]
    expected = {"none": close, "pre": close * factor / cols["factor"][-1],
                "post": close * factor}[ratio]
    np.testing.assert_allclose(got["data"]["close"], expected)
    # the reference date of a pre adjustment: the ex date itself leaves its close as stored
    at_ex = ds.history_bars(ins, 1, "1d", ["close"], pd.Timestamp(ex), adjust_type="pre",
                            adjust_orig=pd.Timestamp(ex))
    if adjust == "pre":
        assert at_ex["data"]["close"][0] == pytest.approx(cols["close"][i])


def test_history_window_frames(ds, stored):
    frame = ds.history_window("000001.SZ", pd.Timestamp("2020-06-01"), 3, "1d", ["close"],
                              False, None)
    assert frame.index.dtype == "datetime64[ns]" and list(frame.columns) == ["close"]
    assert [str(d)[:10] for d in frame.index] == ["2020-05-28", "2020-05-29", "2020-06-01"]
    raw = ds.history_window("000001.SZ", "2020-06-01", 3, "1d", ["close"], False, None, df=False)
    np.testing.assert_array_equal(raw["close"], frame["close"].values)


def test_history_window_merges_minutes(ds, stored):
    five = ds.history_window("000001.SZ", pd.Timestamp("2020-12-31 15:00"), 2, "5m",
                             ["open", "high", "low", "close", "volume"], False, None)
    one = ds.history_window("000001.SZ", pd.Timestamp("2020-12-31 15:00"), 10, "1m",
                            ["open", "high", "low", "close", "volume"], False, None)
    last = one.iloc[5:]
    assert five.index[-1] == pd.Timestamp("2020-12-31 15:00")
    assert five["volume"].iloc[-1] == last["volume"].sum()
    assert five["high"].iloc[-1] == last["high"].max() and five["low"].iloc[-1] == last["low"].min()
    assert five["open"].iloc[-1] == last["open"].iloc[0]
    assert five["close"].iloc[-1] == last["close"].iloc[-1]


def test_history_skips_suspended_days(ds, sample_data):
    sym = sample_data["suspended"]
    ins = ds.instrument_dict[sym]
    after = pd.Timestamp(sample_data["suspended_days"][-1]) + pd.Timedelta(days=7)
    plain = ds.history_bars(ins, 10, "1d", ["is_paused"], after)
    skipped = ds.history_bars(ins, 10, "1d", ["is_paused"], after, skip_suspended=True)
    assert plain["data"]["is_paused"].sum() > 0 and skipped["data"]["is_paused"].sum() == 0
    assert len(skipped["index"]) == 10


def test_history_of_ticks_names_what_is_missing(ds):
    ins = ds.instrument_dict["000001.SZ"]
    for call in (lambda: ds.history_bars(ins, 3, "1k", ["current"], pd.Timestamp("2020-12-31")),
                 lambda: ds.date_range_bars(ins, "2020-12-30", "2020-12-31", "1k", ["current"])):
        with pytest.raises(NotImplementedError, match="'k'"):
            call()


class Recorder(object):
    def __init__(self):
        self.calls = []

    def history(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return {"index": np.array([0]), "data": [[1.0]]}


def test_arguments_handed_to_the_loader(ds, monkeypatch):
    rec = Recorder()
    monkeypatch.setitem(ds._frequncy_loader, "stock_d", rec)
    ins = ds.instrument_dict["000001.SZ"]
    ds.history_bars(ins, 5, "1d", ["close"], pd.Timestamp("2020-06-01 14:35"))
    ds.history_bars(ins, 5, "3d", ["close"], "2020-06-01", True, True, "pre", "2020-05-01 10:00")
    ds.date_range_bars(ins, "2020-05-01 10:00", None, "1d", ["close"], adjust_orig="x")
    ds.history_window("000001.SZ", "2020-06-01", 5, "1d", ["close"], False, "pre", "s", "q")
    nat = pd.NaT.value
    assert rec.calls == [
        (("000001.SZ", ns("2020-06-01"), 5, 1, ["close"], False, None),
         {"fq_date": nat, "include_now": False}),
        (("000001.SZ", ns("2020-06-01"), 5, 3, ["close"], True, "pre"),
         {"fq_date": ns("2020-05-01"), "include_now": True}),
        (("000001.SZ", nat, None, 1, ["close"], False, None, ns("2020-05-01")),
         {"fq_date": "x"}),
        (("000001.SZ", "2020-06-01", 5, 1, ["close"], False, "pre", "s", "q"), {}),
    ]


def test_a_count_that_is_not_a_number(ds):
    with pytest.raises(ValueError):
        ds.history_window("000001.SZ", "2020-06-01", 3, "xd", ["close"], False, None)


@pytest.mark.parametrize("call, error", [
    (lambda ds: ds.get_bar(ds.instrument_dict["000001.SZ"], "2020-06-01"), TypeError),
    (lambda ds: ds.get_offset_bars("000001.SZ", 0, "1d", 0, 1), TypeError),
    (lambda ds: ds.history_bars(ds.instrument_dict["000001.SZ"], 1, "1d", ["close"], "2020-06-01",
                                adjust="pre"), TypeError),
])
def test_wrong_calls(ds, call, error):
    with pytest.raises(error):
        call(ds)


def test_keywords_reach_the_bar_operations(ds):
    ins = ds.instrument_dict["000001.SZ"]
    by_keyword = ds.get_offset_bars(order_book_id="000001.SZ", index_dt=ns("2020-06-01"),
                                    frequency="1d", offset=1)
    assert by_keyword["trade_date"] == ns("2020-06-02")
    assert ds.get_bar(frequency="1d", dt="2020-06-02", instrument=ins) == by_keyword
    got = ds.history_bars(ins, 2, "1d", ["close"], dt=pd.Timestamp("2020-06-02"),
                          skip_suspended=True, adjust_type=None)
    assert [str(d)[:10] for d in got["index"]] == ["2020-06-01", "2020-06-02"]


@pytest.mark.parametrize("step, frequency, expected", [
    ("2020-12-31 11:30", "1m", "2020-12-31 13:01"),
    ("2020-12-31 09:31", "1m", "2020-12-31 09:32"),
])
def test_price_board_reads_the_next_open_from_the_data_source(ds, stored, make_env, step,
                                                              frequency, expected):
    from corvane.mod.stock.bar import BarMap
    from corvane.mod.stock.data.quote_board import QuoteBoard

    env = make_env(frequency)
    env.data_proxy._data_source = env.data_source = ds
    env.bar_dict = BarMap(env.data_proxy, frequency)
    env.bar_dict.update_dt(pd.Timestamp(step).to_pydatetime())
    board = QuoteBoard()
    board.env = env
    cols = stored("minute", "000001.SZ")
    i = int(np.flatnonzero(cols["trade_date"].astype(np.int64) == ns(expected))[0])
    assert board.get_next_open("000001.SZ") == cols["open"][i]
