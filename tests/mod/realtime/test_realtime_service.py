"""The real-time service object, one engine run per bar and the trade log reader."""
import json
import logging
import os
import stat
import sys

import pandas as pd
import pytest

from corvane.mod.realtime import realtime
from corvane.mod.realtime.realtime import RealtimeService
from corvane.mod.realtime.statistics import StatisticsMixin
from corvane.mod.zelmo.modules.qycelery_utils.qypaper import QyPaper
from corvane.mod.zelmo.simulate import SimulateService
from corvane.mod.zelmo.utils import paths
from gateway_server import call_within

MESSAGE = "该策略原signal_mode与传入不匹配"


def make(name="run-1", stock_market="STOCK", frequency="MINUTE", **kwargs):
    arguments = dict(stock_market=stock_market, frequency=frequency,
                     start_time=pd.Timedelta("09:30:00"), end_time=pd.Timedelta("09:35:00"),
                     name=name, source_code="def handle_bar(context, bar_dict):\n    pass\n",
                     capital_base=100000, benchmark=None)
    arguments.update(kwargs)
    return RealtimeService(**arguments)


def persist_dir(name):
    return paths.get_user_path(os.path.join("persist", name))


def attrs_file(name):
    with open(os.path.join(persist_dir(name), "__attrs__"), "rb") as f:
        return f.read()


# ---- the object --------------------------------------------------------------------------

def test_class_shape():
    assert RealtimeService.__mro__[1:3] == (SimulateService, StatisticsMixin)
    assert RealtimeService.__doc__ == "只能当天运行，运行完指定时间就退出"


def test_first_construction(user):
    svc = make(trade_api=None)
    path = persist_dir("run-1")
    assert svc.persist_path == path
    assert os.path.isdir(path)
    assert attrs_file("run-1") == b'{"signal_mode": true}'
    assert svc.last_run_dt is None
    assert (svc.name, svc.frequency, svc.capital_base, svc.benchmark, svc.trade_api,
            svc.signal_mode) == ("run-1", "MINUTE", 100000, None, None, True)
    assert svc.time_delta == pd.Timedelta(minutes=1)
    assert svc.attrs.path == os.path.join(path, "__attrs__")
    # The directories made for the run are the user's alone.
    for made in (path, os.path.dirname(path)):
        assert stat.S_IMODE(os.stat(made).st_mode) == 0o700


def test_same_mode_keeps_last_run(user):
    svc = make()
    svc.attrs["last_run_dt"] = "2021-06-01 10:00:00"
    again = make()
    assert again.last_run_dt == pd.Timestamp("2021-06-01 10:00:00")
    assert attrs_file("run-1") == b'{"signal_mode": true, "last_run_dt": "2021-06-01 10:00:00"}'


@pytest.mark.parametrize("stored, given, refused", [
    (b'{"signal_mode": true}', False, True),
    (b'{"signal_mode": false}', True, True),
    (b'{"signal_mode": true}', 1, True),
    (b'{"signal_mode": false}', 0, True),
    (b'{"signal_mode": false}', False, False),
    (b'{}', False, True),
    (b'{}', True, False),
])
def test_signal_mode_check(user, stored, given, refused):
    os.makedirs(persist_dir("run-1"))
    with open(os.path.join(persist_dir("run-1"), "__attrs__"), "wb") as f:
        f.write(stored)
    if refused:
        with pytest.raises(AssertionError, match=MESSAGE):
            make(signal_mode=given)
        assert attrs_file("run-1") == stored
    else:
        svc = make(signal_mode=given)
        assert json.loads(attrs_file("run-1"))["signal_mode"] is given
        assert svc.signal_mode is given


def test_signal_mode_check_runs_without_assertions(run_python):
    proc = run_python("""
        import os, pandas as pd
        from corvane.mod.realtime.realtime import RealtimeService
        def make(mode):
            return RealtimeService("STOCK", "DAILY", pd.Timedelta(0), pd.Timedelta(0), "r",
                                   "", 1, None, None, mode)
        make(True)
        try:
            make(False)
        except AssertionError as e:
            print("refused", e)
        """, env={"PYTHONOPTIMIZE": "1"})
    assert proc.stdout.strip() == "refused " + MESSAGE


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../other", "a\\b", "a\0b", 5, None])
def test_run_name_must_be_one_path_component(user, name):
    with pytest.raises(ValueError, match="run name"):
        make(name=name)
    assert not os.path.exists(paths.get_user_path("persist"))


def test_bad_attribute_file(user):
    os.makedirs(persist_dir("run-1"))
    open(os.path.join(persist_dir("run-1"), "__attrs__"), "w").close()
    with pytest.raises(json.JSONDecodeError):
        make()


def test_arguments_are_checked_first(user):
    with pytest.raises(TypeError):
        RealtimeService("STOCK", "DAILY", pd.Timedelta(0), pd.Timedelta(0), "r", "", 1)
    with pytest.raises(TypeError):
        RealtimeService("STOCK", "DAILY", pd.Timedelta(0), pd.Timedelta(0), "r", "", 1, None,
                        None, True, "surplus")
    assert not os.path.exists(paths.get_user_path("persist"))


def test_persist_gives_a_new_reader_each_time(user, sample_data):
    svc = make()
    first, second = svc.persist, svc.persist
    assert isinstance(first, QyPaper) and first is not second
    assert (first.stock_market, first.frequency, first.paper_id, first.capital_base) == (
        "STOCK", "MINUTE", "run-1", 100000)
    assert first.total_asset_value == 100000


def test_persist_reads_the_run_after_a_user_switch(user, sample_data, monkeypatch):
    svc = make()
    monkeypatch.setattr(paths.User, "user_id", user + "-other")
    reader = svc.persist
    assert reader.total_asset_value == 100000
    assert reader.positions == []
    del reader


def test_persist_path_stays_with_the_constructing_user(user, monkeypatch):
    svc = make()
    path = svc.persist_path
    monkeypatch.setattr(paths.User, "user_id", user + "-other")
    assert svc.persist_path == path
    assert svc.attrs.path == os.path.join(path, "__attrs__")


def test_stored_last_run_that_is_not_a_time(user):
    svc = make()
    svc.attrs["last_run_dt"] = "not a time"
    with pytest.raises(ValueError):
        svc.last_run_dt


# ---- one engine run ----------------------------------------------------------------------

class Recording(RealtimeService):
    """Records what `gen_mod_config` is given."""

    def gen_mod_config(self, base_config, stock_market, capital_base, **kwargs):
        self.generated = (json.loads(json.dumps(base_config, default=repr)), stock_market,
                          capital_base, kwargs)
        return super().gen_mod_config(base_config, stock_market, capital_base, **kwargs)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.INFO, logger="zmquant.basic_system_log")

    def take():
        return [(r.levelname, r.getMessage(), r.extra) for r in caplog.records
                if r.name == "zmquant.basic_system_log"]

    return take


def test_tasks_record_the_bar_before_it_runs(user):
    svc = make(benchmark="000300.XSHG")
    dt = pd.Timestamp("2021-06-01 10:00:00")
    task = svc.get_task_async(dt)
    assert task == {"_id": "run-1", "user_id": user, "benchmark": "000300.XSHG", "non_init": True}
    assert list(task) == ["_id", "user_id", "benchmark", "non_init"]
    assert svc.attrs["last_run_dt"] == "2021-06-01 10:00:00"
    assert svc.last_run_dt == dt
    assert svc.get_task_async(dt + pd.Timedelta(minutes=1))["non_init"] is False


def test_run_one_configuration(user, engine, records):
    api = object()
    svc = Recording(stock_market="STOCK", frequency="MINUTE", start_time=pd.Timedelta(0),
                    end_time=pd.Timedelta(0), name="run-1", source_code="SRC",
                    capital_base=5000, benchmark="000300.XSHG", trade_api=api,
                    signal_mode=False)
    dt = pd.Timestamp("2021-06-01 10:00:00")
    task = svc.get_task_async(dt)
    assert svc.run_one(dt, task) is None
    assert task == {"benchmark": "000300.XSHG", "non_init": True}
    config, market, capital, kwargs = svc.generated
    assert (market, capital, kwargs) == ("stock", 5000, {"source_code": "SRC"})
    assert config == {
        "base": {"frequency": "1m", "start_date": repr(dt), "end_date": repr(dt),
                 "benchmark": "000300.XSHG", "current_dt": repr(dt), "resume_mode": True,
                 "persist": True, "persist_mode": "on_normal_exit"},
        "extra": {"force_run_init_when_pt_resume": True},
        "mod": {"zelmo": {"enable_stream_output": False},
                "realtime": {"enabled": True, "priority": 110, "persist_path": svc.persist_path,
                             "trade_api": repr(api), "signal_mode": False}}}
    (run,) = engine.runs
    assert run.source_code == "SRC"
    assert run.cfg.base.current_dt == dt
    assert run.cfg.mod.realtime.trade_api is api
    assert run.cfg.base.accounts == {"stock": 5000}
    assert run.cfg.mod.stock_paper.enabled is True
    lines = records()
    assert [line[:2] for line in lines] == [
        ("INFO", "start run realtime(run-1, 2021-06-01 10:00:00, %s)" % user),
        ("INFO", "end run realtime(run-1, 2021-06-01 10:00:00, %s)" % user),
        ("INFO", "realtime_run_time_delta")]
    extra = lines[2][2]
    assert list(extra) == ["run_delta", "run_target_dt", "run_end_dt", "backtest_id", "usetime",
                           "user_id", "market", "frequency", "status"]
    end = pd.Timestamp(extra["run_end_dt"])
    assert extra["run_delta"] == pytest.approx((end - dt).total_seconds())
    assert isinstance(extra["usetime"], float) and 0 <= extra["usetime"] < 60
    assert {k: extra[k] for k in ("run_target_dt", "backtest_id", "user_id", "market",
                                  "frequency", "status")} == {
        "run_target_dt": "2021-06-01 10:00:00", "backtest_id": "run-1", "user_id": user,
        "market": "STOCK", "frequency": "MINUTE", "status": "success"}


def test_run_one_passes_unknown_frequency_and_no_benchmark(user, engine):
    svc = Recording(stock_market="STOCK", frequency="WEEKLY", start_time=pd.Timedelta(0),
                    end_time=pd.Timedelta(0), name="run-1", source_code="", capital_base=1,
                    benchmark=None)
    dt = pd.Timestamp("2021-06-01 10:00:00")
    task = svc.get_task_async(dt)
    del task["benchmark"]
    with pytest.raises(ValueError, match="frequency"):
        svc.run_one(dt, task)
    assert svc.generated[0]["base"]["frequency"] is None
    assert svc.generated[0]["base"]["benchmark"] is None


def test_failed_run_is_logged_and_raised(user, engine, records):
    svc = make()
    dt = pd.Timestamp("2021-06-01 10:00:00")
    error = RuntimeError("engine broke")
    engine.failures[dt] = error
    with pytest.raises(RuntimeError) as raised:
        svc.run_one(dt, svc.get_task_async(dt))
    assert raised.value is error
    lines = records()
    assert [line[:2] for line in lines[:2]] == [
        ("INFO", "start run realtime(run-1, 2021-06-01 10:00:00, %s)" % user),
        ("INFO", "fail run realtime(run-1, 2021-06-01 10:00:00, %s)" % user)]
    assert lines[2][0] == "WARNING"
    assert lines[2][1].startswith("Traceback") and "RuntimeError: engine broke" in lines[2][1]
    assert lines[3][1] == "realtime_run_time_delta" and lines[3][2]["status"] == "fail"
    assert len(lines) == 4
    # The failed bar counts as run.
    assert svc.last_run_dt == dt


def test_task_without_non_init_fails_the_run(user, engine, records):
    svc = make()
    dt = pd.Timestamp("2021-06-01 10:00:00")
    task = svc.get_task_async(dt)
    del task["non_init"]
    with pytest.raises(KeyError):
        svc.run_one(dt, task)
    lines = records()
    assert [line[1][:17] for line in lines[:2]] == ["start run realtim", "fail run realtime"]
    assert lines[2][0] == "WARNING" and "KeyError: 'non_init'" in lines[2][1]
    assert lines[3][1] == "realtime_run_time_delta"
    assert lines[3][2]["status"] == "fail"
    assert engine.runs == []


def test_a_task_is_used_once(user, engine, records):
    svc = make()
    dt = pd.Timestamp("2021-06-01 10:00:00")
    task = svc.get_task_async(dt)
    svc.run_one(dt, task)
    before = len(records())
    with pytest.raises(KeyError, match="_id"):
        svc.run_one(dt, task)
    assert len(records()) == before


def test_broker_api_never_reaches_the_log(user, engine, records):
    class Api(object):
        def __repr__(self):
            return "Api(password='hunter2')"

    svc = make(trade_api=Api())
    dt = pd.Timestamp("2021-06-01 10:00:00")
    engine.failures[dt] = RuntimeError("down")
    with pytest.raises(RuntimeError):
        svc.run_one(dt, svc.get_task_async(dt))
    assert "hunter2" not in repr(records())
    assert "hunter2" not in attrs_file("run-1").decode()


# ---- the trade log -----------------------------------------------------------------------

def write_log(svc, lines):
    with open(os.path.join(svc.persist_path, "trade_logs"), "w") as f:
        f.write("".join(line + "\n" for line in lines))


def row(dt, code="000001.XSHE", n=0):
    return json.dumps({"dt": dt, "asset_code": code, "symbol_ty": "CUSTOM", "n": n})


def test_trade_log_sorted_and_bounded(user):
    svc = make()
    write_log(svc, [row("2021-06-02 10:00:00", n=1), row("2021-06-01 09:31:00", n=2),
                    row("2021-06-02 10:00:00", n=3), row("2021-06-01 00:00:00", n=4),
                    row("2021-06-03 15:00:00", n=5)])
    every = svc.get_tradelogs()
    assert [r["n"] for r in every] == [4, 2, 1, 3, 5]
    assert every[0] == {"dt": pd.Timestamp("2021-06-01"), "asset_code": "000001.XSHE",
                        "symbol_ty": "CUSTOM", "n": 4}
    assert [r["n"] for r in svc.get_tradelogs("2021-06-02", "2021-06-03 15:00:00")] == [1, 3, 5]
    assert [r["n"] for r in svc.get_tradelogs("2021-06-01")] == [4, 2, 1, 3, 5]
    assert [r["n"] for r in svc.get_tradelogs(None, pd.Timestamp("2021-06-01 09:31"))] == [4, 2]
    assert [r["n"] for r in svc.get_tradelogs("", "")] == [4, 2, 1, 3, 5]
    assert [r["n"] for r in svc.get_tradelogs(end_time="2021-06-01 09:30:59")] == [4]


def test_empty_trade_log(user):
    svc = make()
    write_log(svc, [])
    assert svc.get_tradelogs() == []


@pytest.mark.parametrize("lines, error", [
    ([row("2021-06-01 10:00:00"), ""], json.JSONDecodeError),
    (["", row("2021-06-01 10:00:00")], json.JSONDecodeError),
    (['{"asset_code": "x"}'], KeyError),
    ([json.dumps({"dt": "when"})], ValueError),
])
def test_bad_trade_log_lines(user, lines, error):
    svc = make()
    write_log(svc, lines)
    with pytest.raises(error):
        svc.get_tradelogs()


def test_trade_log_errors(user):
    svc = make()
    with pytest.raises(FileNotFoundError):
        svc.get_tradelogs()
    write_log(svc, [row("2021-06-01 10:00:00")])
    with pytest.raises(ValueError):
        svc.get_tradelogs("not a time")
    with pytest.raises(TypeError):
        svc.get_tradelogs(pd.Timestamp("2021-06-01", tz="Asia/Shanghai"))


def test_profit_statistics_read_the_trade_log(user):
    svc = make(capital_base=1000)
    write_log(svc, [
        json.dumps({"dt": "2021-06-01 10:00:00", "symbol_ty": "CUSTOM", "asset_code": "A",
                    "operation_type": "BUY", "trade_amount": 100, "trade_price": 10.0,
                    "trade_value": 1000.0, "commissions": 5, "cost": None}),
        json.dumps({"dt": "2021-06-01 11:00:00", "symbol_ty": "CUSTOM", "asset_code": "A",
                    "operation_type": "SALE", "trade_amount": -100, "trade_price": 11.0,
                    "trade_value": -1100.0, "commissions": 5, "cost": 1.1})])
    report = svc.calcu_symbol_profit()
    assert report.capital_asset == 1000
    assert report.df()["总盈亏"].tolist() == [0, pytest.approx(88.9)]


# ---- files of the run that are not what they seem ------------------------------------------

def plant(path, kind, tmp_path):
    """Puts a FIFO, or a link to a file outside or inside the run's directory, at `path`."""
    content = '{"signal_mode": true}' if path.endswith("__attrs__") else json.dumps(
        {"dt": "2021-06-01 10:00:00"}) + "\n"
    if os.path.lexists(path):
        os.unlink(path)
    if kind == "fifo":
        os.mkfifo(path)
        return
    target = str(tmp_path / "outside") if kind == "link out" else path + ".kept"
    with open(target, "w") as f:
        f.write(content)
    os.symlink(target if kind == "link out" else os.path.basename(target), path)


KINDS = ["fifo", "link out", "link within"]


@pytest.mark.parametrize("kind", KINDS)
def test_attribute_file_that_is_no_regular_file_is_refused(user, tmp_path, kind):
    make()
    plant(os.path.join(persist_dir("run-1"), "__attrs__"), kind, tmp_path)
    with pytest.raises(OSError, match="not a regular file"):
        call_within(make)


@pytest.mark.parametrize("kind", KINDS)
def test_trade_log_that_is_no_regular_file_is_refused(user, tmp_path, kind):
    svc = make()
    plant(os.path.join(svc.persist_path, "trade_logs"), kind, tmp_path)
    with pytest.raises(OSError, match="not a regular file"):
        call_within(svc.get_tradelogs)
