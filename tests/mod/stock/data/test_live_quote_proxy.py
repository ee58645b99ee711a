import math
import os
import shutil

import numpy as np
import pandas as pd
import pytest
from cachetools import TTLCache

from corvane.mod.stock.data import live_quote_proxy as proxy
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.zelmo import setting

T = pd.Timestamp
NAN = float("nan")


def ns(when):
    return T(when).value


def inst(order_book_id="600000.SH", kind=INSTRUMENT_TYPE.CS, **quote):
    return Instrument(dict(order_book_id=order_book_id, enum_type=kind, **quote))


STOCK = inst(market_hq="17", symbol_hq="600000")
FUTURE = inst("IF2403.CFE", INSTRUMENT_TYPE.FUTURES, market_hq="CFFX", symbol_hq="IF2403")
OPTION = inst("10006789.SH", INSTRUMENT_TYPE.OPTION, market_hq="18", symbol_hq="10006789")

STOCK_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "high_limit",
                "low_limit", "factor", "prev_close", "is_paused", "is_st", "avg_price",
                "quote_rate", "turnover_rate", "amp_rate"]
STORED_STOCK = {"trade_date": ns("2024-03-04"), "open": 12.0, "high": 12.5, "low": 11.9,
                "close": 12.34, "volume": 100.0, "turnover": 1234.0, "high_limit": 13.2,
                "low_limit": 10.8, "factor": 1.1, "prev_close": 12.0, "is_paused": 0.0,
                "is_st": 0.0, "avg_price": 12.34, "quote_rate": 2.8, "turnover_rate": 3.0,
                "amp_rate": 5.0}


def rows(fields, *dicts):
    return np.array([[d.get(f, 0.0) for f in fields] for d in dicts], dtype=object)


def live(when, close=12.5, volume=200.0, **more):
    row = {"trade_date": T(when), "open": 12.4, "high": 12.6, "low": 12.3, "close": close,
           "volume": volume, "turnover": close * volume}
    row.update(more)
    return row


@pytest.fixture(autouse=True)
def fresh_factors(monkeypatch):
    """An empty factor cache, and no factor table kept on disk, for each test."""
    clock = [0.0]
    cache = TTLCache(maxsize=10240, ttl=72000, timer=lambda: clock[0])
    monkeypatch.setattr(proxy, "real_factor_cache", cache)
    shutil.rmtree(os.path.join(setting.INFO_PATH, "extra_store.h5"), ignore_errors=True)
    return clock


def today():
    return T.now().strftime("%Y-%m-%d")


# --- stock row repair --------------------------------------------------------------------------

def limits(high_limit=13.57, order_book_id="600000.SH", ticker="600000", is_st=0.0, **ref):
    ref = dict(close=12.34, order_book_id=order_book_id, is_st=is_st, **ref)
    if high_limit != "absent":
        ref["high_limit"] = high_limit
    row = proxy._data_fix(live("2024-03-05", ticker=ticker), ref, {})
    return row["high_limit"], row["low_limit"]


@pytest.mark.parametrize("kwargs, expected", [
    (dict(high_limit="absent"), (NAN, NAN)),
    (dict(high_limit=None), (NAN, NAN)),
    (dict(high_limit=0.0, order_book_id="430047.BJ"), (NAN, NAN)),
    (dict(high_limit=NAN), (13.57, 11.11)),  # NaN counts as set
    (dict(order_book_id="430047.BJ", ticker="430047", is_st=1.0), (16.04, 8.64)),
    (dict(order_book_id="300750.SZ", ticker="300750", is_st=1.0), (14.81, 9.87)),
    (dict(order_book_id="688001.SH", ticker="688001"), (14.81, 9.87)),
    (dict(order_book_id="689009.SH", ticker="689009", is_st=None), (14.81, 9.87)),
    (dict(ticker="310000"), (13.57, 11.11)),
    (dict(ticker="687000", is_st=1.0), (12.96, 11.72)),
    (dict(ticker="600001", is_st=1.0), (12.96, 11.72)),
    (dict(ticker="600001", is_st=None), (13.57, 11.11)),
])
def test_stock_limits(kwargs, expected):
    got = limits(**kwargs)
    assert all((math.isnan(g) and math.isnan(e)) or g == e for g, e in zip(got, expected)), got


def test_limits_without_a_reference_close():
    row = proxy._data_fix(live("2024-03-05", ticker="600000"),
                          {"high_limit": 13.0, "order_book_id": "600000.SH"}, {})
    assert (row["high_limit"], row["low_limit"]) == (0.0, 0.0)
    assert row["quote_rate"] == pytest.approx((12.5 - 1) * 100)


@pytest.mark.parametrize("ref, prev, rm_mins, expected", [
    ({"close": 13.0, "pre_field_fn": lambda x: x - 1}, {"close": 9.0}, [], 12.0),
    ({"close": 13.0}, {"close": 9.0}, [], 13.0),
    ({}, {}, [], None),
    ({"close": 13.0, "pre_field_fn": lambda x: 0}, {}, ["0930"], 13.0),
    ({"close": 13.0}, {"close": 9.0}, ["0930"], 9.0),
])
def test_stock_prev_close(ref, prev, rm_mins, expected):
    ref = dict(ref, order_book_id="600000.SH")
    assert proxy._data_fix(live("2024-03-05 09:31", ticker="600000"), ref, prev, rm_mins)["prev_close"] == expected


@pytest.mark.parametrize("row, ref, prev, expected", [
    (dict(volume=200.0), dict(volume=50.0, turnover_rate=1.0), dict(volume=100.0, turnover_rate=3.0),
     dict(is_paused=0.0, turnover_rate=6.0, avg_price=12.5)),
    (dict(volume=50.0), dict(volume=100.0, turnover_rate=3.0), {}, dict(turnover_rate=1.5)),
    (dict(volume=0.0), dict(is_paused=1, avg_price=9.0, turnover_rate=2.0), dict(volume=0.0, avg_price=8.0),
     dict(is_paused=1.0, avg_price=8.0, turnover_rate=2.0)),
    (dict(volume=0.0), dict(is_paused=0), {}, dict(is_paused=0.0, avg_price=1, turnover_rate=1)),
    (dict(volume=0.0), dict(is_paused=1), dict(volume=5.0, turnover_rate=4.0),
     dict(is_paused=0.0, turnover_rate=4.0)),
    (dict(volume=10.0, turnover=150.0), {}, {}, dict(avg_price=15.0)),
    (dict(volume=None, turnover=150.0), dict(is_paused=0.0, avg_price=7.0), {}, dict(avg_price=7.0)),
])
def test_stock_volume_fields(row, ref, prev, expected):
    got = proxy._data_fix(dict(live("2024-03-05", ticker="600000"), **row),
                          dict(ref, order_book_id="600000.SH"), prev)
    assert {k: got[k] for k in expected} == expected


def test_stock_row_without_volume_and_rates():
    row = {"trade_date": T("2024-03-05"), "ticker": "600000", "turnover": 150.0, "close": 10.5,
           "high": 10.8, "low": 10.2}
    got = proxy._data_fix(row, {"order_book_id": "600000.SH", "close": 10.0, "is_paused": 1}, {})
    assert got is row and got["is_paused"] == 1.0
    assert (got["avg_price"], got["quote_rate"], got["amp_rate"]) == (150.0, 5.000000000000004, 6.000000000000014)
    assert list(got)[-10:] == ["high_limit", "low_limit", "factor", "prev_close", "is_paused", "is_st",
                               "avg_price", "quote_rate", "turnover_rate", "amp_rate"]


def test_stock_removed_minute_and_failing_rows_stay_as_they_came():
    row = live("2024-03-05 09:30", ticker="600000")
    before = dict(row)
    with pytest.raises(Exception) as info:
        proxy._data_fix(row, {"order_book_id": "600000.SH"}, {}, ["0930"])
    assert type(info.value) is Exception and str(info.value) == "useless value."
    assert proxy._data_fix(dict(row), {"order_book_id": "600000.SH"}, {})["trade_date"] == T("2024-03-05 09:30")
    broken = dict(row, close=None)
    with pytest.raises(TypeError):
        proxy._data_fix(broken, {"order_book_id": "600000.SH", "close": 10.0}, {})
    assert row == before and broken == dict(before, close=None)


@pytest.mark.parametrize("fn, args, kwargs", [
    (proxy._data_fix, ({},), {}),
    (proxy._data_fix, ({}, {}, {}, [], 1), {}),
    (proxy._data_fix, ({}, {}, {}), {"rm": []}),
    (proxy._data_future_fix, ({},), {}),
    (proxy._data_option_fix, ({}, {}), {}),
    (proxy._data_option_fix, ({}, {}, {}), {"last_data": {}}),
])
def test_repairs_refuse_wrong_calls(fn, args, kwargs):
    with pytest.raises(TypeError):
        fn(*args, **kwargs)


def test_repairs_take_their_arguments_by_name():
    row = {"trade_date": T("2024-03-05 09:30"), "ticker": "600000", "close": 1.0}
    got = proxy._data_fix(symbol_dict=row, last_data={"is_paused": 0}, last_symbol_dict={})
    assert got is row and got["prev_close"] is None
    with pytest.raises(Exception, match="useless value."):
        proxy._data_fix(dict(row), {}, last_symbol_dict={}, rm_mins=["0930"])


# --- futures and option row repairs ------------------------------------------------------------

def test_futures_opening_rows():
    ref = {}
    with pytest.raises(Exception, match="useless value."):
        proxy._data_future_fix({"trade_date": T("2024-03-04 21:00"), "close": 1.0}, last_data=ref)
    assert ref == {"rm_before_dt": True}
    row = {"trade_date": T("2024-03-05 09:00"), "close": 1.0}
    assert proxy._data_future_fix(row, last_data=ref) is row and row["settle"] == 1.0
    untouched = {}
    for when in ("2024-03-05 09:01", "2024-03-05 00:00"):
        proxy._data_future_fix({"trade_date": T(when)}, last_data=untouched)
    assert untouched == {}


FUTURE_KEYS = ["change", "change1", "amp_rate", "high_limit", "low_limit", "settle", "prev_close",
               "prev_settle", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
               "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin",
               "d3_sell_margin", "quote_rate", "main_contract", "pos_change"]


@pytest.mark.parametrize("row, ref, expected", [
    (dict(close=3510.0, high=3530.0, low=3490.0), dict(settle=3500.0),
     dict(change=10.0, change1=10.0, settle=3510.0, amp_rate=1.142857142857143, quote_rate=0.2857142857142856)),
    (dict(close=3510.0, settle=0.0), dict(settle=3500.0), dict(settle=3510.0, change1=10.0)),
    (dict(close=3510.0, settle=None), dict(settle=3500.0), dict(settle=3510.0)),
    (dict(close=3510.0, settle=3505.0, open_interest=1200.0), dict(settle=3500.0, open_interest=1000.0),
     dict(settle=3505.0, change1=5.0, change=10.0, pos_change=200.0)),
    (dict(close=3.0, high=5.0, low=4.0), {}, dict(change=3.0, amp_rate=100.0, quote_rate=200.0, prev_close=0)),
    (dict(close=3510.0, high=3530.0, low=3490.0), dict(settle=0.0),
     dict(amp_rate=math.inf, quote_rate=math.inf)),  # kept, as floating point gives it
    (dict(close=1.0), dict(buy_margin=0.12, main_contract=1.0, close=3499.0),
     dict(buy_margin=0.12, sell_margin=0, main_contract=1.0, prev_close=3499.0)),
])
def test_futures_repair(row, ref, expected):
    got = proxy._data_future_fix(dict(row, trade_date=T("2024-03-05 10:00")), last_data=ref)
    assert set(FUTURE_KEYS) <= set(got)
    if "settle" not in row:
        assert list(got)[-22:] == FUTURE_KEYS
    assert math.isnan(got["high_limit"]) and math.isnan(got["low_limit"])
    for key, value in expected.items():
        assert got[key] == pytest.approx(value), key


def test_futures_nan_settle_counts_as_set():
    got = proxy._data_future_fix({"trade_date": T("2024-03-05 10:00"), "close": 1.0, "settle": NAN},
                                 last_data={"settle": 2.0})
    assert math.isnan(got["settle"]) and math.isnan(got["change1"])


def test_option_half_past_nine_is_always_dropped():
    for _ in range(2):
        with pytest.raises(Exception, match="useless value."):
            proxy._data_option_fix({"trade_date": T("2024-03-05 09:30")}, last_data={}, last_symbol_dict={})
    for when in ("2024-03-05 09:31", "2024-03-05 00:00"):
        row = {"trade_date": T(when), "close": 0.25}
        assert proxy._data_option_fix(row, last_data={}, last_symbol_dict={}) is row
        assert row["date"] is row["trade_date"]


OPTION_KEYS = ["change", "change1", "prev_close", "prev_settle", "quote", "quote_rate", "settle",
               "avg_price", "date", "delta", "implied_volatility", "exercise_amount", "volume_num"]


@pytest.mark.parametrize("row, ref, prev, expected", [
    (dict(turnover=52000.0, volume=10.0), {}, {}, dict(avg_price=0.52)),
    (dict(volume=0.0), dict(avg_price=0.3), dict(avg_price=0.4), dict(avg_price=0.4)),
    (dict(volume=None), dict(avg_price=0.3), {}, dict(avg_price=0.3)),
    (dict(volume=0.0), {}, {}, dict(avg_price=1)),
    (dict(turnover=5000.0), {}, {}, dict(avg_price=0.5)),
    (dict(close=0.25), dict(settle=0.2, close=0.21), {}, dict(quote=0.05, quote_rate=25.0, change=0.05, prev_close=0.21)),
    (dict(close=0.25), dict(close=0.21), {}, dict(quote=0.04, quote_rate=19.047619047619047, prev_settle=0)),
    (dict(close=0.25), {}, {}, dict(quote=0.25, quote_rate=-75.0)),
    (dict(close=0.25, settle=0.24), dict(settle=0.2), {}, dict(settle=0.24, change1=0.04)),
    (dict(close=0.25, settle=0.0), dict(settle=0.2), {}, dict(settle=0.25, change1=0.05)),
    (dict(close=0.25), dict(settle=0.0), {}, dict(quote_rate=math.inf)),
    (dict(delta=0.43), {}, {}, dict(delta=0.43, implied_volatility=0, exercise_amount=0, volume_num=0)),
])
def test_option_repair(row, ref, prev, expected):
    got = proxy._data_option_fix(dict(row, trade_date=T("2024-03-05 10:00")), last_data=ref,
                                 last_symbol_dict=prev)
    if "settle" not in row and "delta" not in row:
        assert list(got)[-13:] == OPTION_KEYS
    for key, value in expected.items():
        assert got[key] == pytest.approx(value), key


# --- factor of the day -------------------------------------------------------------------------

@pytest.fixture
def factors(quote_service):
    quote_service.factors = pd.DataFrame({"symbol": ["600000.SH", "000001.SZ"], "factor": [1.25, 2.5]})
    return quote_service


def test_factor_table_is_read_once_a_day(factors):
    assert proxy._real_factor("600000.SH") == 1.25
    assert proxy._real_factor("000001.SZ") == 2.5
    assert proxy._real_factor("600001.SH") is None
    assert factors.factor_queries == [today()]
    assert proxy.real_factor_cache.date == today()
    with pytest.raises(TypeError):
        proxy._real_factor(symbol="600000.SH")


@pytest.mark.parametrize("column, expected", [
    (["1.25", "abc"], [1.25, None]),
    ([NAN, 2.0], [None, 2.0]),  # a NaN factor is no factor
    ([None, None], [None, None]),
    (None, [None, None]),  # no factor column
])
def test_factor_values(factors, column, expected):
    table = {"symbol": ["600000.SH", "000001.SZ"]}
    if column is not None:
        table["factor"] = column
    factors.factors = pd.DataFrame(table)
    assert [proxy._real_factor(s) for s in table["symbol"]] == expected


def test_empty_factor_table_is_asked_again_and_not_kept(factors):
    factors.empty = True
    assert proxy._real_factor("600000.SH") is None
    assert not hasattr(proxy.real_factor_cache, "date")
    assert not os.listdir(os.path.join(setting.INFO_PATH, "extra_store.h5"))
    factors.empty = False
    assert proxy._real_factor("600000.SH") == 1.25
    assert factors.factor_queries == [today(), today()]


def test_failed_factor_read_is_logged_and_read_again_after_a_pause(factors, system_log,
                                                                    fresh_factors):
    assert proxy.REAL_FACTOR_RETRY_SECONDS == 60
    factors.fail_factors(1)
    assert proxy._real_factor("600000.SH") is None
    assert not hasattr(proxy.real_factor_cache, "date")
    [record] = system_log("real_factor_fail")
    assert record["date"] == today() and "boom" in record["reason"]
    # Within the pause: answered as without a table, the service is not asked.
    fresh_factors[0] += 59.5
    assert proxy._real_factor("600000.SH") is None
    assert proxy._real_factor("000001.SZ") is None
    assert len(factors.factor_queries) == 1
    fresh_factors[0] += 0.5
    assert proxy._real_factor("600000.SH") == 1.25
    assert len(factors.factor_queries) == 2


def test_the_pause_after_a_failed_read_is_a_module_setting(factors, monkeypatch):
    monkeypatch.setattr(proxy, "REAL_FACTOR_RETRY_SECONDS", 0)
    factors.fail_factors(1)
    assert proxy._real_factor("600000.SH") is None
    assert proxy._real_factor("600000.SH") == 1.25


def test_expired_factor_table_is_read_again_the_same_day(factors, fresh_factors):
    assert proxy._real_factor("600000.SH") == 1.25
    fresh_factors[0] += 72001
    assert proxy._real_factor("000001.SZ") == 2.5
    assert proxy.real_factor_cache.date == today()


def test_older_day_is_read_anew(factors):
    proxy.real_factor_cache.date = "2000-01-01"
    proxy.real_factor_cache[("2000-01-01",)] = True
    assert proxy._real_factor("600000.SH") == 1.25
    assert factors.factor_queries == [today()]


# --- ex-rights reference price -----------------------------------------------------------------

class Dividends:
    def __init__(self, *records):
        self.records, self.asked = list(records), []

    def get_pre_with_symbol(self, order_book_id, start, end):
        self.asked.append((order_book_id, start, end))
        return self.records


@pytest.fixture
def dividends(ds, monkeypatch):
    def put(*records):
        store = Dividends(*records)
        monkeypatch.setattr(ds, "_dividends", store)
        return store

    return put


@pytest.mark.parametrize("records, close, expected", [
    ([], 10.0, 10.0),
    ([], None, None),
    ([("2024-05-10", 0.2, 0.3, 1, 0, 0, 0, 0, 1)], 13.0, 9.85),
    ([("2024-05-10", 0.1, 0, 1, 8.0, 0.3, 0, 0, 1)], 10.0, 9.46),
    ([("2024-05-10", 0.1, 0, 1, 8.0, 0.3, 0, 0, 1), ("2024-05-10", 0.2, 0.3, 1, 0, 0, 0, 0, 1)], 10.0, 9.46),
    ([("2024-05-10", 0.0, 0, 0.5, 0, 0, 0, 0, 1)], 10.0, 5.0),
])
def test_ex_rights_price(dividends, records, close, expected):
    store = dividends(*records)
    assert proxy._real_pre_field("600000.SH")(close) == expected
    midnight = T.now().normalize().value
    assert store.asked == [("600000.SH", midnight, midnight)]


@pytest.mark.parametrize("record", [(0,) * 8, (0,) * 10])
def test_ex_rights_record_of_wrong_size(dividends, record):
    dividends(record)
    with pytest.raises(ValueError):
        proxy._real_pre_field("600000.SH")


# --- entry and fetches -------------------------------------------------------------------------

FETCHES = ["futures_daily_quotation_get", "futures_minute_quotation_get", "stock_daily_quotation_get",
           "stock_minute_quotation_get", "option_daily_quotation_get", "option_minute_quotation_get"]


@pytest.fixture
def spies(monkeypatch):
    calls = []
    for name in FETCHES:
        monkeypatch.setattr(proxy, name, lambda *a, _n=name: calls.append((_n,) + a) or _n)
    return calls


@pytest.mark.parametrize("kind, fre, fetch", [
    (INSTRUMENT_TYPE.FUTURES, "1d", "futures_daily_quotation_get"),
    (INSTRUMENT_TYPE.BOND_FUTURES, "1m", "futures_minute_quotation_get"),
    (INSTRUMENT_TYPE.CS, "1d", "stock_daily_quotation_get"),
    (INSTRUMENT_TYPE.ETF, "1D", "stock_minute_quotation_get"),
    (INSTRUMENT_TYPE.CS, None, "stock_minute_quotation_get"),
    (INSTRUMENT_TYPE.OPTION, "1d", "option_daily_quotation_get"),
    (INSTRUMENT_TYPE.OPTION, "5m", "option_minute_quotation_get"),
])
def test_dispatch(spies, kind, fre, fetch):
    instrument, stored, fields = inst(kind=kind), np.zeros((1, 1)), ["trade_date"]
    assert proxy.quotation_get_remote(instrument, "s", "e", stored, fre, fields) == fetch
    assert spies == [(fetch, instrument, "s", "e", fields, stored)]


def test_futures_group_is_tested_first(spies, monkeypatch):
    monkeypatch.setattr(proxy, "INST_TYPE_IN_STOCK_ACCOUNT", frozenset([INSTRUMENT_TYPE.FUTURES]))
    assert proxy.quotation_get_remote(inst(kind=INSTRUMENT_TYPE.FUTURES), 1, 2, None, "1d", []) == \
        "futures_daily_quotation_get"


def test_instrument_of_no_group(quote_service, system_log):
    stored = np.zeros((1, 1))
    assert proxy.quotation_get_remote(inst(kind=None), 1, 2, stored, "1d", ["trade_date"]) is stored
    assert quote_service.requests == [] and system_log("quotation_get_remote_fail") == []


def test_interrupt_passes_without_record(monkeypatch, system_log):
    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(proxy, "stock_daily_quotation_get", interrupted)
    with pytest.raises(KeyboardInterrupt):
        proxy.quotation_get_remote(STOCK, 1, 2, np.zeros((1, 1)), "1d", ["trade_date"])
    assert system_log("quotation_get_remote_fail") == []


def call(instrument, stored, fields, fre="1d", window=("2024-03-05", "2024-03-05 15:00")):
    return proxy.quotation_get_remote(instrument, T(window[0]), T(window[1]), stored, fre, fields)


@pytest.mark.parametrize("stored, fields, reason", [
    (np.empty((0, 3), dtype=object), ["trade_date", "open", "close"], "index -1 is out of bounds"),
    (rows(["trade_date", "close"], STORED_STOCK), ["trade_date", "close", "nothing"], "nothing"),
    (rows(["trade_date"], STORED_STOCK), ["trade_date", "close"], "dimension"),
])
def test_failures_give_back_the_stored_rows(quote_service, system_log, stored, fields, reason):
    quote_service.add("stock", "17(600000)", [live("2024-03-05")])
    before = list(fields)
    assert call(STOCK, stored, fields) is stored
    [record] = system_log("quotation_get_remote_fail")
    assert list(record) == ["symbol", "start_date", "end_date", "reason"]
    assert record["symbol"] == "600000.SH" and record["end_date"] == "2024-03-05 15:00:00"
    assert reason in record["reason"] and fields == before


@pytest.mark.parametrize("instrument, kind, code, switch", [
    (STOCK, "stock", "17(600000)", "fail"),
    (OPTION, "option", "18(10006789)", "fail"),
    (FUTURE, "futures", "CFFX(IF2403)", "fail"),
    (FUTURE, "futures", "CFFX(IF2403)", "error"),  # the futures service's own error
])
def test_service_failures_are_retried_then_recorded(quote_service, system_log, instrument, kind, code, switch):
    quote_service.add(kind, code, [live("2024-03-05 10:00")])
    if switch == "fail":
        quote_service.fail(3)
    else:
        quote_service.error = "no such contract"
    stored = rows(["trade_date", "close"], STORED_STOCK)
    assert call(instrument, stored, ["trade_date", "close"], "1m") is stored
    assert [r["times"] for r in system_log("get_live_quotes_retry")] == [1, 2, 3]
    assert len(system_log("quotation_get_remote_fail")) == 1
    assert len(quote_service.requests) == 3


def test_a_failure_then_an_answer(quote_service, system_log):
    quote_service.add("stock", "17(600000)", [live("2024-03-05 10:00")])
    quote_service.fail(2)
    result = call(STOCK, rows(["trade_date", "close"], STORED_STOCK), ["trade_date", "close"], "1m")
    assert result[1].tolist() == [ns("2024-03-05 10:00"), 12.5]
    assert len(system_log("get_live_quotes_retry")) == 2 and system_log("quotation_get_remote_fail") == []


@pytest.mark.parametrize("instrument, kind, code, fre", [
    (STOCK, "stock", "17(600000)", "1d"), (FUTURE, "futures", "CFFX(IF2403)", "1m"),
    (OPTION, "option", "18(10006789)", "1d"),
])
def test_no_live_rows_give_back_the_same_object(quote_service, system_log, instrument, kind, code, fre):
    quote_service.add(kind, code, [live("2024-03-05 10:00")])
    quote_service.empty = True
    stored = rows(["trade_date", "close", "date"], STORED_STOCK)
    assert call(instrument, stored, ["trade_date", "close", "date"], fre) is stored
    assert system_log("quotation_get_remote_fail") == []


def test_stock_daily_merge(quote_service, dividends):
    quote_service.add("stock", "17(600000)", [live("2024-03-05", close=13.0)])
    quote_service.factors = pd.DataFrame({"symbol": ["600000.SH"], "factor": [1.2]})
    store = dividends(("x", 0.2, 0.3, 1, 0, 0, 0, 0, 1))
    older = dict(STORED_STOCK, trade_date=ns("2024-03-01"), close=12.0)
    stored = rows(STOCK_FIELDS, older, dict(STORED_STOCK, trade_date=ns("2024-03-02")), STORED_STOCK)
    fields = list(STOCK_FIELDS)
    result = call(STOCK, stored, fields)
    assert result.shape == (4, len(STOCK_FIELDS)) and fields == STOCK_FIELDS
    assert (result[:3] == stored).all()
    got = dict(zip(STOCK_FIELDS, result[3]))
    assert got["trade_date"] == ns("2024-03-05")
    assert (got["high_limit"], got["low_limit"], got["factor"]) == (13.57, 11.11, 1.2)
    assert got["prev_close"] == round((12.34 - 0.2) / 1.3 * 100) / 100 and len(store.asked) == 1
    assert got["quote_rate"] == pytest.approx((13.0 / 12.34 - 1) * 100)
    assert got["turnover_rate"] == pytest.approx(6.0)


@pytest.mark.parametrize("table, expected", [
    ({"symbol": ["600000.SH"], "factor": [0.0]}, 1.1),
    ({"symbol": ["600000.SH"], "factor": [NAN]}, 1.1),
    ({"symbol": ["000001.SZ"], "factor": [2.0]}, 1.1),
    ({"symbol": ["600000.SH"], "factor": [1.3]}, 1.3),
])
def test_stock_minute_merge(quote_service, table, expected):
    quote_service.add("stock", "17(600000)", [live("2024-03-05 09:30"), live("2024-03-05 09:31", close=12.6),
                                              live("2024-03-05 09:32", close=12.7)])
    quote_service.factors = pd.DataFrame(table)
    fields = ["trade_date", "close", "factor", "prev_close", "turnover_rate", "volume"]
    result = call(STOCK, rows(fields, STORED_STOCK), fields, "1m", ("2024-03-05 09:30", "2024-03-05 10:00"))
    assert result[1:, 0].tolist() == [ns("2024-03-05 09:31"), ns("2024-03-05 09:32")]
    assert result[1:, 2].tolist() == [expected, expected]
    assert result[1:, 3].tolist() == [12.34, 12.6]  # the previous kept minute's close
    assert result[1:, 4].tolist() == pytest.approx([6.0, 6.0])


def test_minute_stock_fetch_reads_no_dividends(quote_service, dividends):
    store = dividends(("x", 0.2, 0.3, 1, 0, 0, 0, 0, 1))
    quote_service.add("stock", "17(600000)", [live("2024-03-05 10:00")])
    fields = ["trade_date", "close", "prev_close"]
    result = call(STOCK, rows(fields, STORED_STOCK), fields, "1m")
    assert result[1, 2] == 12.34 and store.asked == []


FUTURES_FIELDS = ["trade_date", "close", "settle", "open_interest", "change", "pos_change",
                  "buy_margin", "high_limit", "main_contract"]
STORED_FUTURE = {"trade_date": ns("2024-03-04"), "close": 3499.0, "settle": 3500.0,
                 "open_interest": 1000.0, "buy_margin": 0.12, "main_contract": 1.0, "factor": 7.0}


@pytest.mark.parametrize("fre, bars, times", [
    ("1d", [live("2024-03-05 15:00", close=3510.0, open_interest=1100.0)], ["2024-03-05"]),
    ("1m", [live("2024-03-05 09:30", close=1.0), live("2024-03-05 09:31", close=3510.0, open_interest=1100.0)],
     ["2024-03-05 09:31"]),
    ("1m", [live("2024-03-04 21:00", close=1.0), live("2024-03-04 21:05", close=3510.0, open_interest=1100.0)],
     ["2024-03-04 21:05"]),
])
def test_futures_merge(quote_service, fre, bars, times):
    quote_service.add("futures", "CFFX(IF2403)", bars)
    fields = list(FUTURES_FIELDS)
    result = call(FUTURE, rows(fields, STORED_FUTURE), fields, fre, ("2024-03-04 20:00", "2024-03-05 15:00"))
    assert fields == FUTURES_FIELDS and len(result) == 1 + len(times)
    got = dict(zip(fields, result[-1]))
    assert [r[0] for r in result[1:]] == [ns(t) for t in times]
    assert (got["change"], got["pos_change"], got["buy_margin"], got["main_contract"]) == (10.0, 100.0, 0.12, 1.0)
    assert math.isnan(got["high_limit"]) and got["settle"] == 3510.0


@pytest.mark.parametrize("instrument, kind, code, fields, stored", [
    (STOCK, "stock", "17(600000)", ["trade_date", "close"], STORED_STOCK),
    (FUTURE, "futures", "CFFX(IF2403)", FUTURES_FIELDS, STORED_FUTURE),
])
def test_rows_without_a_time_are_dropped(quote_service, instrument, kind, code, fields, stored):
    quote_service.add(kind, code, [
        live("2024-03-05 15:00", close=1.0, open_interest=900.0, blank_time=True),
        live("2024-03-05 15:00", close=3510.0, open_interest=1100.0)])
    result = call(instrument, rows(fields, stored), list(fields))
    assert [r[0] for r in result] == [stored["trade_date"], ns("2024-03-05")]
    assert result[-1][1] == 3510.0


@pytest.mark.parametrize("fre, time_column", [("1d", "date"), ("1m", "trade_date")])
def test_option_merge(quote_service, fre, time_column):
    quote_service.add("option", "18(10006789)", [live("2024-03-05 09:30"), live("2024-03-05 10:00", close=0.25)])
    fields = ["date", "trade_date", "close", "quote"]
    stored = rows(fields, {"date": ns("2024-03-04"), "trade_date": ns("2024-03-04"), "close": 0.21})
    result = call(OPTION, stored, fields, fre)
    converted, other = (0, 1) if time_column == "date" else (1, 0)
    day = "2024-03-05" if fre == "1d" else "2024-03-05 10:00"
    assert result[1:, converted].tolist() == [ns(day)] * (len(result) - 1)
    assert all(isinstance(v, pd.Timestamp) for v in result[1:, other])
    assert result[-1, 3] == pytest.approx(0.04)


def test_reference_row_of_futures_adds_nothing(quote_service, monkeypatch):
    seen = []
    quote_service.add("futures", "CFFX(IF2403)", [live("2024-03-05 10:00")])
    original = proxy._data_future_fix

    def spy(symbol_dict, last_data):
        seen.append(dict(last_data))
        return original(symbol_dict, last_data=last_data)

    monkeypatch.setattr(proxy, "_data_future_fix", spy)
    fields = ["trade_date", "close", "factor", "prev_close"]
    call(FUTURE, rows(fields, STORED_FUTURE), fields, "1m")  # no "factor" comes back: a failure
    assert seen == [{"trade_date": ns("2024-03-04"), "close": 3499.0, "factor": 7.0, "prev_close": 0.0}]
    assert quote_service.factor_queries == []


@pytest.mark.parametrize("instrument, kind, code, fields", [
    (STOCK, "stock", "17(600000)", ["trade_date"]),
    (FUTURE, "futures", "CFFX(IF2403)", ["trade_date"]),
    (OPTION, "option", "18(10006789)", ["date"]),
])
def test_one_column_field_list(quote_service, instrument, kind, code, fields):
    quote_service.add(kind, code, [live("2024-03-05 10:00")])
    stored = np.array([[ns("2024-03-04")]], dtype=np.int64)
    before = list(fields)
    result = call(instrument, stored, fields)
    assert fields == before and result.tolist() == [[ns("2024-03-04")], [ns("2024-03-05")]]
    assert result.dtype == np.int64
