import os
import pickle
import subprocess
import sys

import bcolz
import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data.stock_bar_data_store import StockBarBcolzStore
from corvane.mod.zelmo import setting
from corvane.mod.zelmo.data.instrument_store import InstrumentStore, load_records


def _bars(dataset, symbol):
    store = StockBarBcolzStore(dataset)
    return dict(zip(store.fields, store.get_bars(symbol).T))


def _instruments():
    path = os.path.join(setting.INFO_PATH, "stock", "instruments.pk")
    return {i.order_book_id: i for i in InstrumentStore(path).get_all_instruments()}


@pytest.mark.parametrize("day, trading", [
    ("2020-10-01", False),  # National Day
    ("2020-10-09", True),
    ("2020-01-24", False),  # Spring Festival eve
    ("2020-02-03", True),
    ("2019-05-01", False),
    ("2020-06-06", False),  # a Saturday
])
def test_calendar_is_the_shanghai_exchange_calendar(sample_data, day, trading):
    cal = bcolz.open(os.path.join(setting.INFO_PATH, "stock", "trading_dates.bcolz"), "r")[:]
    assert (pd.Timestamp(day).value in set(cal.tolist())) is trading


def test_daily_stock_bars_follow_the_trading_rules(sample_data):
    for sym in sample_data["stocks"]:
        d = _bars("daily", sym)
        rate = 0.05 if sym == sample_data["st"] else (0.2 if sym.startswith("300") else 0.1)
        assert np.allclose(d["high_limit"], np.floor(d["prev_close"] * (1 + rate) * 100 + 0.5
                                                     + 1e-7) / 100), sym
        assert (d["close"] <= d["high_limit"] + 1e-9).all() and (
            d["close"] >= d["low_limit"] - 1e-9).all()
        assert (d["low"] <= np.minimum(d["open"], d["close"]) + 1e-9).all()
        assert (d["high"] >= np.maximum(d["open"], d["close"]) - 1e-9).all()
        assert np.allclose(d["close"] * 100, np.round(d["close"] * 100))
        assert (d["volume"] % 100 == 0).all()
        assert (d["is_st"] == (sym == sample_data["st"])).all()


def test_the_suspended_stock_has_paused_days_without_volume(sample_data):
    d = _bars("daily", sample_data["suspended"])
    days = pd.to_datetime(d["trade_date"].astype(np.int64))
    paused = days[d["is_paused"] == 1]
    assert [str(x.date()) for x in paused] == sample_data["suspended_days"]
    assert (d["volume"][d["is_paused"] == 1] == 0).all()
    assert (d["close"] == d["prev_close"])[d["is_paused"] == 1].all()


def test_ex_dates_lower_the_previous_close_and_raise_the_factor(sample_data):
    for sym, ex_dates in sample_data["dividends"].items():
        d = _bars("daily", sym)
        days = [str(x.date()) for x in pd.to_datetime(d["trade_date"].astype(np.int64))]
        for ex in ex_dates:
            i = days.index(ex)
            assert d["prev_close"][i] < d["close"][i - 1]
            assert d["factor"][i] > d["factor"][i - 1]


def test_instruments_cover_every_kind(sample_data):
    ins = _instruments()
    types = {i.type for i in ins.values()}
    assert {"CS", "INDX", "ETF", "Repo", "FUTURE", "Option"} <= types
    assert ins[sample_data["st"]].special_type == "ST"
    varieties = {i.futures_variety_code for i in ins.values() if i.type == "FUTURE"}
    assert varieties == {"IF", "RB"}
    option = ins[sample_data["options"][0]]
    assert option.contract_multiplier == 10000 and option.option_type in ("C", "P")
    assert isinstance(option.expiry_date, pd.Timestamp)


def test_one_dominant_futures_contract_per_day(sample_data):
    for code, info in sample_data["futures"].items():
        flags = {}
        for sym in info["contracts"]:
            d = _bars("daily_futures", sym)
            for t, m in zip(d["trade_date"].astype(np.int64), d["main_contract"]):
                flags[t] = flags.get(t, 0) + m
        assert set(flags.values()) == {1.0}, code


def test_night_session_minutes_lie_on_the_previous_evening(sample_data):
    sym = sample_data["futures"]["RB"]["dominant_last"]
    t = pd.to_datetime(StockBarBcolzStore("minute_futures").get_bars(sym, 0, ["trade_date"]))
    assert t[0].hour == 21 and t[0].date() < pd.Timestamp(sample_data["minute_days"][0]).date()
    assert len(t) == 345 * len(sample_data["minute_days"])


def test_same_seed_same_data_other_seed_other_prices(tmp_path):
    from corvane.mod.zelmo.data.sample_data import build_sample_data

    kw = dict(start="2020-05-06", end="2020-07-31", n_stocks=5, minute_days=1,
              minute_stocks=1, tick_days=1, tick_stocks=1)
    a = build_sample_data(str(tmp_path / "a"), seed=1, **kw)
    b = build_sample_data(str(tmp_path / "b"), seed=1, **kw)
    c = build_sample_data(str(tmp_path / "c"), seed=2, **kw)

    def close(s):
        return bcolz.open(os.path.join(s["data_path"], "daily", "000001.SZ"), "r")[:][:, 4]

    assert np.array_equal(close(a), close(b))
    assert not np.array_equal(close(a), close(c))
    with open(os.path.join(a["info_path"], "stock", "instruments.pk"), "rb") as fa, open(
            os.path.join(b["info_path"], "stock", "instruments.pk"), "rb") as fb:
        assert fa.read() == fb.read()


def test_command_line_builds_into_the_given_data_path(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "corvane.mod.zelmo.data.sample_data", "--data-path",
         str(tmp_path), "--start", "2020-05-06", "--end", "2020-06-30", "--stocks", "5"],
        cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert os.path.isdir(tmp_path / "zmquant" / "stock" / "trading_dates.bcolz")
    assert os.path.isdir(tmp_path / "zmdata" / "daily" / "000001.SZ")


class _Boom(object):
    def __reduce__(self):
        return (os.system, ("echo pwned",))


@pytest.mark.parametrize("payload", [
    [_Boom()],
    _Boom(),
    [{"order_book_id": "x", "when": pd.Timestamp("2020-01-01")}],
])
def test_instrument_file_never_runs_code(tmp_path, payload):
    path = tmp_path / "instruments.pk"
    path.write_bytes(pickle.dumps(payload))
    with pytest.raises(pickle.UnpicklingError):
        load_records(str(path))
