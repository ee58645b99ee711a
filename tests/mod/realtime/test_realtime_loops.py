"""The bar loops, start-up with its catch-up, the entry and the user switch, on a fake wall
clock (2021-06-04 is a Friday; the calendar trades on weekdays)."""
import logging
import os
import sys
import uuid

import pandas as pd
import pytest

from corvane.mod.realtime import realtime
from corvane.mod.realtime.realtime import RealtimeService, RunTime, realtime_trade, runtime_conf
from corvane.mod.zelmo.utils import paths
from zmquant.config import RunConfig

T = pd.Timestamp

pytestmark = pytest.mark.usefixtures("weekday_calendar")


def make(start="09:30:00", end="09:35:00", frequency="MINUTE", stock_market="STOCK", name="loop"):
    return RealtimeService(stock_market, frequency, pd.Timedelta(start), pd.Timedelta(end), name,
                           "", 100000, None)


@pytest.fixture
def live(user, clock, engine):
    """`live(now, **service)`: the clock stopped at `now`, a service, and the recording engine
    advancing that clock."""

    def start(now, **kwargs):
        c = clock(now)
        engine.clock = c
        return c, make(**kwargs)

    return start


def minutes(first, last):
    return list(pd.date_range(first, last, freq="min"))


# ---- the loops ---------------------------------------------------------------------------

def test_waits_for_the_window_and_runs_every_bar_on_time(live, engine, caplog):
    caplog.set_level(logging.INFO, logger="zmquant.basic_system_log")
    c, svc = live("2021-06-04 09:29:58.5")
    assert svc.run("now") is False
    assert engine.dts == minutes("2021-06-04 09:30", "2021-06-04 09:35")
    # The window is polled once a second, then every bar starts on its minute.
    assert [r.at for r in engine.runs] == [T("2021-06-04 09:30:00.5")] + engine.dts[1:]
    assert c.now() == T("2021-06-04 09:36")
    assert c.sleeps[:2] == [1, 1]
    assert caplog.records[0].getMessage() == "start listen realtime service."
    assert svc.last_run_dt == T("2021-06-04 09:35")


def test_resume_inside_the_window(live, engine):
    c, svc = live("2021-06-04 09:32:37")
    svc.run("now")
    assert engine.dts == minutes("2021-06-04 09:32", "2021-06-04 09:35")
    assert [r.at for r in engine.runs] == [T("2021-06-04 09:32:37")] + engine.dts[1:]


def test_resume_at_a_timestamp_inside_the_window(live, engine):
    c, svc = live("2021-06-04 09:32:37")
    svc.run(T("2021-06-04 09:31:10"))
    # The past bars run back to back, then on time.
    assert engine.dts == minutes("2021-06-04 09:31", "2021-06-04 09:35")
    assert [r.at for r in engine.runs][:2] == [T("2021-06-04 09:32:37")] * 2


@pytest.mark.parametrize("now, resume", [
    ("2021-06-04 10:00:00", "now"),
    ("2021-06-05 10:00:00", "now"),  # a Saturday
    ("2021-06-04 10:00:00", "2021-06-07 09:00:00"),  # a later day
])
def test_nothing_to_run(live, engine, now, resume):
    c, svc = live(now)
    assert svc.run(resume) is False
    assert engine.runs == [] and c.sleeps == []


def test_resume_on_an_earlier_day_catches_up(live, engine):
    c, svc = live("2021-06-07 09:31:30")  # Monday
    svc.run(T("2021-06-04 09:33:00"))
    assert engine.dts == (minutes("2021-06-04 09:33", "2021-06-04 09:35")
                          + minutes("2021-06-07 09:30", "2021-06-07 09:35"))
    assert [r.at for r in engine.runs][:5] == [T("2021-06-07 09:31:30")] * 5
    assert [r.at for r in engine.runs][5:] == minutes("2021-06-07 09:32", "2021-06-07 09:35")


def test_a_slow_run_is_caught_up(live, engine):
    c, svc = live("2021-06-04 09:29:00", end="09:40:00")
    engine.durations[T("2021-06-04 09:31")] = 180
    svc.run("now")
    assert engine.dts == minutes("2021-06-04 09:30", "2021-06-04 09:40")
    assert [r.at for r in engine.runs][2:6] == [T("2021-06-04 09:34")] * 3 + [T("2021-06-04 09:35")]


def test_a_failed_bar_ends_the_loop(live, engine):
    c, svc = live("2021-06-04 09:29:00")
    error = RuntimeError("bar failed")
    engine.failures[T("2021-06-04 09:32")] = error
    with pytest.raises(RuntimeError) as raised:
        svc.run("now")
    assert raised.value is error
    assert engine.dts == minutes("2021-06-04 09:30", "2021-06-04 09:32")
    assert svc.last_run_dt == T("2021-06-04 09:32")


def test_target_loop_runs_only_its_times(live, engine):
    c, svc = live("2021-06-04 03:59:30", start="04:00:00", end="15:30:00", frequency="DAILY")
    targets = [pd.Timedelta(t) for t in runtime_conf["STOCK"]["DAILY"][2]]
    # Times outside the window or off the minute never run.
    extra = [pd.Timedelta("03:00:00"), pd.Timedelta("10:00:30"), pd.Timedelta("16:00:00")]
    assert svc.run_target(targets + extra, "now") is False
    expected = [T("2021-06-04") + t for t in targets]
    assert engine.dts == expected
    assert [r.at for r in engine.runs] == expected
    assert c.now() == T("2021-06-04 15:31")
    # Inside the window it wakes once a minute.
    assert sum(1 for s in c.sleeps if s == 60) >= 690


def test_target_loop_without_targets_walks_the_window(live, engine):
    c, svc = live("2021-06-04 09:29:00")
    assert svc.run_target([], "now") is False
    assert engine.runs == [] and c.now() == T("2021-06-04 09:36")


def test_daily_steps_run_until_a_day_off(live, engine):
    c, svc = live("2021-06-03 09:00:00", start="09:30:00", end="09:35:00", frequency="DAILY")
    assert svc.run("now") is False
    assert engine.dts == [T("2021-06-03 09:30"), T("2021-06-04 09:30")]
    assert engine.runs[1].at == T("2021-06-04 09:30")


def test_bad_resume_point_raises_after_the_start_line(live, caplog):
    caplog.set_level(logging.INFO, logger="zmquant.basic_system_log")
    c, svc = live("2021-06-04 09:00:00")
    with pytest.raises(ValueError):
        svc.run("never")
    assert [r.getMessage() for r in caplog.records] == ["start listen realtime service."]


# ---- start-up ----------------------------------------------------------------------------

class Loops(RealtimeService):
    """Records which loop start-up enters and with what; its runs get the bar configuration
    as it is built, whatever the market."""

    def gen_mod_config(self, base_config, stock_market, capital_base, **kwargs):
        return RunConfig(base_config)

    def run(self, recover_dt):
        self.entered = ("run", recover_dt)
        return "ignored"

    def run_target(self, target_time, recover_dt):
        self.entered = ("run_target", target_time, recover_dt)
        return "ignored"


def loops(stock_market="STOCK", frequency="DAILY"):
    return Loops(stock_market, frequency, pd.Timedelta("04:00:00"), pd.Timedelta("15:30:00"),
                 "start", "", 100000, None)


def test_start_enters_the_loop_for_its_targets(user, clock):
    clock("2021-06-04 08:00:00")
    targets = [pd.Timedelta("09:31:00")]
    svc = loops()
    assert svc.start(targets) is svc
    assert svc.entered == ("run_target", targets, "now")
    assert svc.entered[1] is targets
    svc = loops(frequency="MINUTE")
    assert svc.start([]) is svc and svc.entered == ("run", "now")
    with pytest.raises(TypeError):
        svc.start()


@pytest.mark.parametrize("stored, recover_dt, resume", [
    (None, True, "now"),
    ("2021-06-01 10:00:00", True, T("2021-06-01 10:01:00")),
    ("2021-06-01 10:00:00", False, "now"),
    (None, 1, T(1)),
    (None, "2021-06-01 09:35:00", T("2021-06-01 09:35:00")),
    (None, T("2021-06-01 09:35:00"), T("2021-06-01 09:35:00")),
])
def test_resume_points(user, clock, engine, stored, recover_dt, resume):
    clock("2021-06-04 08:00:00")
    svc = loops(frequency="MINUTE")
    if stored:
        svc.attrs["last_run_dt"] = stored
    svc.start([], recover_dt)
    assert svc.entered == ("run", resume)
    assert type(svc.entered[1]) is type(resume)
    assert engine.runs == []


@pytest.mark.parametrize("market, frequency, now, stored, caught_up", [
    ("STOCK", "DAILY", "09:05:00", None, ["04:00", "09:00", "09:01"]),
    ("STOCK", "DAILY", "11:00:00", None, ["04:00", "09:00", "09:01", "09:26"]),
    ("STOCK", "MINUTE", "11:00:00", "2021-06-03 15:30:00", ["04:00", "09:00", "09:01", "09:26"]),
    ("STOCK", "DAILY", "11:00:00", "2021-06-04 00:00:00", []),
    ("FUTURES", "DAILY", "10:00:00", None, ["04:00", "08:30", "09:00", "09:01", "09:26"]),
    ("STKFUS", "MINUTE", "08:45:00", None, ["04:00", "08:30"]),
    ("FUND", "DAILY", "10:00:00", None, ["09:00"]),
])
def test_today_catches_up_early_targets(user, clock, engine, market, frequency, now, stored,
                                        caught_up):
    clock("2021-06-04 " + now)
    svc = loops(market, frequency)
    if stored:
        svc.attrs["last_run_dt"] = stored
    svc.start([pd.Timedelta("15:15:00")] if frequency == "DAILY" else [], "today")
    assert engine.dts == [T("2021-06-04 " + t) for t in caught_up]
    assert [r.cfg.extra.force_run_init_when_pt_resume for r in engine.runs] == [
        stored is None and i == 0 for i in range(len(caught_up))]
    assert svc.entered[-1] == "now"
    assert svc.entered[0] == ("run_target" if frequency == "DAILY" else "run")
    if caught_up:
        assert svc.last_run_dt == T("2021-06-04 " + caught_up[-1])


def test_today_stops_at_a_failed_catch_up(user, clock, engine):
    clock("2021-06-04 09:05:00")
    svc = loops()
    engine.failures[T("2021-06-04 09:00")] = RuntimeError("no")
    with pytest.raises(RuntimeError):
        svc.start([pd.Timedelta("15:15:00")], "today")
    assert engine.dts == [T("2021-06-04 04:00"), T("2021-06-04 09:00")]
    assert not hasattr(svc, "entered")
    assert svc.last_run_dt == T("2021-06-04 09:00")


def test_today_needs_a_daily_session(user, clock, engine):
    clock("2021-06-04 09:05:00")
    svc = loops("METAL")
    with pytest.raises(KeyError):
        svc.start([], "today")
    assert engine.runs == []


# ---- the entry ---------------------------------------------------------------------------

def test_session_table():
    stock = ["04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00",
             "15:30:00"]
    futures = ["04:00:00", "08:30:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00",
               "15:15:00", "15:30:00", "20:30:00", "21:01:00"]
    assert runtime_conf == {
        "STOCK": {"DAILY": ["04:00:00", "15:30:00", stock], "MINUTE": ["04:00:00", "15:30:00", []]},
        "FUTURES": {"DAILY": ["04:00:00", "21:01:00", futures],
                    "MINUTE": ["04:00:00", "21:01:00", []]},
        "STKFUS": {"DAILY": ["04:00:00", "21:01:00", futures],
                   "MINUTE": ["04:00:00", "21:01:00", []]},
        "FUND": {"DAILY": ["09:00:00", "15:30:00", ["09:00:00", "09:31:00", "15:15:00",
                                                    "15:30:00"]]}}


@pytest.fixture
def started(monkeypatch):
    """The entry builds this recording service: what `start` was given."""
    calls = []

    class Service(RealtimeService):
        def start(self, target_time, recover_dt=False):
            calls.append((self, target_time, recover_dt))
            return self

    monkeypatch.setattr(realtime, "RealtimeService", Service)
    return calls


REQUIRED = dict(name="entry", source_code="", capital_base=100000, benchmark=None)


@pytest.mark.parametrize("market, frequency, start, end, count", [
    ("STOCK", "DAILY", "04:00:00", "15:30:00", 8),
    ("STOCK", "MINUTE", "04:00:00", "15:30:00", 0),
    ("FUTURES", "DAILY", "04:00:00", "21:01:00", 11),
    ("FUND", "DAILY", "09:00:00", "15:30:00", 4),
])
def test_entry_starts_the_market_session(user, started, market, frequency, start, end, count):
    svc = realtime_trade(market, frequency, recover_dt="today", **REQUIRED)
    ((made, targets, recover_dt),) = started
    assert made is svc
    assert (svc.stock_market, svc.frequency, svc.start_time, svc.end_time) == (
        market, frequency, pd.Timedelta(start), pd.Timedelta(end))
    assert targets == [pd.Timedelta(t) for t in runtime_conf[market][frequency][2]]
    assert len(targets) == count and recover_dt == "today"


def test_entry_defaults_and_dry_run(user, started):
    svc = realtime_trade(dry_run=True, trade_api=None, signal_mode=False, **REQUIRED)
    assert started == []
    assert (svc.stock_market, svc.frequency, svc.signal_mode) == ("STOCK", "DAILY", False)
    assert svc.last_run_dt is None
    with open(os.path.join(svc.persist_path, "__attrs__")) as f:
        assert f.read() == '{"signal_mode": false}'
    realtime_trade(**REQUIRED, signal_mode=False)
    assert started[0][2] is False and len(started[0][1]) == 8


@pytest.mark.parametrize("market, frequency", [("FUND", "MINUTE"), ("STOCK", "TICK"),
                                               ("stock", "DAILY")])
def test_entry_unknown_session(user, started, market, frequency):
    with pytest.raises(KeyError):
        realtime_trade(market, frequency, **REQUIRED)
    assert not os.path.exists(paths.get_user_path("persist"))


def test_entry_keywords(user, started):
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'start_time'"):
        realtime_trade(start_time=pd.Timedelta(0), **REQUIRED)
    with pytest.raises(TypeError):
        realtime_trade(colour="red", **REQUIRED)
    with pytest.raises(TypeError):
        realtime_trade(name="x")
    assert started == []


def test_entry_with_a_bad_session_entry(user, started, monkeypatch):
    monkeypatch.setitem(runtime_conf, "BAD", {"DAILY": ["04:00:00", "15:00:00"],
                                              "MINUTE": ["04:00:00", "soon", []]})
    with pytest.raises(ValueError, match="not enough values to unpack"):
        realtime_trade("BAD", "DAILY", **REQUIRED)
    with pytest.raises(ValueError):
        realtime_trade("BAD", "MINUTE", **REQUIRED)


def test_runtime_switches_user_and_directory(monkeypatch, tmp_path):
    monkeypatch.setattr(paths.User, "user_id", paths.User.user_id)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.setattr(paths, "WORK_DIR", str(work))
    monkeypatch.chdir(tmp_path)
    search_path = [p for p in sys.path if p != ""]
    monkeypatch.setattr(sys, "path", list(search_path))
    runtime = RunTime("alice")
    assert paths.get_user_id() == "alice"
    with runtime as bound:
        assert bound is None
        assert os.getcwd() == os.path.realpath(paths.get_user_path())
        assert paths.get_user_path().endswith(os.path.join("users", "alice"))
    assert os.getcwd() == str(work)
    with pytest.raises(RuntimeError):
        with RunTime("bob"):
            raise RuntimeError("inside")
    assert os.getcwd() == str(work)
    assert paths.get_user_id() == "bob"
    # One empty entry in front, which stays after the blocks.
    assert sys.path == [""] + search_path


def test_a_strategy_imports_helper_modules_of_its_users_directory(monkeypatch, tmp_path):
    import importlib

    monkeypatch.setattr(paths.User, "user_id", paths.User.user_id)
    monkeypatch.setattr(paths, "WORK_DIR", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != ""])
    name = "helper_" + uuid.uuid4().hex[:8]
    with RunTime("dave"):
        with open(os.path.join(paths.get_user_path(), name + ".py"), "w") as f:
            f.write("ANSWER = 42\n")
        try:
            assert importlib.import_module(name).ANSWER == 42
        finally:
            sys.modules.pop(name, None)
    assert sys.path.index("") == 0


@pytest.mark.parametrize("user_id", ["", "..", "a/b", "../../etc"])
def test_runtime_refuses_user_ids_that_are_paths(monkeypatch, user_id):
    monkeypatch.setattr(paths.User, "user_id", "before")
    with pytest.raises(ValueError, match="user id"):
        RunTime(user_id)
    assert paths.get_user_id() == "before"


def test_runtime_accepts_numeric_ids(monkeypatch):
    monkeypatch.setattr(paths.User, "user_id", "before")
    RunTime(42)
    assert paths.User.user_id == 42 and paths.get_user_id() == "42"


@pytest.mark.parametrize("user_id", ["", ".", "..", "a/b", "../../escaped", "a\\b", "a\0b"])
def test_making_a_user_current_refuses_ids_that_are_paths(monkeypatch, user_id):
    monkeypatch.setattr(paths.User, "user_id", "before")
    with pytest.raises(ValueError, match="user id"):
        paths.User.user_id = user_id
    assert paths.get_user_id() == "before"


def test_a_service_refuses_a_current_user_id_that_is_a_path(user, monkeypatch):
    # Made current behind the platform's back: the run's directory is still never built.
    escaped = "../../escaped-" + user
    type.__setattr__(paths.User, "user_id", escaped)
    try:
        with pytest.raises(ValueError, match="user id"):
            realtime_trade(dry_run=True, **REQUIRED)
    finally:
        type.__setattr__(paths.User, "user_id", user)
    assert not os.path.exists(os.path.join(paths.get_user_path(), "..", escaped))
