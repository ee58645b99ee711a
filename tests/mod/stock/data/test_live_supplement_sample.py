"""Today's live bars merged below the stored bars of the sample data set, as the bar-loading path
asks for them: stored rows read through the data source, live rows from the quotation service."""
import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data import live_quote_proxy as proxy
from corvane.mod.stock.model import Instrument
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

T = pd.Timestamp
NEXT_DAY = "2021-01-04"  # the first trading day after the sample data


@pytest.fixture(autouse=True)
def fresh_factors(monkeypatch):
    monkeypatch.setattr(proxy, "real_factor_cache", proxy.TTLCache(maxsize=10240, ttl=72000))


def stored_rows(ds, instrument, dataset, frequency, end, count=3):
    """The last `count` stored bars, as the 2-D array of the dataset's fields."""
    fields = ZmBcolz.name_config[dataset]["fields"]
    got = ds.history_bars(instrument, count, frequency, fields[1:], T(end))
    times = pd.DatetimeIndex(got["index"]).asi8
    columns = [times.astype(object)] + [got["data"][f].astype(object) for f in fields[1:]]
    return np.column_stack(columns), list(fields)


def row_of(fields, values):
    return dict(zip(fields, values))


def test_stock_daily(ds, quote_service):
    instrument = ds.instrument_dict["600000.SH"]
    stored, fields = stored_rows(ds, instrument, "daily", "1d", "2020-12-31")
    last = row_of(fields, stored[-1])
    quote_service.add("stock", "600000", [{"trade_date": T(NEXT_DAY), "open": 9.0, "high": 9.3,
                                          "low": 8.9, "close": 9.2, "volume": last["volume"] * 2,
                                          "turnover": 9.1 * last["volume"] * 2}])
    quote_service.factors = pd.DataFrame({"symbol": ["600000.SH"], "factor": [last["factor"] * 1.5]})
    result = proxy.quotation_get_remote(instrument, T(NEXT_DAY), T(NEXT_DAY + " 15:00"), stored,
                                        "1d", fields)
    assert result.shape == (4, len(fields)) and (result[:3] == stored).all()
    got = row_of(fields, result[3])
    assert got["trade_date"] == T(NEXT_DAY).value
    assert got["high_limit"] == round(last["close"] * 1.1, 2)
    assert got["low_limit"] == round(last["close"] * 0.9, 2)
    assert got["factor"] == last["factor"] * 1.5
    assert got["prev_close"] == last["close"]  # no ex-rights today
    assert (got["is_paused"], got["is_st"]) == (0.0, last["is_st"])
    assert got["avg_price"] == pytest.approx(9.1)
    assert got["turnover_rate"] == pytest.approx(last["turnover_rate"] * 2)
    assert got["quote_rate"] == pytest.approx((9.2 / last["close"] - 1) * 100)


def test_stock_minutes(ds, quote_service):
    instrument = ds.instrument_dict["000001.SZ"]
    stored, fields = stored_rows(ds, instrument, "minute", "1m", "2020-12-31 15:00", 5)
    last = row_of(fields, stored[-1])
    minutes = pd.date_range(NEXT_DAY + " 09:30", periods=4, freq="min")
    quote_service.add("stock", "000001", [
        {"trade_date": t, "open": 10.0, "high": 10.1, "low": 9.9, "close": 10.0 + i / 100,
         "volume": 1000.0, "turnover": 10000.0} for i, t in enumerate(minutes)])
    result = proxy.quotation_get_remote(instrument, minutes[0], minutes[-1], stored, "1m", fields)
    assert (result[:5] == stored).all()
    assert result[5:, 0].tolist() == [t.value for t in minutes[1:]]  # 09:30 is left out
    assert result[5:, fields.index("factor")].tolist() == [last["factor"]] * 3  # no table today
    assert result[5:, fields.index("is_paused")].tolist() == [0.0] * 3


def test_futures_daily(ds, quote_service):
    record = ds.instrument_dict["IF2101"]
    instrument = Instrument(dict(vars(record), market_hq="CFFX", symbol_hq="IF2101"))
    stored, fields = stored_rows(ds, instrument, "daily_futures", "1d", "2020-12-31")
    last = row_of(fields, stored[-1])
    close = last["settle"] + 10
    quote_service.add("futures", "CFFX(IF2101)", [{
        "trade_date": T(NEXT_DAY + " 15:00"), "open": close, "high": close + 5, "low": close - 5,
        "close": close, "volume": 100.0, "turnover": 1e7, "open_interest": last["open_interest"] + 7,
        "settle": close - 1, "avg_price": close}])
    result = proxy.quotation_get_remote(instrument, T(NEXT_DAY), T(NEXT_DAY + " 15:00"), stored,
                                        "1d", fields)
    assert (result[:3] == stored).all()
    got = row_of(fields, result[3])
    assert got["trade_date"] == T(NEXT_DAY).value  # stamped at midnight
    assert (got["change"], got["change1"], got["pos_change"]) == pytest.approx((10, 9, 7))
    assert (got["prev_close"], got["prev_settle"]) == (last["close"], last["settle"])
    for key in ("buy_margin", "sell_margin", "flat_fee", "d3_sell_margin", "main_contract"):
        assert got[key] == last[key], key
    assert np.isnan(got["high_limit"]) and np.isnan(got["low_limit"])


def test_option_daily(ds, quote_service):
    instrument = ds.instrument_dict["10002001.SH"]
    stored, fields = stored_rows(ds, instrument, "daily_option", "1d", "2020-12-31")
    last = row_of(fields, stored[-1])
    day = T(last["date"]) + pd.Timedelta(days=1)
    quote_service.add("option", "10002001", [{
        "trade_date": day, "open": 0.1, "high": 0.12, "low": 0.09, "close": 0.11, "volume": 10.0,
        "volume_num": 10.0, "turnover": 11000.0, "settle": 0.105}])
    result = proxy.quotation_get_remote(instrument, day, day, stored, "1d", fields)
    assert (result[:3] == stored).all()
    got = row_of(fields, result[3])
    assert got["date"] == day.value
    assert got["prev_settle"] == last["settle"] and got["settle"] == 0.105
    assert got["change"] == pytest.approx(0.11 - last["settle"])
    assert (got["delta"], got["implied_volatility"], got["exercise_amount"]) == (0, 0, 0)
