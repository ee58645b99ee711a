"""Stand-ins the run services rely on: platform paths, the persist provider, persisted runs,
configurations without a period, the API error handling and the instrument check."""
import json
import os

import pytest

from corvane.mod.zelmo.utils import paths
from zmquant.config import parse_config
from zmquant.environment import Environment
from zmquant.main import run
from zmquant.utils.arg_checker import verify_that
from zmquant.utils.disk_persist_provider import DiskPersistProvider
from zmquant.utils.exception import ZMInvalidArgument, decorate_api_exc, is_user_exc


def test_user_paths_follow_the_current_user(monkeypatch):
    monkeypatch.setattr(paths.User, "user_id", "u7")
    home = paths.get_user_path()
    assert os.path.isdir(home) and home.endswith(os.path.join("users", "u7"))
    assert paths.get_user_path("persist") == os.path.join(home, "persist")
    assert paths.backtest_path(["zmquant", "stock"]).endswith(
        os.path.join("backtest", "zmquant", "stock"))


def test_persist_provider_round_trip(tmp_path):
    provider = DiskPersistProvider(str(tmp_path / "p"))
    assert provider.load("portfolio") is None
    provider.store("portfolio", b"state")
    assert provider.load("portfolio") == b"state"
    assert os.listdir(tmp_path / "p") == ["portfolio"]


@pytest.mark.parametrize("key", ["", ".", "..", "../x", "a/b"])
def test_persist_keys_name_files_of_the_directory_only(tmp_path, key):
    provider = DiskPersistProvider(str(tmp_path))
    with pytest.raises(ValueError, match="bad persist key"):
        provider.store(key, b"x")
    with pytest.raises(ValueError):
        provider.load(key)


def test_a_configuration_without_a_period_parses_and_cannot_run():
    config = parse_config({"base": {"frequency": "1m"}})
    assert (config.base.start_date, config.base.end_date) == (None, None)
    with pytest.raises(ValueError, match="start_date"):
        run(config, "", show_progress=False)
    Environment.del_instance()


@pytest.mark.parametrize("persist, files", [(True, ["broker", "portfolio"]), (False, [])])
def test_a_run_persists_its_state_when_asked(sample_data, tmp_path, persist, files):
    path = str(tmp_path / "state")
    config = {"base": {"start_date": "2019-03-01", "end_date": "2019-03-04",
                       "persist": persist, "persist_path": path},
              "mod": {"analyser": {"enabled": False}}}
    strategy = "def handle_bar(context, bar_dict):\n    order_shares('000001.SZ', 100)\n"
    try:
        run(config, strategy, show_progress=False)
        portfolio = Environment.get_instance().portfolio
    finally:
        Environment.del_instance()
    assert sorted(os.listdir(path)) == files if persist else not os.path.exists(path)
    if persist:
        provider = DiskPersistProvider(path)
        assert provider.load("portfolio") == portfolio.get_state()
        assert json.loads(provider.load("broker")) == {"open_orders": []}


def test_a_failed_run_persists_nothing(sample_data, tmp_path):
    path = str(tmp_path / "state")
    config = {"base": {"start_date": "2019-03-01", "end_date": "2019-03-04",
                       "persist": True, "persist_path": path},
              "mod": {"analyser": {"enabled": False}}}
    with pytest.raises(Exception):
        run(config, "def handle_bar(context, bar_dict):\n    1 / 0\n", show_progress=False)
    Environment.del_instance()
    assert not os.path.exists(path)


def test_api_errors_are_marked_as_the_strategys():
    @decorate_api_exc
    def api(x):
        raise ValueError(x)

    with pytest.raises(ValueError) as info:
        api("bad")
    assert is_user_exc(info.value) and api.__name__ == "api"


class Proxy(object):
    def instruments(self, order_book_id):
        return object() if order_book_id == "000001.SZ" else None


@pytest.mark.parametrize("value, valid", [("000001.SZ", True), ("NOPE", False), (None, False)])
def test_instrument_check(value, valid):
    env = Environment()
    env.data_proxy = Proxy()
    try:
        checker = verify_that("order_book_id")
        if valid:
            assert checker._is_valid_instrument("f", value) is checker
        else:
            with pytest.raises(ZMInvalidArgument, match="function f: invalid order_book_id"):
                checker._is_valid_instrument("f", value)
    finally:
        Environment.del_instance()
