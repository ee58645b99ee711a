import numpy as np
import pandas as pd
import pytest

from zmquant.environment import Environment


@pytest.fixture
def no_run(monkeypatch):
    monkeypatch.setattr(Environment, "_env", None)


# --- securities ---------------------------------------------------------------------------

@pytest.mark.parametrize("ty, day, has, lacks", [
    ("CS", "2019-08-30", ["000017.SZ", "600016.SH"], ["000300.SH", "IF1909"]),
    ("CS", "2019-08-30 14:30", ["000017.SZ"], ["IF1909"]),
    ("CS", "2019-08-29", ["600016.SH"], ["000017.SZ"]),
    ("CS", "2020-12-18", ["600016.SH"], []),
    ("CS", "2020-12-21", [], ["600016.SH"]),
    ("INDX", "2020-05-20", ["000300.SH"], ["000001.SZ"]),
    (None, "2020-05-20", ["000300.SH", "000001.SZ", "IF2006", "510050.SH"], []),
    ("", "2020-05-20", ["000300.SH", "IF2006"], []),
    ("cs", "2020-05-20", [], ["000001.SZ"]),
])
def test_securities_listed_on_a_day(rd, ty, day, has, lacks):
    frame = rd.get_all_securities(ty, day)
    assert frame.index.name == "symbol"
    assert set(has) <= set(frame.index) and not set(lacks) & set(frame.index)
    if has:
        assert {"start_date", "end_date"} <= set(frame.columns)
        assert set(frame["type"]) == ({ty} if ty else set(frame["type"]))


def test_securities_keep_the_instrument_order(rd):
    frame = rd.get_all_securities("CS", "2020-05-20")
    ordered = [i.order_book_id for i in rd.data_proxy._data_source.get_all_instruments()
               if i.type == "CS" and i.order_book_id in frame.index]
    assert list(frame.index) == ordered


def test_no_security_selected_gives_an_empty_frame_indexed_by_symbol(rd):
    frame = rd.get_all_securities("Nothing", "2020-05-20")
    assert frame.empty and frame.index.name == "symbol"


def test_securities_default_day_is_the_previous_trading_day(rd, monkeypatch):
    monkeypatch.setattr(Environment, "_env", type("Env", (), {"trading_dt": "2019-08-30 10:00"})())
    frame = rd.get_all_securities("CS")
    assert "600016.SH" in frame.index and "000017.SZ" not in frame.index


# --- dividends ----------------------------------------------------------------------------

def test_dividends_of_the_sample(rd, sample_data):
    code = "600000.SH"
    frame = rd.get_dividend_information(code, "2019-01-01", "2020-12-31")
    assert frame.index.name == "ex_date"
    assert list(frame.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    assert [str(d.date()) for d in frame.index] == sample_data["dividends"][code]
    assert set(frame["symbol"]) == {code}
    assert frame["transfer_stock"].iloc[0] == 1.0  # split ratio 0.5: (1 - 0.5) / 0.5
    pd.testing.assert_frame_equal(frame, rd.get_dividend_information([code], "2019-01-01",
                                                                     "2020-12-31"))


class Store(object):
    def __init__(self, rows):
        self.rows = rows
        self.calls = []

    def get_pre_with_symbol(self, code, start, end):
        self.calls.append((code, start, end))
        return self.rows.get(code, [])


@pytest.fixture
def dividends(rd, monkeypatch):
    def install(rows):
        store = Store(rows)
        proxy = type("Proxy", (), {"_dividends": store})()
        monkeypatch.setattr(rd, "data_proxy", proxy)
        return store

    return install


def test_dividend_rows_follow_the_symbol_order(rd, dividends):
    day = pd.Timestamp("2020-07-06").value
    store = dividends({"B": [(day, 0.1, 0.2, 1.0, 4.0, 5.0, 6.0, 7.0, 8.0)],
                       "A": [(day, 0.3, 0.0, 0.5, 0, 0, 0, 0, 1.0),
                             (day - 86400 * 10 ** 9, 0.4, 0.0, 0.25, 0, 0, 0, 0, 1.0)]})
    frame = rd.get_dividend_information(["B", "X", "A"], "2020-01-01 10:00", "2020-12-31",
                                        ["transfer_stock", "allotment_price", "share_split_num"])
    assert list(frame["symbol"]) == ["B", "A", "A"]
    assert list(frame["transfer_stock"]) == [0.0, 1.0, 3.0]
    assert list(frame["allotment_price"]) == [4.0, 0, 0]
    assert frame.index.tolist() == pd.to_datetime(["2020-07-06", "2020-07-06", "2020-07-05"]).tolist()
    start, end = pd.Timestamp("2020-01-01 10:00").value, pd.Timestamp("2020-12-31").value
    assert store.calls == [("B", start, end), ("X", start, end), ("A", start, end)]


@pytest.mark.parametrize("symbols", [[], ["X"], ["X", "Y"]])
def test_no_dividend_events(rd, dividends, symbols):
    dividends({})
    frame = rd.get_dividend_information(symbols, "2020-01-01", "2020-12-31")
    assert frame.empty and frame.index.name == "ex_date"
    assert list(frame.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]


def test_unknown_dividend_fields(rd, dividends):
    dividends({})
    with pytest.raises(KeyError):
        rd.get_dividend_information(["X"], "2020-01-01", "2020-12-31", ["amount"])
    frame = rd.get_dividend_information([], "2020-01-01", "2020-12-31", ["amount"])
    assert list(frame.columns) == ["symbol", "amount"]


# --- option codes -------------------------------------------------------------------------

class Options(object):
    """A data source of options: names and bars by symbol."""

    def __init__(self, names, bars, pre_day=pd.Timestamp("2020-01-03")):
        self.instruments_df = pd.DataFrame(
            [{"symbol": s, "type": "option"} for s in names] + [{"symbol": "S", "type": "stock"}])
        self.instrument_dict = {s: type("Ins", (), {"name": n})() for s, n in names.items()}
        self.bars = bars
        self.pre_day = pre_day
        self.asked = []

    def get_pre_trade_date(self, ts):
        self.asked.append(ts)
        return self.pre_day

    def get_bar(self, instrument, day, frequency):
        return self.bars.get(instrument.name)


@pytest.fixture
def options(rd, monkeypatch):
    def install(source):
        monkeypatch.setattr(rd, "data_proxy", type("Proxy", (), {"_data_source": source})())
        return source

    return install


DAY = pd.Timestamp("2020-01-03").value


@pytest.mark.parametrize("name, bar, month", [
    ("12AB3C45D6", {"date": DAY, "volume": 5}, "45"),
    ("12A,45B6", {"date": DAY, "volume": 5}, "45"),
    ("1A2B03C4", {"date": DAY, "volume": 5}, "03"),
    ("12AC45D", {"date": DAY, "volume": 5}, None),
    ("1A2B٣C4", {"date": DAY, "volume": np.nan}, "٣"),
    ("1A2B3C4", {"date": DAY, "volume": 0}, "-"),
    ("1A2B3C4", {"date": DAY}, "-"),
    ("1A2B3C4", {"date": DAY - 86400 * 10 ** 9, "volume": 5}, "-"),
    ("1A2B3C4", None, "-"),
])
def test_option_months(rd, options, name, bar, month):
    options(Options({"O1": name}, {name: bar}))
    frame = rd.get_option_code("2020-01-06 10:00")
    assert list(frame.columns) == ["symbol", "month"]
    if month == "-":
        assert frame.empty
    else:
        assert frame.to_dict("records") == [{"symbol": "O1", "month": month}]


def test_options_in_table_order_on_the_previous_trading_day(rd, options, no_run):
    names = {"O3": "1A1B12C1", "O1": "1A1B03C1", "O2": "1A1B06C1"}
    source = options(Options(names, {n: {"date": DAY, "volume": 1} for n in names.values()}))
    frame = rd.get_option_code()
    assert frame.to_dict("records") == [{"symbol": "O3", "month": "12"}, {"symbol": "O1", "month": "03"},
                                        {"symbol": "O2", "month": "06"}]
    assert abs(source.asked[0] - pd.Timestamp.now()) < pd.Timedelta(minutes=1)


def test_no_trading_day_before_gives_the_empty_frame(rd, options):
    options(Options({"O1": "1A1B12C1"}, {"1A1B12C1": {"date": DAY, "volume": 1}}, pre_day=None))
    frame = rd.get_option_code("1990-01-01")
    assert frame.empty and list(frame.columns) == ["symbol", "month"]


# --- ticks --------------------------------------------------------------------------------

def test_ticks_as_one_long_frame(rd, sample_data):
    a, b = sample_data["tick"][:2]
    frame = rd.get_tick([b, a, b], "2020-12-31 09:30", "2020-12-31 09:31", ["current", "volume"])
    assert list(frame.columns) == ["id_stock", "trade_date", "current", "volume"]
    assert list(frame.index) == list(range(len(frame)))
    ids = list(frame["id_stock"])
    assert ids == sorted(ids, key=[b, a].index) and set(ids) == {a, b}
    times = frame["trade_date"]
    assert times.min() >= pd.Timestamp("2020-12-31 09:30") and times.max() <= pd.Timestamp("2020-12-31 09:31")
    one = rd.get_tick(a, "2020-12-31 09:30", "2020-12-31 09:31", ["current"])
    assert set(one["id_stock"]) == {a} and len(one) == ids.count(a)


def test_no_securities_no_ticks(rd):
    assert rd.get_tick([], "2020-12-31", "2020-12-31", ["current"]) is None


@pytest.mark.parametrize("start, end, passed", [
    ("2020-12-31 09:30", "2020-12-31 09:31", (pd.Timestamp("2020-12-31 09:30"), pd.Timestamp("2020-12-31 09:31"))),
    (None, "2020-12-31 09:31", (None, "2020-12-31 09:31")),
    ("2020-12-31 09:30", "", ("2020-12-31 09:30", "")),
])
def test_tick_window(rd, monkeypatch, start, end, passed):
    seen = []

    class Proxy(object):
        def get_ticks(self, code, s, e, fields):
            seen.append((code, s, e, fields))
            return pd.DataFrame({"trade_date": [pd.Timestamp("2020-12-31 09:30")], "current": [1.0]})

    monkeypatch.setattr(rd, "data_proxy", Proxy())
    frame = rd.get_tick("", start, end, ["current"])
    assert seen == [("",) + passed + (["current"],)]
    assert frame.to_dict("records") == [{"id_stock": "", "trade_date": pd.Timestamp("2020-12-31 09:30"),
                                         "current": 1.0}]
