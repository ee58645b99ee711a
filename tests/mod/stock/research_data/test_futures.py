import pandas as pd
import pytest

from research_support import Calls
from zmquant.environment import Environment
from zmquant.utils.exception import ZMInvalidArgument


@pytest.fixture
def no_run(monkeypatch):
    monkeypatch.setattr(Environment, "_env", None)


def test_contracts_of_a_variety_nearest_first(rd, sample_data):
    got = rd.get_future_code("IF", "2020-05-20")
    assert got == ["IF2006", "IF2007"]
    assert rd.get_future_code("IF", "2020-05-20 14:30") == got
    assert rd.get_future_code("if", "2020-05-20") == []


class Proxy(object):
    """Records the day questions; answers from tables."""

    def __init__(self, contracts=(), info=None):
        self.previous = Calls(lambda ts: pd.Timestamp("2020-03-06 15:00"))
        self.ensure = Calls(lambda ts, d: ts)
        self.contracts = Calls(lambda code, day: list(contracts))
        self.info = Calls(lambda code, day: info)

    def previous_execution_day(self, ts):
        return self.previous(ts)

    def ensure_execution_day(self, ts, direction):
        return self.ensure(ts, direction)

    def get_future_contracts(self, code, day):
        return self.contracts(code, day)

    def get_futures_info(self, code, day):
        return self.info(code, day)


@pytest.mark.parametrize("run, date, previous_of, day", [
    (None, None, "now", "2020-03-06"),
    ("2020-03-09 10:31", None, "2020-03-09 10:31", "2020-03-06"),
    ("2020-03-09 10:31", "2016-01-01 14:30", None, "2016-01-01"),
    (None, "20160102", None, "2016-01-02"),  # a Saturday is passed on as it is
])
def test_the_day_asked_for(rd, monkeypatch, run, date, previous_of, day):
    proxy = Proxy(["IF1603"], info={"symbol": "IF"})
    monkeypatch.setattr(rd, "data_proxy", proxy)
    monkeypatch.setattr(Environment, "_env", None if run is None else
                        type("Env", (), {"trading_dt": pd.Timestamp(run)})())
    before = pd.Timestamp.now()
    assert rd.get_future_code("IF", date) == ["IF1603"]
    assert rd.get_futures_info("if", date) == {"symbol": "IF"}
    assert proxy.contracts.calls[0][0] == ("IF", pd.Timestamp(day))
    assert proxy.info.calls[0][0] == ("IF", pd.Timestamp(day))
    asked = [c[0][0] for c in proxy.previous.calls]
    if previous_of is None:
        assert asked == []
    elif previous_of == "now":
        assert len(asked) == 2 and all(before <= t <= pd.Timestamp.now() for t in asked)
    else:
        assert asked == [pd.Timestamp(previous_of)] * 2


def test_variety_information(rd, no_run):
    info = rd.get_futures_info("rb", "2020-05-20")
    assert info == {"symbol": "RB", "name": "螺纹钢", "commission": 0.0001, "margin_rate": 0.1,
                    "contract_multiplier": 10, "exchange": "SHFE", "unit": 1.0}


@pytest.mark.parametrize("answer", [None, {}])
def test_unknown_variety(rd, monkeypatch, answer):
    monkeypatch.setattr(rd, "data_proxy", Proxy(info=answer))
    with pytest.raises(ZMInvalidArgument) as err:
        rd.get_futures_info("zz", "2020-01-02")
    assert err.value.args == ("找不到 ‘zz’ 品种的信息",)


def test_messages_pass_through_gettext(rd, monkeypatch):
    monkeypatch.setattr(rd, "data_proxy", Proxy(info=None))
    monkeypatch.setattr(rd, "_", lambda text: "<" + text + ">")
    with pytest.raises(ZMInvalidArgument) as err:
        rd.get_futures_info("zz", "2020-01-02")
    assert err.value.args == ("<找不到 ‘zz’ 品种的信息>",)
    with pytest.raises(ZMInvalidArgument) as err:
        rd.get_futures_dominate("IF", None, -1)
    assert err.value.args == ("<seq -1 不合法>",)


def test_docstrings(rd):
    assert rd.get_future_code.__doc__ == (
        "\n    获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
        "返回列表中第一个合约对应的就是该品种的近月合约。\n\n"
        "    :param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
        "    :param date 20160101\n    :return: list[`str`]\n\n    :example:\n    ")
    assert rd.get_futures_info.__doc__ == "\n    获取合约种类的信息\n    "
    assert rd.get_futures_dominate.__doc__ == (
        "\n    获取期货主力合约、次主力合约等等\n    :param symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
        "    :param date: ‘20200308’\n"
        "    :param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None\n"
        "    :return: str 期货代码\n    ")


def test_dominant_contract_on_the_sample(rd, no_run, sample_data):
    day = "2020-05-20"
    flagged = [c for c in rd.get_future_code("IF", day)
               if rd.get_price_future(c, day, day, "1d", ["main_contract"])["main_contract"].iloc[0] > 0]
    assert rd.get_futures_dominate("IF", day) == flagged[0] == "IF2006"
    assert rd.get_futures_dominate("IF", day, 3) is None


@pytest.fixture
def ranking(rd, monkeypatch, no_run):
    """A variety of five contracts with flags and volumes from tables."""

    def install(flags, volumes, contracts=("C1", "C2", "C3", "C4", "C5")):
        proxy = Proxy(contracts)
        monkeypatch.setattr(rd, "data_proxy", proxy)

        def price(ids, start, end, step, fields, *rest):
            name = fields[1]
            table = flags if name == "main_contract" else volumes
            return {i: pd.DataFrame({name: table.get(i, [])}, dtype="float64") for i in ids}

        price = Calls(price)
        days = Calls(lambda **k: pd.to_datetime(["2020-03-02", "2020-03-06"]))
        monkeypatch.setattr(rd, "get_price_future", price)
        monkeypatch.setattr(rd, "get_trade_days", days)
        return price, days

    return install


@pytest.mark.parametrize("flags, volumes, order", [
    ({}, {"C1": [1, 2], "C2": [9], "C3": [5, 5], "C4": [], "C5": [4]}, ["C3", "C2", "C5", "C1", "C4"]),
    ({"C4": [1], "C2": [2]}, {"C1": [1], "C3": [3], "C5": [2]}, ["C2", "C4", "C3", "C5", "C1"]),
    ({"C1": [0], "C3": [float("nan")]}, {"C1": [1, float("nan")], "C2": [7], "C3": [7], "C4": [],
                                         "C5": [7]}, ["C2", "C3", "C5", "C4", "C1"]),
    # Equal totals keep the contract list's order.
    ({}, {}, ["C1", "C2", "C3", "C4", "C5"]),
])
def test_dominance_ranking(rd, ranking, flags, volumes, order):
    ranking(flags, volumes)
    got = [rd.get_futures_dominate("IF", "2020-03-09", seq) for seq in range(6)]
    assert got == order + [None]


@pytest.mark.parametrize("date, end", [
    ("2020-03-09", "2020-03-09"),
    (None, "2020-03-06"),      # the default: the previous trading day, its volume included
])
def test_the_volume_window_ends_on_the_selected_day(rd, ranking, date, end):
    price, days = ranking({"C1": [1]}, {"C2": [1]})
    rd.get_futures_dominate("IF", date)
    assert days.calls == [((), {"end_date": pd.Timestamp(end), "count": 5})]
    if date is None:
        return
    flag_call, volume_call = price.calls
    assert flag_call[0] == (["C1", "C2", "C3", "C4", "C5"], pd.Timestamp("2020-03-09"),
                            pd.Timestamp("2020-03-09"), "1d", ["trade_date", "main_contract"])
    assert volume_call[0] == (["C2", "C3", "C4", "C5"], pd.Timestamp("2020-03-02"),
                              pd.Timestamp("2020-03-06"), "1d", ["trade_date", "volume"])


def test_a_day_after_today_reads_no_bars(rd, ranking):
    price, days = ranking({"C5": [1]}, {})
    later = pd.Timestamp.today().normalize() + pd.Timedelta(days=3)
    assert [rd.get_futures_dominate("IF", later, s) for s in (0, 4, 5)] == ["C1", "C5", None]
    assert price.calls == [] and days.calls == []


def test_no_contracts(rd, ranking):
    ranking({}, {}, contracts=())
    later = pd.Timestamp.today().normalize() + pd.Timedelta(days=3)
    assert rd.get_futures_dominate("IF", "2020-03-09") is None
    assert rd.get_futures_dominate("IF", later) is None


def test_negative_seq_fails_first(rd, monkeypatch):
    monkeypatch.setattr(rd, "data_proxy", None)
    with pytest.raises(ZMInvalidArgument) as err:
        rd.get_futures_dominate("nothing", "2020-01-02", -1)
    assert err.value.args == ("seq -1 不合法",)
