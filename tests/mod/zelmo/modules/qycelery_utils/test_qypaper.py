"""Paper account reader: values and position rows of a state persisted by a real run, the
lazy build, the environment it leaves behind, and the directory it may read."""
import datetime
import gc
import os
import re
import shutil
import types

import pytest

from corvane.mod.zelmo.modules.qycelery_utils import qypaper
from corvane.mod.zelmo.modules.qycelery_utils.qypaper import QyPaper
from corvane.mod.zelmo.simulate import SimulateService
from corvane.mod.zelmo.utils.paths import get_user_path
from zmquant.environment import Environment
from zmquant.main import run
from gateway_server import call_within

STRATEGY = """\
def handle_bar(context, bar_dict):
    if not context.portfolio.stock_account.positions:
        order_shares("000001.SZ", 300)
        order_shares("600000.SH", 200)
"""
CAPITAL = 100000


def persist_dir(name):
    return os.path.join(get_user_path("persist"), name)


@pytest.fixture(scope="module")
def persisted(sample_data):
    """A persist directory written by a real run, with the run's final account values."""
    path = persist_dir("qypaper-run")
    config = {"base": {"start_date": "2019-03-01", "end_date": "2019-03-06", "frequency": "1d",
                       "persist": True, "persist_path": path},
              "mod": {"analyser": {"enabled": False}}}
    config = SimulateService(None, None, None, None).gen_mod_config(config, "stock", CAPITAL)
    run(config, STRATEGY, show_progress=False)
    portfolio = Environment.get_instance().portfolio
    values = types.SimpleNamespace(total=portfolio.total_value, cash=portfolio.cash,
                                   pnl=portfolio.pnl, ids=sorted(
                                       portfolio.stock_account.positions))
    Environment.del_instance()
    yield path, values
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def empty_dir():
    path = persist_dir("qypaper-empty")
    os.makedirs(path, exist_ok=True)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(autouse=True)
def _no_environment():
    yield
    gc.collect()
    Environment.del_instance()


@pytest.fixture
def builds(monkeypatch):
    """Counts the mod handlers started, one per build."""
    started = []

    class Counting(qypaper.ModHandler):
        def start_up(self):
            started.append(self)
            super().start_up()

    monkeypatch.setattr(qypaper, "ModHandler", Counting)
    return started


def test_fields_and_documentation(empty_dir):
    reader = QyPaper("stock", "DAILY", "id-1", 5.0, empty_dir)
    assert (reader.stock_market, reader.frequency, reader.paper_id, reader.capital_base) == (
        "stock", "DAILY", "id-1", 5.0)
    assert reader.cluster_conn.load("portfolio") is None
    assert QyPaper.__doc__.splitlines() == [
        "实时读取simulate序列化信息获取数据",
        "portfolio读取当前交易组合相关信息",
        "ps:trade_logs交易日志将考虑像回测日志一样实时落库"]


def test_values_of_a_persisted_run(persisted, builds):
    path, values = persisted
    reader = QyPaper("STOCK", "DAILY", "run", CAPITAL, path)
    assert reader.total_asset_value == pytest.approx(values.total)
    assert reader.ending_cash == pytest.approx(values.cash)
    assert reader.market_value == pytest.approx(values.total - values.cash)
    assert reader.profit_and_loss == pytest.approx(values.pnl)
    assert values.total != CAPITAL
    assert len(builds) == 1
    assert reader.portfolio is reader.portfolio
    assert Environment.get_instance().portfolio is reader.portfolio


def test_position_rows(persisted, monkeypatch):
    path, values = persisted
    reader = QyPaper("stock", "DAILY", "run", CAPITAL, path)
    rows = reader.positions
    assert [r["asset_code"] for r in rows] == values.ids == ["000001.SZ", "600000.SH"]
    assert {r["pos_amount"] for r in rows} == {300, 200}
    stamps = {r["position_date"] for r in rows}
    assert len(stamps) == 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", stamps.pop())


class Clock(object):
    def __init__(self, *times):
        self.times = list(times)

    def now(self):
        return self.times.pop(0)


def fake_datetime(monkeypatch, *times):
    monkeypatch.setattr(qypaper, "datetime", types.SimpleNamespace(datetime=Clock(*times)))


def test_position_date_is_taken_once_per_call_before_the_build(persisted, monkeypatch):
    path, _ = persisted
    t0 = datetime.datetime(2024, 3, 5, 14, 7, 9, 123456)
    # The call's stamp, then the build time, then the next call's stamp.
    fake_datetime(monkeypatch, t0, t0 + datetime.timedelta(hours=1),
                  t0 + datetime.timedelta(seconds=1))
    reader = QyPaper("stock", "DAILY", "run", CAPITAL, path)
    assert {r["position_date"] for r in reader.positions} == {"2024-03-05T14:07:09"}
    assert {r["position_date"] for r in reader.positions} == {"2024-03-05T14:07:10"}


def test_an_empty_directory_gives_the_configured_account(empty_dir):
    reader = QyPaper("STOCK", "MINUTE", "new", 12345.0, empty_dir)
    assert (reader.total_asset_value, reader.ending_cash, reader.market_value) == (
        12345.0, 12345.0, 0)
    assert reader.profit_and_loss == 0
    assert reader.positions == []


@pytest.mark.parametrize("market, frequency, error", [
    ("stock", "daily", KeyError),
    ("stock", "1d", KeyError),
    ("bond", "DAILY", KeyError),
    (None, "DAILY", AttributeError),
])
def test_bad_market_or_frequency_fails_at_the_build(empty_dir, market, frequency, error):
    reader = QyPaper(market, frequency, "x", 1, empty_dir)
    with pytest.raises(error):
        reader.ending_cash
    assert "portfolio" not in vars(reader)


def test_either_case_of_market_builds_the_same_configuration(empty_dir):
    configs, readers = [], []
    for market in ("STOCK", "stock"):
        readers.append(QyPaper(market, "DAILY", "x", 7, empty_dir))
        readers[-1].portfolio
        configs.append(Environment.get_instance().config)
    assert vars(configs[0].base) == vars(configs[1].base)
    assert configs[0].mod.stock_paper.enabled is True


class FakeBroker(object):
    def __init__(self, portfolio):
        self.portfolio = portfolio

    def get_portfolio(self):
        return self.portfolio


class FakeHandler(object):
    """Starts a fake broker (without set_state_conf) over a fake portfolio; the first start
    fails when asked to."""
    fail = []

    def set_env(self, env):
        self.env = env

    def start_up(self):
        if self.fail:
            raise RuntimeError(self.fail.pop())
        self.env.data_proxy = "proxy"
        self.env.broker = FakeBroker(FakePortfolio())


class FakePortfolio(object):
    def __init__(self):
        self.positions = {}

    def set_state(self, state):
        self.state = state


class FakeBarMap(object):
    def __init__(self, data_proxy, frequency):
        self.args = (data_proxy, frequency)

    def update_dt(self, dt):
        self.dt = dt


class Conn(object):
    def __init__(self, values):
        self.values = values
        self.loaded = []

    def load(self, key):
        self.loaded.append(key)
        return self.values.get(key)


@pytest.fixture
def fakes(monkeypatch):
    monkeypatch.setattr(qypaper, "ModHandler", FakeHandler)
    monkeypatch.setattr(qypaper, "BarMap", FakeBarMap)
    monkeypatch.setattr(FakeHandler, "fail", [])


def test_a_broker_without_broker_state(empty_dir, fakes):
    reader = QyPaper("stock", "MINUTE", "x", 1, empty_dir)
    reader.cluster_conn = Conn({"portfolio": b"state", "broker": b"b"})
    portfolio = reader.portfolio
    env = Environment.get_instance()
    assert portfolio.state == b"state"
    assert reader.cluster_conn.loaded == ["portfolio"]
    assert env.portfolio is None
    assert env.bar_dict.args == ("proxy", "1m")
    assert env.calendar_dt == env.bar_dict.dt and env.trading_dt is None


def test_a_failed_build_stores_nothing_and_the_next_read_builds_again(empty_dir, fakes):
    FakeHandler.fail.append("mods failed")
    reader = QyPaper("stock", "DAILY", "x", 1, empty_dir)
    with pytest.raises(RuntimeError, match="mods failed"):
        reader.portfolio
    assert "portfolio" not in vars(reader)
    assert isinstance(reader.portfolio, FakePortfolio)


class Holding(object):
    def __init__(self, rows):
        self.rows = rows

    def output_json(self):
        return self.rows


def reader_over(empty_dir, holdings):
    reader = QyPaper("stock", "DAILY", "x", 1, empty_dir)
    vars(reader)["portfolio"] = types.SimpleNamespace(
        positions=types.SimpleNamespace(items=lambda: list(holdings.items())))
    return reader


def test_rows_are_copied_and_stamped(empty_dir):
    own = {"asset_code": "a", "position_date": "old"}
    mapping = types.MappingProxyType({"asset_code": "b"})
    reader = reader_over(empty_dir, {"a": Holding([own]), "b": Holding([mapping]),
                                     "c": Holding([])})
    rows = reader.positions
    assert [r["asset_code"] for r in rows] == ["a", "b"]
    assert all(type(r) is dict and r["position_date"] != "old" for r in rows)
    assert own["position_date"] == "old"


def test_a_row_that_is_none_fails_the_call(empty_dir):
    with pytest.raises(TypeError):
        reader_over(empty_dir, {"a": Holding([{"x": 1}, None])}).positions


def test_an_unread_reader_creates_and_drops_nothing(empty_dir, monkeypatch):
    created = []
    monkeypatch.setattr(qypaper, "Environment", lambda *a: created.append(a))
    current = Environment()
    reader = QyPaper("stock", "DAILY", "x", 1, empty_dir)
    del reader
    gc.collect()
    assert created == []
    assert Environment.get_instance() is current


def test_a_reader_drops_only_its_own_environment(empty_dir):
    reader = QyPaper("stock", "DAILY", "x", 1, empty_dir)
    reader.ending_cash
    own = Environment.get_instance()
    other_reader = QyPaper("stock", "DAILY", "y", 1, empty_dir)
    other_reader.ending_cash
    assert Environment.get_instance() is not own
    del reader
    gc.collect()
    assert Environment.get_instance() is not None
    del other_reader
    gc.collect()
    assert Environment.get_instance() is None


def test_the_directory_its_caller_gives_is_read(persisted, tmp_path, monkeypatch):
    from corvane.mod.zelmo.utils.paths import User

    path, values = persisted
    elsewhere = tmp_path / "run"
    shutil.copytree(path, elsewhere)
    monkeypatch.setattr(User, "user_id", "someone-else")
    reader = QyPaper("stock", "DAILY", "x", CAPITAL, str(elsewhere))
    assert reader.total_asset_value == pytest.approx(values.total)
    assert reader.ending_cash == pytest.approx(values.cash)


@pytest.mark.parametrize("key", ["portfolio", "broker"])
@pytest.mark.parametrize("kind", ["fifo", "link out", "link within"])
def test_persisted_values_that_are_no_regular_files_are_refused(persisted, tmp_path, key, kind):
    path, _ = persisted
    run_dir = tmp_path / "run"
    shutil.copytree(path, run_dir)
    planted = run_dir / key
    if kind == "fifo":
        planted.unlink()
        os.mkfifo(planted)
    elif kind == "link out":
        shutil.move(str(planted), str(tmp_path / key))
        os.symlink(str(tmp_path / key), str(planted))
    else:
        os.rename(planted, run_dir / (key + ".kept"))
        os.symlink(key + ".kept", str(planted))
    reader = QyPaper("stock", "DAILY", "x", CAPITAL, str(run_dir))
    with pytest.raises(OSError, match="not a regular file"):
        call_within(lambda: reader.total_asset_value)
    assert "portfolio" not in vars(reader)


@pytest.mark.parametrize("args", [(), ("stock", "DAILY", "x", 1)])
def test_constructor_takes_exactly_five_arguments(args):
    with pytest.raises(TypeError):
        QyPaper(*args)


def test_a_state_naming_other_code_is_refused(empty_dir):
    with open(os.path.join(empty_dir, "portfolio"), "wb") as f:
        f.write(b'{"py/object": "subprocess.Popen", "args": ["touch", "x"]}')
    reader = QyPaper("stock", "DAILY", "x", 1, empty_dir)
    with pytest.raises(ValueError, match="portfolio state refused"):
        reader.total_asset_value
    assert "portfolio" not in vars(reader)
