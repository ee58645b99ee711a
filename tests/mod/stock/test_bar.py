import datetime
import logging

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock import bar
from corvane.mod.stock.bar import NAMES, NANDict, BarMap, BarObject
from zmquant.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
from zmquant.utils.exception import is_user_exc

from .conftest import CALENDAR_DT

NAN = float("nan")


def same(a, b):
    """Equal, NaN matching NaN, and of the same type."""
    if isinstance(a, float) and np.isnan(a):
        return isinstance(b, float) and np.isnan(b)
    return a == b and type(a) is type(b)


# ---------------------------------------------------------------- module constants, fields


def test_names_and_the_shared_nan_record(instruments):
    assert NAMES == ["open", "close", "low", "high", "settle", "high_limit", "low_limit",
                     "volume", "turnover", "discount_rate", "acc_net_value", "unit_net_value",
                     "open_interest", "basis_spread", "prev_settle", "datetime"]
    assert type(NANDict) is dict and list(NANDict) == NAMES
    assert all(v is np.nan for v in NANDict.values())
    a, b = BarObject(instruments.stock(), None), BarObject(instruments.stock(), None)
    assert a._data is NANDict and b._data is NANDict


def test_constructor_fields_live_in_the_instance_dict(instruments):
    inst, record, dt = instruments.stock(), {"close": 1.0}, datetime.datetime(2021, 1, 4)
    b = BarObject(inst, record, dt)
    assert list(vars(b)) == ["_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread",
                             "_limit_up", "_limit_down", "_BarObject__internal_limit_up",
                             "_BarObject__internal_limit_down", "_instrument"]
    assert b["_dt"] is dt and b["_data"] is record and b["_instrument"] is inst
    assert b["_limit_up"] is None and b["_prev_close"] is None
    with pytest.raises(KeyError):
        b["close"]
    assert BarObject(instrument=inst, data=record).__dict__["_dt"] is None


@pytest.mark.parametrize("args", [(), ("inst",), ("inst", {}, None, "extra")])
def test_constructor_arguments(args):
    with pytest.raises(TypeError):
        BarObject(*args)


def test_properties_are_read_only_and_documented(make_env, instruments):
    make_env("1d")
    record = {"open": 1.0}
    b = BarObject(instruments.stock(), record)
    with pytest.raises(AttributeError):
        b.open = 2.0
    assert record == {"open": 1.0}
    docs = {name: getattr(BarObject, name).__doc__ for name in
            ["open", "close", "daily_bar", "last", "symbol", "settle", "avg_price", "_bar_status",
             "prev_settle", "open_interest", "is_st"]}
    assert docs == {
        "open": "[float] 当日开盘价", "close": None, "daily_bar": ":return:",
        "last": "[float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close",
        "symbol": "[str] 交易标的代码", "settle": "[float] 结算价（期货专用）",
        "avg_price": "[float] 成交均价\n:return:",
        "_bar_status": "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！",
        "prev_settle": "[float] 昨日结算价（期货专用）",
        "open_interest": "[float] 截止到当前的持仓量（期货专用）", "is_st": None,
    }
    assert BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    assert list(BarObject.INDEX_MAP) == ["IF", "IH", "IC"]


def test_bar_without_data_reads_nan(make_env, instruments):
    env = make_env("1d")
    b = BarObject(instruments.stock(), None)
    for name in ["open", "close", "low", "high", "volume", "turnover", "discount_rate",
                 "acc_net_value", "unit_net_value", "settle", "open_interest", "high_limit",
                 "low_limit", "last", "basis_spread", "prev_settle"]:
        assert np.isnan(getattr(b, name)), name
    assert b.is_trading is False
    assert env.data_proxy.get_bar.call_count == 0
    env.data_proxy.get_prev_close.return_value = 9.0
    assert b.prev_close == 9.0  # the NaN record has no "prev_close"


def test_identity_and_trading(make_env, instruments):
    make_env("1d")
    inst = instruments.stock()
    b = BarObject(inst, {"volume": 100.0})
    assert (b.instrument, b.symbol, b.symbol_alias) == (inst, "000001.SZ", "平安银行")
    assert b.is_trading is True
    assert BarObject(inst, {"volume": 0}).is_trading is False
    # the comparison's own result: numpy's bool for a numpy volume
    assert BarObject(inst, {"volume": np.float64(100.0)}).is_trading is np.True_
    assert BarObject(inst, {"volume": np.float64("nan")}).is_trading is np.False_
    with pytest.raises(KeyError):
        BarObject(inst, {}).volume


# ---------------------------------------------------------------- fallbacks to the data proxy


@pytest.mark.parametrize("key", ["high_limit", "low_limit"])
@pytest.mark.parametrize(
    "frequency, record, day_record, expected, asks",
    [
        ("1d", {"L": 11.0}, None, 11.0, False),
        ("1d", {"L": 0}, None, NAN, False),
        ("1d", {"L": 0.0}, None, NAN, False),
        ("1m", {"L": NAN}, {"L": 5.0}, NAN, False),
        ("1d", {}, None, NAN, False),  # a daily bar is its own day bar
        ("1m", {}, {"L": 11.5}, 11.5, True),
        ("1m", {}, {}, NAN, True),
        ("1m", {}, {"L": 0}, NAN, True),
    ],
)
def test_limit_fallbacks(make_env, instruments, key, frequency, record, day_record, expected, asks):
    env = make_env(frequency)
    record = {key if k == "L" else k: v for k, v in record.items()}
    if day_record is not None:
        day = {key if k == "L" else k: v for k, v in day_record.items()}
        env.data_proxy.get_bar.return_value = BarObject(instruments.stock(), day)
    b = BarObject(instruments.stock(), record)
    assert same(getattr(b, key), expected)
    assert env.data_proxy.get_bar.called == asks
    if asks:
        env.data_proxy.get_bar.assert_called_with("000001.SZ", env.calendar_dt, "1d")


def test_limit_fallback_from_a_structured_row(make_env, instruments):
    env = make_env("1m")
    env.data_proxy.get_bar.return_value = BarObject(instruments.stock(), {"high_limit": 11.5})
    row = np.array([(10.0,)], dtype=[("close", "f8")])[0]
    assert BarObject(instruments.stock(), row).high_limit == 11.5


@pytest.mark.parametrize(
    "name, kind, run_type, missing",
    [("high_limit", "stock", RUN_TYPE.BACKTEST, "high_limit"),
     ("low_limit", "stock", RUN_TYPE.BACKTEST, "low_limit"),
     ("basis_spread", "future", RUN_TYPE.PAPER_TRADING, "basis_spread")],
)
def test_fallback_errors_are_chained_to_the_missing_field(make_env, instruments, name, kind,
                                                          run_type, missing):
    env = make_env("1m", run_type)
    boom = RuntimeError("no day bar")
    env.data_proxy.get_bar.side_effect = boom
    b = BarObject(getattr(instruments, kind)(), {"close": 1.0})
    with pytest.raises(RuntimeError) as info:
        getattr(b, name)
    assert info.value is boom
    assert type(boom.__context__) is KeyError and boom.__context__.args == (missing,)
    assert b._basis_spread is None


def test_daily_bar_asks_at_every_read(make_env, instruments):
    env = make_env("1d")
    b = BarObject(instruments.stock(), {})
    assert b.daily_bar is b
    env.config.base.frequency = "1m"
    b.daily_bar
    env.calendar_dt = later = datetime.datetime(2021, 1, 4, 10, 0)
    assert b.daily_bar is env.data_proxy.get_bar.return_value
    assert env.data_proxy.get_bar.call_args_list == [
        (("000001.SZ", datetime.datetime(2021, 1, 4, 9, 31), "1d"),),
        (("000001.SZ", later, "1d"),)]


def test_prev_close(make_env, instruments):
    env = make_env("1m")
    proxy = env.data_proxy
    assert BarObject(instruments.stock(), {"prev_close": 0}).prev_close == 0
    assert not proxy.get_prev_close.called
    b = BarObject(instruments.stock(), {})
    proxy.get_prev_close.return_value = None
    assert b.prev_close is None
    proxy.get_prev_close.return_value = 10.5
    assert b.prev_close == 10.5 and b.prev_close == 10.5
    assert proxy.get_prev_close.call_args_list == [(("000001.SZ", env.calendar_dt, "1m"),)] * 2


@pytest.mark.parametrize(
    "name, reads",
    [("daily_bar", ["config", "data_proxy", "get_bar", "calendar_dt",
                    ("get_bar", "000001.SZ", CALENDAR_DT, "1d")]),
     ("prev_close", ["data_proxy", "get_prev_close", "calendar_dt", "config",
                     ("get_prev_close", "000001.SZ", CALENDAR_DT, "1m")]),
     ("mavg", ["calendar_dt", "config", "data_proxy", "get_previous_trading_date",
               "calendar_dt", ("get_previous_trading_date", CALENDAR_DT.date()),
               "data_proxy", "fast_history",
               ("fast_history", "000001.SZ", 5, "1d", "close", "previous day")])],
)
def test_engine_reads_in_order(recording_env, instruments, name, reads):
    env = recording_env("1m", get_bar="day", get_prev_close=9.5, fast_history=np.ones(5),
                        get_previous_trading_date="previous day")
    value = getattr(BarObject(instruments.stock(), {}), name)
    if name == "mavg":
        value(5)
    assert env.reads == reads


def test_prev_settle(make_env, instruments):
    env = make_env("1d")
    proxy = env.data_proxy
    assert BarObject(instruments.future(), {"prev_settle": 3.0}).prev_settle == 3.0
    b = BarObject(instruments.future(), {})
    proxy.get_prev_settlement.return_value = None
    assert b.prev_settle is None
    proxy.get_prev_settlement.return_value = 3900.0
    assert b.prev_settle == 3900.0 and b.prev_settle == 3900.0
    assert proxy.get_prev_settlement.call_args_list == [(("IF2101", env.calendar_dt),)] * 2


@pytest.mark.parametrize(
    "kind, frequency, last, time_field",
    [
        ("stock", "1d", "open", "trade_date"),
        ("stock", "1m", "close", "trade_date"),
        ("future", "5m", "close", "trade_date"),
        ("option", "1d", "open", "date"),
        ("option", "1m", "open", "trade_date"),
    ],
)
def test_last_and_datetime_by_kind_and_frequency(make_env, instruments, kind, frequency, last,
                                                 time_field):
    make_env(frequency)
    record = {"open": 1.0, "close": 2.0, "trade_date": pd.Timestamp("2021-01-04 09:31").value,
              "date": pd.Timestamp("2021-01-05").value}
    b = BarObject(getattr(instruments, kind)(), record)
    assert b.last == record[last]
    expected = pd.Timestamp(record[time_field]).to_pydatetime()
    assert b.datetime == expected and type(b.datetime) is datetime.datetime
    assert b.datetime.tzinfo is None
    given = datetime.datetime(2000, 1, 1)
    assert BarObject(getattr(instruments, kind)(), record, given).datetime is given


def test_datetime_needs_its_field(make_env, instruments):
    make_env("1d")
    with pytest.raises(KeyError):
        BarObject(instruments.stock(), None).datetime


# ---------------------------------------------------------------- derived values


@pytest.mark.parametrize(
    "record, expected",
    [
        ({"close": 11.0, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.LIMIT_UP),
        ({"close": 10.0, "high_limit": 10.0, "low_limit": 10.0}, BAR_STATUS.LIMIT_UP),
        ({"close": 9.0, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.LIMIT_DOWN),
        ({"close": 8.0, "high_limit": 11.0, "low_limit": 0}, BAR_STATUS.NORMAL),
        ({"close": 10.0, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.NORMAL),
        ({"close": NAN, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.NORMAL),
        ({"close": 10.0, "high_limit": 0, "low_limit": 9.0}, BAR_STATUS.ERROR),
        ({"close": 11.0, "high_limit": 11.0, "low_limit": 9.0, "is_st": 1}, BAR_STATUS.ERROR),
        (None, BAR_STATUS.ERROR),
    ],
)
def test_bar_status(make_env, instruments, record, expected):
    make_env("1d")
    assert BarObject(instruments.stock(), record)._bar_status is expected


def test_bar_without_data_in_a_minute_run(make_env, instruments):
    env = make_env("1m")
    env.data_source.add("000001.SZ", "1d", {"trade_date": "2021-01-04", "is_st": 1})
    # No time at all: not ST, and the status and text form still answer.
    b = BarObject(instruments.stock(), None)
    assert b.is_st is False and b._bar_status is BAR_STATUS.ERROR
    assert env.data_source.calls == []
    # The bar map's NaN bar carries the step's time: the day's flag is asked for.
    b = BarObject(instruments.stock(), None, datetime.datetime(2021, 1, 4, 9, 31))
    assert b.is_st is True
    assert env.data_source.calls == [("is_st", "000001.SZ", datetime.datetime(2021, 1, 4, 9, 31))]


class Flag(int):
    """A stored flag whose own equality says no: int() makes a plain int of it."""

    def __eq__(self, other):
        return False

    __hash__ = int.__hash__


@pytest.mark.parametrize(
    "kind, frequency, record, expected",
    [
        ("stock", "1d", {"is_st": 1}, True),
        ("stock", "1d", {"is_st": 1.0}, True),
        ("stock", "1d", {"is_st": np.float64(1.0)}, True),
        ("stock", "1d", {"is_st": 2}, False),
        ("stock", "1d", {"is_st": Flag(1)}, True),
        ("stock", "1d", {"is_st": 0}, False),
        ("stock", "1d", {}, False),
        ("stock", "1d", {"is_st": NAN}, False),
        ("stock", "5m", {"is_st": np.float64("nan")}, False),
        ("future", "1d", {"is_st": 1}, False),
    ],
)
def test_is_st_from_the_record(make_env, instruments, kind, frequency, record, expected):
    make_env(frequency)
    assert BarObject(getattr(instruments, kind)(), record).is_st is expected


def test_is_st_of_a_future_does_not_read_the_record(make_env, instruments):
    make_env("1m")
    assert BarObject(instruments.future(), object()).is_st is False
    assert BarObject(instruments.future(), object()).is_paused is False


@pytest.mark.parametrize("stored, expected", [(1, True), (0, False), (None, False), (NAN, False),
                                              # the comparison's own result, numpy's bool
                                              (np.int64(1), np.True_), (np.int64(0), np.False_)])
def test_is_st_in_a_minute_run_asks_the_day_bar(make_env, instruments, stored, expected):
    env = make_env("1m")
    env.data_source.add("000001.SZ", "1d", {"trade_date": "2021-01-01", "is_st": 1},
                        {"trade_date": "2021-01-04", "is_st": stored})
    when = pd.Timestamp("2021-01-04 10:30").value
    assert BarObject(instruments.stock(), {"trade_date": when, "is_st": 1}).is_st is expected
    assert env.data_source.calls == [("is_st", "000001.SZ", when)]


def test_is_st_in_a_minute_run_passes_data_source_errors(make_env, instruments):
    make_env("1m")
    with pytest.raises(KeyError):
        BarObject(instruments.stock(), {"trade_date": 0}).is_st


@pytest.mark.parametrize("frequency", ["1d", "1m"])
@pytest.mark.parametrize("record, expected",
                         [({"is_paused": 1}, True), ({"is_paused": 1.0}, True),
                          ({"is_paused": 0}, False), ({}, False), ({"is_paused": NAN}, False),
                          ({"is_paused": Flag(1)}, True)])
def test_is_paused(make_env, instruments, frequency, record, expected):
    make_env(frequency)
    assert BarObject(instruments.stock(), record).is_paused is expected


def test_flag_that_is_no_number_raises(make_env, instruments):
    make_env("1d")
    with pytest.raises(ValueError):
        BarObject(instruments.stock(), {"is_paused": "yes"}).is_paused


@pytest.mark.parametrize(
    "record, expected",
    [({"volume": 0, "turnover": 0.0}, 0), ({"volume": 100.0, "turnover": 1050}, 10.5),
     ({"volume": NAN, "turnover": 1.0}, NAN),
     # float() of a numpy turnover gives a Python float
     ({"volume": 100, "turnover": np.float64(1050.0)}, 10.5)],
)
def test_avg_price(make_env, instruments, record, expected):
    make_env("1d")
    assert same(BarObject(instruments.stock(), record).avg_price, expected)


class ReadLog(dict):
    """A dict record that notes each field read."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(key)
        return dict.__getitem__(self, key)


@pytest.mark.parametrize(
    "name, record, reads",
    [
        ("avg_price", {"volume": 100.0, "turnover": 1050.0}, ["volume", "turnover", "volume"]),
        ("avg_price", {"volume": 0, "turnover": 1050.0}, ["volume"]),
        ("_bar_status", {"close": 10.0, "high_limit": 11.0, "low_limit": 9.0},
         ["high_limit", "close", "high_limit", "close", "low_limit"]),
    ],
)
def test_fields_are_read_in_order(make_env, instruments, name, record, reads):
    make_env("1d")
    record = ReadLog(record)
    getattr(BarObject(instruments.stock(), record), name)
    assert record.reads == reads


def test_basis_spread_of_a_stock_raises_at_every_read(make_env, instruments):
    make_env("1d", RUN_TYPE.PAPER_TRADING)
    b = BarObject(instruments.stock(), {"close": 1.0})
    for _ in range(2):
        with pytest.raises(KeyError):
            b.basis_spread
    row = np.array([(1.0,)], dtype=[("close", "f8")])[0]
    with pytest.raises(ValueError):
        BarObject(instruments.stock(), row).basis_spread
    assert BarObject(instruments.stock(), {"basis_spread": 2.5}).basis_spread == 2.5


def test_basis_spread_of_an_index_future_in_paper_trading(make_env, instruments):
    env = make_env("1m", RUN_TYPE.PAPER_TRADING)
    env.data_proxy.get_bar.return_value = BarObject(instruments.stock("000300.XSHG"),
                                                    {"close": 5000.0})
    b = BarObject(instruments.future("IF2101", "IF"), {"close": 5012.5})
    assert b.basis_spread == 12.5 and b.basis_spread == 12.5
    env.data_proxy.get_bar.assert_called_once_with("000300.XSHG", None, "1m")

    other = BarObject(instruments.future("RB2105", "RB"), {"close": 4000.0})
    assert np.isnan(other.basis_spread) and np.isnan(other.basis_spread)
    assert other._basis_spread is not None
    assert env.data_proxy.get_bar.call_count == 1


def test_basis_spread_of_a_future_outside_paper_trading(make_env, instruments):
    env = make_env("1m", RUN_TYPE.BACKTEST)
    with pytest.raises(KeyError):
        BarObject(instruments.future(), {"close": 1.0}).basis_spread
    assert np.isnan(BarObject(instruments.future(), None).basis_spread)
    assert not env.data_proxy.get_bar.called


@pytest.mark.parametrize(
    "run_frequency, phase, args, asked, previous_day",
    [
        ("1d", EXECUTION_PHASE.ON_BAR, (5,), "1d", False),
        ("1d", EXECUTION_PHASE.BEFORE_TRADING, (5,), "1d", True),
        ("1m", EXECUTION_PHASE.ON_BAR, (5,), "1d", True),
        ("1m", EXECUTION_PHASE.ON_BAR, (5, "minute"), "1m", False),
        ("1m", EXECUTION_PHASE.BEFORE_TRADING, (5, "minute"), "1m", True),
        ("1d", EXECUTION_PHASE.ON_BAR, (5, "day"), "1d", False),
        ("1m", EXECUTION_PHASE.ON_BAR, (5, "day"), "1d", True),
        ("1d", EXECUTION_PHASE.ON_BAR, (5, "5m"), "5m", False),
    ],
)
@pytest.mark.parametrize("method", ["mavg", "vwap"])
def test_history_window_end(make_env, set_phase, instruments, method, run_frequency, phase, args,
                            asked, previous_day):
    env = make_env(run_frequency)
    set_phase(phase)
    proxy = env.data_proxy
    proxy.get_previous_trading_date.return_value = prev = datetime.date(2020, 12, 31)
    proxy.fast_history.return_value = {"close": np.array([10.0, 12.0]),
                                       "volume": np.array([100.0, 300.0])}
    if method == "mavg":
        proxy.fast_history.return_value = np.array([10.0, 12.0])
    result = getattr(BarObject(instruments.stock(), {}), method)(*args)
    assert result == (11.0 if method == "mavg" else 11.5)
    fields = "close" if method == "mavg" else ["close", "volume"]
    proxy.fast_history.assert_called_once_with(
        "000001.SZ", 5, asked, fields, prev if previous_day else env.calendar_dt)
    if previous_day:
        proxy.get_previous_trading_date.assert_called_once_with(datetime.date(2021, 1, 4))
    else:
        assert not proxy.get_previous_trading_date.called


def test_vwap_without_volume_is_zero(make_env, instruments):
    env = make_env("1d")
    env.data_proxy.fast_history.return_value = {"close": np.array([1.0, 2.0]),
                                                "volume": np.array([0.0, 0.0])}
    result = BarObject(instruments.stock(), {}).vwap(intervals=2, frequency="1d")
    assert result == 0 and type(result) is int
    with pytest.raises(TypeError):
        BarObject(instruments.stock(), {}).mavg()


# ---------------------------------------------------------------- text form


def test_repr_of_a_stock_minute_bar(make_env, instruments):
    env = make_env("1m")
    inst = instruments.stock()
    env.data_proxy.instruments.return_value = inst
    env.data_proxy.get_bar.return_value = BarObject(
        inst, {"high_limit": np.float64(11.5), "low_limit": np.float64(9.41)})
    env.data_proxy.get_prev_close.return_value = np.float64(10.46)
    env.data_source.add("000001.SZ", "1d", {"trade_date": "2021-01-04", "is_st": 0})
    record = {"open": np.float64(10.4), "close": np.float64(10.52), "volume": np.float64(100.0),
              "turnover": np.float64(1050.0), "datetime": np.int64(202101040931)}
    b = BarObject(inst, record, datetime.datetime(2021, 1, 4, 9, 31))
    assert repr(b) == (
        "Bar(symbol: '000001.SZ', datetime: datetime.datetime(2021, 1, 4, 9, 31), "
        "high_limit: 11.5, low_limit: 9.41, prev_close: 10.46, avg_price: 10.5, is_st: False, "
        "is_paused: False, open: 10.4, close: 10.52, volume: 100.0, turnover: 1050.0, "
        "datetime: 2021-01-04 09:31:00)")


def test_repr_of_a_stock_flagged_st(make_env, instruments):
    env = make_env("1d")
    env.data_proxy.instruments.return_value = inst = instruments.stock()
    env.data_proxy.get_prev_close.return_value = 10.0
    b = BarObject(inst, {"close": 11.0, "volume": 0, "turnover": 0, "high_limit": 11.0,
                         "low_limit": 9.0, "is_st": 1}, datetime.datetime(2021, 1, 4))
    assert repr(b) == (
        "Bar(symbol: '000001.SZ', datetime: datetime.datetime(2021, 1, 4, 0, 0), "
        "high_limit: 11.0, low_limit: 9.0, prev_close: 10.0, avg_price: 0, is_st: True, "
        "is_paused: False, error: 'DATA UNAVAILABLE' NaN BAR)")


def test_repr_of_a_future_without_data(make_env, instruments):
    env = make_env("1d")
    env.data_proxy.instruments.return_value = inst = instruments.future()
    env.data_proxy.get_prev_close.return_value = None
    b = BarObject(inst, None, datetime.datetime(2021, 1, 4))
    assert repr(b) == (
        "Bar(symbol: 'IF2101', datetime: datetime.datetime(2021, 1, 4, 0, 0), high_limit: nan, "
        "low_limit: nan, prev_close: None, avg_price: nan, settle: nan, prev_settle: nan, "
        "open: nan, close: nan, high_limit: nan, low_limit: nan, volume: nan, turnover: nan, "
        "datetime: 2021-01-04 00:00:00)")
    env.config.base.frequency = "1m"
    assert "settle" not in repr(b)


def test_repr_of_a_structured_row(make_env, instruments):
    env = make_env("1m")
    env.data_proxy.instruments.return_value = inst = instruments.future()
    row = np.array([(2.0, 1.0, 5.0, 100.0, 250.0, 3.0)],
                   dtype=[("close", "f8"), ("open", "f8"), ("high_limit", "f8"),
                          ("volume", "f8"), ("turnover", "f8"), ("low_limit", "f8")])[0]
    env.data_proxy.get_prev_close.return_value = 1.5
    text = repr(BarObject(inst, row, datetime.datetime(2021, 1, 4, 9, 31)))
    assert text == (
        "Bar(symbol: 'IF2101', datetime: datetime.datetime(2021, 1, 4, 9, 31), high_limit: 5.0, "
        "low_limit: 3.0, prev_close: 1.5, avg_price: 2.5, close: 2.0, open: 1.0, "
        "high_limit: 5.0, volume: 100.0, turnover: 250.0, low_limit: 3.0)")


# ---------------------------------------------------------------- bar map


@pytest.fixture
def market(make_env, instruments):
    """A minute run whose data proxy knows two stocks; the first has a bar."""
    env = make_env("1m")
    a, b = instruments.stock("000001.SZ", "PAB"), instruments.stock("600000.SH", "PFYH")
    known = {"000001.SZ": a, "PAB": a, "600000.SH": b, "PFYH": b}
    env.data_proxy.instruments.side_effect = known.get
    env.bars = {"000001.SZ": BarObject(a, {"close": 10.0})}
    env.data_proxy.get_bar.side_effect = lambda obid, dt, freq: env.bars.get(obid)
    env.universe = ["000001.SZ", "600000.SH"]
    return env


def test_bar_map_caches_per_step(market):
    m = BarMap(market.data_proxy, "1m")
    assert m.dt is None and vars(m) == {"_dt": None, "_data_proxy": market.data_proxy,
                                        "_frequency": "1m", "_cache": {}}
    cache = m._cache
    t = datetime.datetime(2021, 1, 4, 9, 31)
    m.update_dt(t)
    first = m["PAB"]
    assert m["000001.SZ"] is first is market.bars["000001.SZ"]
    market.data_proxy.get_bar.assert_called_once_with("000001.SZ", t, "1m")
    assert list(cache) == ["000001.SZ"]
    m.update_dt(t)
    assert m._cache is cache and cache == {}
    m["000001.SZ"]
    assert market.data_proxy.get_bar.call_count == 2


def test_bar_map_does_not_keep_missing_bars(market):
    m = BarMap(market.data_proxy, "1m")
    m.update_dt(t := datetime.datetime(2021, 1, 4, 9, 31))
    one, two = m["600000.SH"], m["PFYH"]
    assert one is not two and type(one) is BarObject
    assert one._data is NANDict and one.datetime is t and one.symbol == "600000.SH"
    assert m._cache == {} and market.data_proxy.get_bar.call_count == 2
    assert len(m) == 2 and "600000.SH" in m


@pytest.mark.parametrize(
    "key, text",
    [(123, "invalid key 123 (use order_book_id please)"),
     (b"PAB", "invalid key b'PAB' (use order_book_id please)"),
     ("XYZ", "invalid order book id or symbol: XYZ")],
)
def test_bar_map_invalid_keys(market, key, text):
    m = BarMap(market.data_proxy, "1m")
    with pytest.raises(ValueError) as info:
        m[key]
    assert str(info.value) == text and is_user_exc(info.value)
    assert not market.data_proxy.get_bar.called
    if not isinstance(key, str):
        assert not market.data_proxy.instruments.called


def test_bar_map_failed_fetch(market, caplog):
    boom = RuntimeError("store broken")
    market.data_proxy.get_bar.side_effect = boom
    m = BarMap(market.data_proxy, "1m")
    with caplog.at_level(logging.ERROR, logger="zmquant.system_log"):
        with pytest.raises(KeyError) as info:
            m["PAB"]
    assert info.value.args == ("id_or_symbols PAB does not exist",)
    assert is_user_exc(info.value) and info.value.__context__ is boom
    records = [r for r in caplog.records if r.name == "zmquant.system_log"]
    assert len(records) == 1 and records[0].msg is boom
    assert records[0].exc_info[1] is boom and records[0].exc_info[2] is not None
    assert m._cache == {}


def test_bar_map_translates_the_missing_text(market, monkeypatch):
    market.data_proxy.get_bar.side_effect = RuntimeError
    monkeypatch.setattr(bar, "_", lambda text: "缺少 " + text)
    with pytest.raises(KeyError) as info:
        BarMap(market.data_proxy, "1m")["600000.SH"]
    assert info.value.args == ("缺少 id_or_symbols 600000.SH does not exist",)


def test_bar_map_lets_other_failures_through(market):
    market.data_proxy.get_bar.side_effect = KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        BarMap(market.data_proxy, "1m")["PAB"]


def test_bar_map_iterators_are_lazy(market):
    m = BarMap(market.data_proxy, "1m")
    keys, values, items = m.keys(), m.values(), m.items()
    assert market.universe_calls == 0 and not market.data_proxy.get_bar.called
    assert iter(keys) is keys and list(keys) == ["000001.SZ", "600000.SH"]
    assert list(keys) == [] and market.universe_calls == 1
    market.universe.append("PAB")
    got = list(items)
    assert [k for k, _ in got] == ["000001.SZ", "600000.SH", "PAB"]
    assert got[0][1] is got[2][1] is market.bars["000001.SZ"]
    assert got[1][1]._data is NANDict
    first = next(values)
    assert first is market.bars["000001.SZ"] and market.universe_calls == 3
    assert list(m.keys()) == list(m.keys())


def test_bar_map_values_use_the_subclass_lookup(market):
    class Sub(BarMap):
        def __getitem__(self, key):
            return "bar of " + key

    s = Sub(market.data_proxy, "1m")
    assert list(s.values()) == ["bar of 000001.SZ", "bar of 600000.SH"]
    assert list(s.items())[1] == ("600000.SH", "bar of 600000.SH")
    assert repr(s) == "Sub(000001.SZ, 600000.SH)"


def test_bar_map_iterator_is_spent_after_an_error(market):
    market.data_proxy.get_bar.side_effect = RuntimeError
    values = BarMap(market.data_proxy, "1m").values()
    with pytest.raises(KeyError):
        next(values)
    assert list(values) == []


def test_bar_map_membership_and_length_follow_the_universe(market):
    m = BarMap(market.data_proxy, "1m")
    assert "000001.SZ" in m and "PAB" not in m and "300750.SZ" not in m
    assert m["PAB"].close == 10.0 and len(m) == 2
    market.universe = set()
    assert len(m) == 0 and "000001.SZ" not in m


@pytest.mark.parametrize(
    "count, text",
    [(0, "BarMap()"), (2, "BarMap(S0, S1)"),
     (10, "BarMap(" + ", ".join("S%d" % i for i in range(10)) + ")"),
     (11, "BarMap(" + ", ".join("S%d" % i for i in range(10)) + " ...)")],
)
def test_bar_map_repr(market, count, text):
    market.universe = ["S%d" % i for i in range(count)]
    assert repr(BarMap(market.data_proxy, "1m")) == text


def test_bar_map_has_no_iteration_of_its_own(market):
    with pytest.raises(ValueError, match="invalid key 0"):
        list(BarMap(market.data_proxy, "1m"))
