import datetime

import numpy as np
import pandas as pd
import pytest

from research_support import Calls
from zmquant.utils.exception import ZMInvalidArgument


def test_one_contract_gives_its_frame_without_trade_date(rd):
    frame = rd.get_price_future("IF2006", "2020-05-20", "2020-05-29", "1d", ["close", "volume"])
    assert list(frame.columns) == ["close", "volume"]
    assert frame.index[0] == pd.Timestamp("2020-05-20") and frame.index[-1] == pd.Timestamp("2020-05-29")
    assert len(frame) == 8 and frame.index.dtype == "datetime64[ns]"


def test_default_fields_are_the_daily_list_less_trade_date(rd):
    frame = rd.get_price_future(["IF2006"], "2020-05-20", "2020-05-29", "1d")["IF2006"]
    assert list(frame.columns) == list(rd.FUTURES_DAILY_FIELDS[1:]) and len(frame.columns) == 30


@pytest.mark.parametrize("fields, columns", [
    (["trade_date", "close"], ["close"]),
    (["close", "trade_date", "volume", "trade_date"], ["close", "volume"]),
    (["close", "calendar_date"], ["close", "calendar_date"]),
    (["calendar_date", "close", "calendar_date"], ["close", "calendar_date"]),
])
def test_field_lists(rd, fields, columns):
    frame = rd.get_price_future("IF2006", "2020-05-20", "2020-05-22", "1d", fields)
    assert list(frame.columns) == columns


def test_a_list_gives_a_dict_in_list_order_with_one_entry_per_id(rd):
    got = rd.get_price_future(["IF2007", "IF2006", "IF2007"], "2020-05-20", "2020-05-22", "1d",
                              ["close"])
    assert list(got) == ["IF2007", "IF2006"]
    assert rd.get_price_future([], "2020-05-20", "2020-05-22", "1d", ["nonsense"]) == {}


def test_panel_for_a_list_frame_for_one_id(rd):
    panel = rd.get_price_future(["IF2006", "IF2007"], "2020-05-20", "2020-05-22", "1d", ["close"],
                                is_panel=True)
    assert list(panel.columns) == [("close", "IF2006"), ("close", "IF2007")]
    assert isinstance(rd.get_price_future("IF2006", "2020-05-20", "2020-05-22", "1d", ["close"],
                                          is_panel=True), pd.DataFrame)


def test_calendar_date_of_night_bars_is_the_next_trading_day(rd, sample_data):
    code = sample_data["futures"]["RB"]["dominant_last"]
    frame = rd.get_price_future(code, "2020-12-30", "2020-12-31 16:00", "1m",
                                ["close", "calendar_date"])
    night = frame[frame.index.hour >= 21]
    day = frame[(frame.index.hour >= 9) & (frame.index.hour < 16)]
    assert len(night) and len(day)
    assert set(night.loc["2020-12-30"]["calendar_date"]) == {datetime.date(2020, 12, 31)}
    assert all(d == t.date() for d, t in zip(day["calendar_date"], day.index))


@pytest.mark.parametrize("args, message", [
    ((("IF2006",), None, None, "1d"), "Unknown symbol_list type: ('IF2006',)"),
    ((None, None, None, "1d"), "Unknown symbol_list type: None"),
    (("IF2006", None, None, "1w"), "Unsupported fre_step: 1w"),
    (("IF2006", None, None, "5M"), "Unsupported fre_step: 5M"),
    (("IF2006", None, None, "m"), "Unsupported fre_step: m"),
    (("IF2006", None, None, "0m"), "Unsupported fre_step: 0m"),
    (("IF2006", None, None, "-5m"), "Unsupported fre_step: -5m"),
    (("IF2006", None, None, "1.5d"), "Unsupported fre_step: 1.5d"),
    ((["IF2006", "XX9999"], None, None, "1d"), "Unknown symbol_list: XX9999"),
    (("IF2006", None, None, "1d", ["foo", "close", "bar", "foo"]), "Unknown fields: ['foo', 'bar']"),
    (("IF2006", None, None, "1m", ["close", "settle"]), "Unknown fields: ['settle']"),
    (("IF2006", None, None, "1d", []), "fields can not be empty"),
    (("IF2006", None, None, "1d", ["calendar_date"]), "fields can not be empty"),
    ((["XX9999"], None, None, "1d", ["foo"]), "Unknown symbol_list: XX9999"),
])
def test_argument_errors(rd, args, message):
    with pytest.raises(ZMInvalidArgument) as err:
        rd.get_price_future(*args)
    assert err.value.args == (message,)


class FakeSource(object):
    def __init__(self, frames):
        self.frames = frames
        self.calls = []

    def history_window(self, *args):
        self.calls.append(args)
        return self.frames(args)

    def get_trading_date(self, ts):
        return ts.date()


class FakeProxy(object):
    def __init__(self, source, exchange="上海期货交易所"):
        self._data_source = source
        self.exchange = exchange

    def instruments(self, order_book_id):
        if order_book_id.startswith("XX"):
            return None
        return type("Ins", (), dict(order_book_id=order_book_id + ".store", exchange=self.exchange))()


# One buffer behind every frame, as a loader's cache would hand it out.
_TIMES = pd.to_datetime(["2019-12-31 21:05", "2020-01-01 23:59", "2020-01-02 00:00", "2020-01-03 00:00"])
_BUFFER = np.array([[1.0, 10.0, 100.0, 4.0], [2.0, 20.0, 200.0, 6.0], [3.0, 30.0, 300.0, 8.0],
                    [4.0, 40.0, 400.0, 10.0]])


def _shared(args):
    return pd.DataFrame(_BUFFER, index=_TIMES, columns=["trade_date", "volume", "close", "pos_change"],
                        copy=False)


@pytest.mark.parametrize("fq, exchange, halved", [
    ("pre", "上海期货交易所", True),
    ("pre", "郑州商品交易所", True),
    ("pre", "大连商品交易所", True),
    ("pre", "中国金融期货交易所", False),
    ("post", "上海期货交易所", False),
    (None, "大连商品交易所", False),
])
def test_volume_halving_before_2020(rd, monkeypatch, fq, exchange, halved):
    source = FakeSource(_shared)
    monkeypatch.setattr(rd, "data_proxy", FakeProxy(source, exchange))
    before = _BUFFER.copy()
    for _ in range(2):
        frame = rd.get_price_future("RB2005", "2019-12-01", "2020-01-03", "1d",
                                    ["volume", "close", "pos_change"], fq=fq)
        factor = np.array([0.5, 0.5, 1, 1]) if halved else np.ones(4)
        assert list(frame["volume"]) == list(before[:, 1] * factor)
        assert list(frame["pos_change"]) == list(before[:, 3] * factor)
        assert list(frame["close"]) == list(before[:, 2])
    # Never written through into the loader's buffer.
    assert (_BUFFER == before).all()


def test_history_window_arguments(rd, monkeypatch):
    source = FakeSource(_shared)
    monkeypatch.setattr(rd, "data_proxy", FakeProxy(source))
    rd.get_price_future(["RB2005"], "2020-01-02", "", "5m", ["close"], "skip", "post", 7)
    assert source.calls == [("RB2005.store", None, 7, "5m", ["trade_date", "close"], "skip", "post",
                             pd.Timestamp("2020-01-02").value)]
    source.calls.clear()
    rd.get_price_future("RB2005", None, "2020-01-03 10:00", "1d", ["close"])
    assert source.calls[0][1] == pd.Timestamp("2020-01-03 10:00").value and source.calls[0][7] is None


# --- stock prices --------------------------------------------------------------------------

def test_stock_prices_are_a_dict_even_for_one_id(rd):
    got = rd.get_price_stock("000300.SH", "2020-05-20", "2020-05-29", fields=["close"])
    assert list(got) == ["000300.SH"]
    frame = got["000300.SH"]
    assert list(frame.columns) == ["close"] and len(frame) == 8
    again = rd.get_price_stock(["000300.SH", "000001.SZ", "000300.SH"], "2020-05-20", "2020-05-29",
                               fields=["close"])
    assert list(again) == ["000300.SH", "000001.SZ"]


@pytest.mark.parametrize("args, kwargs, message", [
    ((("000001.SZ",), None, None), dict(fields=["close"]), "Unknown inst_id_list type: ('000001.SZ',)"),
    (({"000001.SZ"}, None, None), dict(fields=["close"]), "Unknown inst_id_list type: {'000001.SZ'}"),
    (("000001.SZ", None, None), {}, "Unknown fields: None"),
    ((None, None, None), {}, "Unknown inst_id_list type: None"),
])
def test_stock_price_errors(rd, args, kwargs, message):
    with pytest.raises(ZMInvalidArgument) as err:
        rd.get_price_stock(*args, **kwargs)
    assert err.value.args == (message,)


def test_stock_prices_pass_their_arguments(rd, monkeypatch):
    source = FakeSource(lambda args: pd.DataFrame())
    monkeypatch.setattr(rd, "data_proxy", FakeProxy(source))
    rd.get_price_stock(["A", "B"], "", "2020-01-03", fields=["close"], fq=None)
    end = pd.Timestamp("2020-01-03").value
    assert source.calls == [("A", end, 0, "1d", ["close"], False, None, None),
                            ("B", end, 0, "1d", ["close"], False, None, None)]
    source.calls.clear()
    assert rd.get_price_stock([], None, None, fields=["close"]) == {}
    with pytest.raises(ValueError):
        rd.get_price_stock([], "not a date", None, fields=["close"])
    assert source.calls == []


def test_the_stock_benchmark_calculator_loads_through_it(rd):
    from corvane.mod.zelmo.modules.qycelery_utils import PerfMetricsZM

    assert PerfMetricsZM.get_price_stock is rd.get_price_stock
