import datetime
import types

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.bar import BarObject
from corvane.mod.stock.tick import TickObject

from .conftest import CALENDAR_DT

LEVELS = [(side, n) for side in "ab" for n in range(1, 6)]


def full_record():
    """All 32 fields the tick reads, each with its own value."""
    record = {"trade_date": pd.Timestamp("2021-01-04 09:31:03.500").value, "open": 10.0,
              "high": 10.8, "low": 9.9, "close": 10.5, "prev_close": 10.1, "volume": 1000.0,
              "turnover": 10500.0, "open_interest": 7.0, "prev_settlement": 10.2,
              "high_limit": 11.11, "low_limit": 9.09}
    for side, n in LEVELS:
        record["%s%d_p" % (side, n)] = (10.5 + n / 100.0) if side == "a" else (10.5 - n / 100.0)
        record["%s%d_v" % (side, n)] = 100.0 * n + (0 if side == "a" else 1)
    return record


PROPERTY_FIELDS = [("open", "open"), ("last", "close"), ("high", "high"), ("low", "low"),
                   ("close", "close"), ("prev_close", "prev_close"), ("volume", "volume"),
                   ("turnover", "turnover"), ("open_interest", "open_interest"),
                   ("prev_settlement", "prev_settlement"), ("high_limit", "high_limit"),
                   ("low_limit", "low_limit")]
PROPERTY_FIELDS += [("%s%d" % (s, n), "%s%d_p" % (s, n)) for s, n in LEVELS]
PROPERTY_FIELDS += [("%s%d_v" % (s, n), "%s%d_v" % (s, n)) for s, n in LEVELS]


@pytest.mark.parametrize("name, key", PROPERTY_FIELDS)
def test_properties_read_their_fields(make_env, name, key):
    env = make_env("tick")
    record = full_record()
    tick = TickObject("000001.SZ", record)
    assert getattr(tick, name) == record[key] and tick[name] == record[key]
    record[key] = 42.0  # nothing is copied
    assert getattr(tick, name) == 42.0
    assert not env.data_proxy.get_bar.called


def test_identity_time_and_construction(make_env):
    make_env("tick")
    record = full_record()
    tick = TickObject(tick=record, order_book_id="000001.SZ")
    assert vars(tick) == {"_order_book_id": "000001.SZ", "_tick": record}
    assert tick.order_book_id == "000001.SZ" and tick["_tick"] is record
    assert tick.datetime == datetime.datetime(2021, 1, 4, 9, 31, 3, 500000)
    assert type(tick.datetime) is datetime.datetime and tick.datetime.tzinfo is None
    for args in [(), ("000001.SZ",), ("000001.SZ", record, None)]:
        with pytest.raises(TypeError):
            TickObject(*args)
    with pytest.raises(AttributeError):
        tick.close = 1.0
    with pytest.raises(AttributeError):
        tick["bid"]
    with pytest.raises(TypeError):
        tick[1]


@pytest.mark.parametrize("key", ["prev_close", "high_limit", "low_limit"])
@pytest.mark.parametrize(
    "present, stored, day, expected, asks",
    [
        (True, 10.0, None, 10.0, False),
        (True, -1.0, None, -1.0, False),
        (True, 0, None, "nan", False),
        (True, 0.0, None, "nan", False),
        (True, None, None, "nan", False),
        (True, float("nan"), None, "nan", False),
        (False, None, {"K": 10.5}, 10.5, True),
        (False, None, {}, "nan", True),
        (False, None, {"K": 0}, "nan", True),
    ],
)
def test_fallback_fields(make_env, instruments, key, present, stored, day, expected, asks):
    env = make_env("tick")
    record = full_record()
    del record[key]
    if present:
        record[key] = stored
    if day is not None:
        env.data_proxy.get_bar.return_value = BarObject(
            instruments.stock(), {key if k == "K" else k: v for k, v in day.items()})
    value = getattr(TickObject("000001.SZ", record), key)
    if expected == "nan":
        assert isinstance(value, float) and np.isnan(value)
    else:
        assert value == expected
    assert env.data_proxy.get_bar.called == asks
    if asks:
        env.data_proxy.get_bar.assert_called_once_with("000001.SZ", env.calendar_dt, "1d")


def test_fallback_from_a_structured_row(make_env, instruments):
    env = make_env("tick")
    env.data_proxy.get_bar.return_value = BarObject(instruments.stock(), {"high_limit": 11.0})
    row = np.array([(10.0,)], dtype=[("close", "f8")])[0]
    tick = TickObject("000001.SZ", row)
    assert tick.high_limit == 11.0 and tick.last == 10.0
    with pytest.raises(ValueError):
        tick.prev_settlement
    with pytest.raises(KeyError):
        TickObject("000001.SZ", {}).prev_settlement
    with pytest.raises(TypeError):
        TickObject("000001.SZ", None).prev_close


@pytest.mark.parametrize("key", ["prev_close", "high_limit", "low_limit"])
def test_fallback_errors_are_chained_to_the_missing_field(make_env, key):
    env = make_env("tick")
    boom = RuntimeError("no day bar")
    env.data_proxy.get_bar.side_effect = boom
    with pytest.raises(RuntimeError) as info:
        getattr(TickObject("000001.SZ", {}), key)
    assert info.value is boom
    assert type(boom.__context__) is KeyError and boom.__context__.args == (key,)


def test_daily_bar_asks_at_every_read(make_env):
    env = make_env("tick")
    tick = TickObject("000001.SZ", {})
    tick.daily_bar
    env.calendar_dt = later = datetime.datetime(2021, 1, 5, 9, 30)
    assert tick.daily_bar is env.data_proxy.get_bar.return_value
    assert env.data_proxy.get_bar.call_args_list == [
        (("000001.SZ", datetime.datetime(2021, 1, 4, 9, 31), "1d"),),
        (("000001.SZ", later, "1d"),)]


def test_daily_bar_reads_in_order(recording_env):
    env = recording_env("tick", get_bar="day")
    assert TickObject("000001.SZ", {}).daily_bar == "day"
    assert env.reads == ["data_proxy", "get_bar", "calendar_dt",
                         ("get_bar", "000001.SZ", CALENDAR_DT, "1d")]


def test_repr_lists_every_public_attribute(make_env):
    env = make_env("tick")
    env.data_proxy.get_bar.return_value = day = types.SimpleNamespace(_data={})
    tick = TickObject("000001.SZ", full_record())
    text = repr(tick)
    assert text.startswith("Tick(a1: 10.51, a1_v: 100.0, a2: 10.52, ")
    assert text.endswith(", prev_close: 10.1, prev_settlement: 10.2, turnover: 10500.0, "
                         "volume: 1000.0)")
    assert env.data_proxy.get_bar.call_count == 1
    assert "daily_bar: %s, datetime: 2021-01-04 09:31:03.500000, " % day in text
    assert text.count(": ") == 35
    tick.note = "x"
    assert ", note: x, open: 10.0, " in repr(tick)
    record = full_record()
    del record["open"]
    with pytest.raises(KeyError):
        repr(TickObject("000001.SZ", record))


def test_repr_passes_on_an_error_of_dir(make_env):
    make_env("tick")

    class Broken(TickObject):
        def __dir__(self):
            raise RuntimeError("no names")

    with pytest.raises(RuntimeError, match="no names"):
        repr(Broken("000001.SZ", full_record()))
