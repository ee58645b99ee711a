import numpy as np
import pandas as pd
import pytest

from research_support import Calls


def frame_at(labels):
    index = pd.DatetimeIndex(pd.to_datetime(labels))
    return pd.DataFrame({"v": np.arange(len(index), dtype=float)}, index=index)


def day_of_five_minutes(date="2020-01-06"):
    morning = pd.date_range(date + " 09:34", date + " 11:29", freq="5min")
    afternoon = pd.date_range(date + " 13:04", date + " 14:59", freq="5min")
    return frame_at(morning.append(afternoon))


def moved(labels):
    out = []
    for t in labels:
        if (t.hour, t.minute) == (11, 29):
            out.append(t.normalize() + pd.Timedelta(hours=11, minutes=30))
        elif (t.hour, t.minute) == (14, 59):
            out.append(t.normalize() + pd.Timedelta(hours=15))
        else:
            out.append(t + pd.Timedelta(minutes=1))
    return out


@pytest.mark.parametrize("end_dt, last_moves", [
    ("2020-01-06 15:00:00", True), ("2020-01-07", True), ("2020-01-06 16:30", True),
    ("2020-01-06 14:59", False), ("2020-01-06 14:30", False), ("2020-01-06 15:59", False),
    ("2020-01-06 23:59", False),
])
def test_five_minute_candles_are_labelled_by_their_end(rd, end_dt, last_moves):
    frame = day_of_five_minutes()
    got = rd.operate_index(frame, end_dt)
    want = moved(frame.index[:-1]) + (moved(frame.index[-1:]) if last_moves else [frame.index[-1]])
    assert got.index.tolist() == want
    assert got["v"].tolist() == frame["v"].tolist()


@pytest.mark.parametrize("labels, want", [
    (["2020-01-06 10:15", "2020-01-06 10:30", "2020-01-06 10:46"],
     ["2020-01-06 10:15", "2020-01-06 10:30", "2020-01-06 10:46"]),
    (["2020-01-06 10:24", "2020-01-06 10:29"], ["2020-01-06 10:25", "2020-01-06 10:29"]),
    (["2020-01-06 23:54", "2020-01-06 23:59", "2020-01-07 00:09"],
     ["2020-01-06 23:55", "2020-01-07 00:00", "2020-01-07 00:09"]),
    (["2020-01-06 10:04:30", "2020-01-06 11:29:30", "2020-01-06 14:59:30", "2020-01-06 14:59:45"],
     ["2020-01-06 10:05:30", "2020-01-06 11:30:00", "2020-01-06 15:00:00", "2020-01-06 15:00:00"]),
])
def test_relabelling_rules(rd, labels, want):
    got = rd.operate_index(frame_at(labels), "2020-01-07")
    assert got.index.tolist() == pd.to_datetime(want).tolist()


def test_values_are_looked_up_by_pad(rd):
    # One-minute candles in the N-minute mode: 09:34 becomes 09:35 and takes 09:35's values.
    frame = frame_at(["2020-01-06 09:33", "2020-01-06 09:34", "2020-01-06 09:35"])
    got = rd.operate_index(frame, "2020-01-07")
    assert got.index.tolist() == pd.to_datetime(["2020-01-06 09:33", "2020-01-06 09:35",
                                                 "2020-01-06 09:35"]).tolist()
    assert got["v"].tolist() == [0.0, 2.0, 2.0]


def test_one_minute_mode_adds_the_close(rd):
    frame = frame_at(["2020-01-06 14:57", "2020-01-06 14:58", "2020-01-06 14:59"])
    got = rd.operate_index(frame, "2020-01-07", True)
    assert got.index.tolist() == pd.to_datetime(["2020-01-06 14:58", "2020-01-06 14:59",
                                                 "2020-01-06 15:00"]).tolist()
    assert got["v"].tolist() == [1.0, 2.0, 2.0]
    single = rd.operate_index(frame.iloc[-1:], "2020-01-07", True)
    assert single.index.tolist() == [pd.Timestamp("2020-01-06 15:00")] and single["v"].tolist() == [2.0]
    kept = rd.operate_index(frame, "2020-01-06 14:59", True)
    assert kept.index.tolist() == frame.index.tolist()


@pytest.mark.parametrize("oneminute", [False, True])
def test_an_empty_frame_comes_back_as_it_is(rd, oneminute):
    frame = frame_at([])
    assert rd.operate_index(frame, "garbage", oneminute) is frame


def minute_labels(newest, count):
    return list(pd.date_range(end=newest, periods=count, freq="min"))


def test_the_partial_candle_of_a_text_id(rd, monkeypatch):
    labels = minute_labels("2020-01-06 10:46", 30)
    minutes = Calls(lambda *a, **k: labels)
    partial = pd.DataFrame({"v": [9.0]}, index=[labels[-1]])
    whole = pd.DataFrame({"v": [1.0, 2.0]}, index=pd.to_datetime(["2020-01-06 09:59", "2020-01-06 10:29"]))

    def price(securities, start, end, frequency, *rest, **kwargs):
        return partial if frequency == "17m" else whole

    price = Calls(price)
    monkeypatch.setattr(rd, "get_trade_minutes", minutes)
    monkeypatch.setattr(rd, "get_price", price)
    got = rd.minute_step_process("IF2003", "30m", ["v"], False, "pre", "20200106 10:46", 30, 3, "m",
                                 False)
    first, second = price.calls
    assert first[0][:4] == ("IF2003", labels[0].to_pydatetime(), labels[-1], "17m")
    assert first[1] == {"bar_count": 0}
    assert second[0][:4] == ("IF2003", None, pd.Timestamp("2020-01-06 10:29"), "30m")
    assert second[1] == {"bar_count": 2}
    assert got["v"].tolist() == [1.0, 2.0, 9.0]
    assert got.index.tolist() == pd.to_datetime(["2020-01-06 10:00", "2020-01-06 10:30",
                                                 "2020-01-06 10:46"]).tolist()


def test_a_step_of_one_never_has_a_partial_candle(rd, monkeypatch):
    monkeypatch.setattr(rd, "get_trade_minutes", Calls(lambda *a, **k: minute_labels("2020-01-06 10:46", 1)))
    price = Calls(lambda *a, **k: pd.DataFrame({"v": [1.0]}, index=pd.to_datetime(["2020-01-06 10:46"])))
    monkeypatch.setattr(rd, "get_price", price)
    rd.minute_step_process("IF2003", "1m", ["v"], False, "pre", "20200106 10:46", 1, 5, "m", False)
    assert len(price.calls) == 1 and price.calls[0][0][2] == "20200106 10:46"
    assert price.calls[0][1] == {"bar_count": 4}


def test_a_tuple_gives_none(rd, monkeypatch):
    monkeypatch.setattr(rd, "get_trade_minutes", Calls(lambda *a, **k: minute_labels("2020-01-06 10:46", 1)))
    monkeypatch.setattr(rd, "get_price", Calls(lambda *a, **k: {}))
    assert rd.minute_step_process(("A",), "1m", ["v"], False, "pre", "20200106 10:46", 1, 5, "m",
                                  False) is None
