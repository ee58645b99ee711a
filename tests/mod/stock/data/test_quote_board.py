import datetime

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.bar import BarMap, BarObject
from corvane.mod.stock.data.quote_board import QuoteBoard
from zmquant.core.bar_dict_price_board import BarDictPriceBoard


class BarTime(datetime.datetime):
    """A step time; the engine marks the day's opening bars with `bar_name`."""


def at(text, bar_name=None, named=None):
    t = BarTime.fromisoformat(text)
    if named or bar_name is not None:
        t.bar_name = bar_name
    return t


@pytest.fixture
def board(make_env, instruments):
    """A board over a bar map whose stock has a current bar, with day and minute stores."""

    def make(frequency, dt, record=None):
        env = make_env(frequency)
        inst = instruments.stock()
        env.data_proxy.instruments.return_value = inst
        record = {"open": 10.0, "close": 10.2, "prev_close": 9.9, "settle": 10.1,
                  "high_limit": 10.89, "low_limit": 8.91, "a1_p": 10.21, "b1_p": 10.19} \
            if record is None else record
        env.data_proxy.get_bar.side_effect = lambda obid, t, freq: BarObject(inst, record, t)
        env.data_source.add("000001.SZ", "1d",
                            {"trade_date": "2021-01-01", "open": 9.0, "close": 9.5},
                            {"trade_date": "2021-01-04", "open": 10.0, "close": 10.6})
        env.data_source.add("000001.SZ", "1m", *[
            {"trade_date": t, "open": 100.0 + i, "close": 200.0 + i}
            for i, t in enumerate(["2021-01-04 09:30", "2021-01-04 09:31", "2021-01-04 10:31",
                                   "2021-01-04 11:01", "2021-01-04 13:01"])])
        env.bar_dict = BarMap(env.data_proxy, frequency)
        if dt is not None:
            env.bar_dict.update_dt(dt)
        b = QuoteBoard()
        b.env = env
        return b

    return make


def test_board_is_a_price_board(board):
    b = board("1d", None)
    assert isinstance(b, BarDictPriceBoard) and b._env is b.env and b._bar_dict is b.env.bar_dict
    assert [k for k in vars(QuoteBoard) if not k.startswith("__")] == [
        "get_last_price", "get_open_price", "get_next_open", "get_close_price",
        "get_prev_close_price", "get_settle_price", "is_exist_bar", "get_limit_up",
        "get_limit_down", "get_a1", "get_b1"]


def test_before_the_first_bar(board, instruments):
    b = board("1m", None)
    for name in ["get_last_price", "get_open_price", "get_close_price", "get_next_open",
                 "get_prev_close_price", "get_settle_price", "get_limit_up", "get_limit_down"]:
        assert np.isnan(getattr(b, name)("000001.SZ")), name
    for name in ["get_a1", "get_b1"]:
        value = getattr(b, name)("000001.SZ")
        assert value == 0 and type(value) is int
    assert b.env.data_source.calls == [] and not b.env.data_proxy.get_bar.called
    assert b.is_exist_bar("000001.SZ", "tick") is True
    b.env.data_proxy.get_bar.side_effect = lambda obid, t, f: BarObject(
        instruments.stock(), {"trade_date": pd.Timestamp("2021-01-04").value})
    assert b.is_exist_bar("000001.SZ", "1m") is False
    assert b.is_exist_bar("000001.SZ", "1d") is False
    b.env.data_proxy.get_bar.assert_called_with("000001.SZ", None, "1m")


@pytest.mark.parametrize(
    "method, expected",
    [("get_last_price", 10.2), ("get_open_price", 10.0), ("get_prev_close_price", 9.9),
     ("get_settle_price", 10.1), ("get_limit_up", 10.89), ("get_limit_down", 8.91),
     ("get_a1", 10.21), ("get_b1", 10.19)],
)
def test_plain_getters_read_the_current_bar(board, method, expected):
    b = board("1m", at("2021-01-04 10:15"))
    assert getattr(b, method)(order_book_id="000001.SZ") == expected
    assert b.env.data_source.calls == []


@pytest.mark.parametrize("stored, expected", [(float("nan"), 0), (None, 0), (0.0, 0.0), (5, 5)])
@pytest.mark.parametrize("method, key", [("get_a1", "a1_p"), ("get_b1", "b1_p")])
def test_best_quotes(board, method, key, stored, expected):
    b = board("tick", at("2021-01-04 10:15"), {} if stored is None else {key: stored})
    value = getattr(b, method)("000001.SZ")
    assert value == expected and type(value) is type(expected)


def test_best_quotes_of_a_bar_without_data(board):
    b = board("1m", at("2021-01-04 10:15"))
    b.env.data_proxy.get_bar.side_effect = None
    b.env.data_proxy.get_bar.return_value = None
    assert b.get_a1("000001.SZ") == 0 and b.get_b1("000001.SZ") == 0
    assert np.isnan(b.get_last_price("000001.SZ"))


def test_daily_run(board):
    b = board("1d", at("2021-01-04 00:00"))
    assert b.get_next_open("000001.SZ") == b.get_open_price("000001.SZ") == 10.0
    assert b.get_close_price("000001.SZ") == 10.2
    assert b.env.data_source.calls == []


@pytest.mark.parametrize("frequency", ["1m", "5m"])
def test_opening_auction_takes_the_day_open(board, frequency):
    dt = at("2021-01-04 09:25", "open_auction")
    b = board(frequency, dt)
    assert b.get_close_price("000001.SZ") == 10.0
    assert b.get_next_open("000001.SZ") == 10.0
    assert b.env.data_source.calls == [
        ("get_offset_bars", "000001.SZ", pd.Timestamp(dt).value, "1d", 0)] * 2


@pytest.mark.parametrize(
    "time, target, close",
    [
        ("09:30", "09:31", 201.0),
        ("09:29", "09:31", 201.0),
        ("10:15", "10:31", 202.0),
        ("10:45", "11:01", 203.0),
        ("13:00", "13:01", 204.0),
        ("09:30:15", "09:31:15", 201.0),
    ],
)
def test_opening_minute_bar_closes_past_the_half_hour(board, time, target, close):
    b = board("1m", at("2021-01-04 " + time, "open_bar"))
    assert b.get_close_price("000001.SZ") == close
    assert b.env.data_source.calls == [
        ("get_offset_bars", "000001.SZ", pd.Timestamp("2021-01-04 " + target).value, "1m", 0)]


def test_opening_minute_bar_outside_minute_runs_is_the_bar_close(board):
    b = board("5m", at("2021-01-04 09:30", "open_bar"))
    assert b.get_close_price("000001.SZ") == 10.2
    assert b.env.data_source.calls == []


@pytest.mark.parametrize("name", [None, "close_auction"])
def test_other_names_read_the_bar(board, name):
    b = board("1m", at("2021-01-04 09:30", name, named=True))
    assert b.get_close_price("000001.SZ") == 10.2
    assert b.is_exist_bar("000001.SZ", "1d") is True
    assert b.env.data_source.calls == []


@pytest.mark.parametrize(
    "frequency, time, expected",
    [("1m", "2021-01-04 09:31", 102.0),  # the next stored minute bar
     ("1m", "2021-01-04 13:01", 104.0),  # the last bar stands for any later one
     ("5m", "2021-01-04 09:30", 101.0)],
)
def test_next_open_in_intraday_runs(board, frequency, time, expected):
    dt = at(time)
    b = board(frequency, dt)
    assert b.get_next_open("000001.SZ") == expected
    assert b.env.data_source.calls == [
        ("get_offset_bars", "000001.SZ", pd.Timestamp(dt).value, frequency, 1)]


def test_next_open_without_a_store(board):
    b = board("tick", at("2021-01-04 09:31"))
    with pytest.raises(NotImplementedError):
        b.get_next_open("000001.SZ")


@pytest.mark.parametrize(
    "map_dt, bar_dt, frequency, expected",
    [
        ("2021-01-04 09:31", "2021-01-04 09:31", "1m", True),
        ("2021-01-04 09:31", "2021-01-04 09:30", "1m", False),
        ("2021-01-04 09:31", "2021-01-04 00:00", "1d", True),
        ("2021-01-04 09:31", "2021-01-04 09:31", "1d", False),
        ("2021-01-04 09:31", "2021-01-03 00:00", "1d", False),
        ("2021-01-04 09:31:05", "2021-01-04 00:00:05", "1d", True),
        ("2021-01-04 09:31", "2021-01-01 00:00", "tick", True),
    ],
)
def test_is_exist_bar(board, instruments, map_dt, bar_dt, frequency, expected):
    b = board("1m", at(map_dt))
    old = datetime.datetime.fromisoformat(bar_dt)
    b.env.data_proxy.get_bar.side_effect = lambda obid, t, f: BarObject(instruments.stock(), {},
                                                                       old)
    assert b.is_exist_bar("000001.SZ", frequency) is expected


def test_errors_of_the_bar_map_reach_the_caller(board):
    b = board("1m", at("2021-01-04 09:31"))
    with pytest.raises(ValueError, match="invalid key"):
        b.get_last_price(1)
    b.env.data_proxy.get_bar.side_effect = RuntimeError
    with pytest.raises(KeyError):
        b.get_close_price("000001.SZ")


def test_is_exist_bar_compares_times_by_equality(board):
    # The bar map's NaN bar carries the map's own time object; NaT is not equal to itself.
    b = board("1m", pd.NaT)
    b.env.data_proxy.get_bar.side_effect = None
    b.env.data_proxy.get_bar.return_value = None
    assert b.is_exist_bar("000001.SZ", "1m") is False


class Unequal(BarTime):
    """A step time that is equal to nothing, itself included, and is its own day."""

    def __eq__(self, other):
        return False

    __hash__ = BarTime.__hash__

    def replace(self, **parts):
        return self


@pytest.mark.parametrize("frequency", ["1m", "1d"])
def test_is_exist_bar_asks_the_times_own_equality(board, frequency):
    # The NaN bar carries the map's time object: the same object, yet not equal.
    b = board("1m", Unequal(2021, 1, 4))
    b.env.data_proxy.get_bar.side_effect = None
    b.env.data_proxy.get_bar.return_value = None
    assert b.is_exist_bar("000001.SZ", frequency) is False
