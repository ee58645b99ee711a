import datetime as dt
from types import SimpleNamespace

import pytest

from corvane.mod.zelmo import stream_output
from corvane.mod.zelmo.stream_output import StreamOutput
from corvane.mod.zelmo.utils import paths, recorder
from zmquant.events import EVENT, Event, EventBus
from zmquant.utils import logger


class Channel:
    """A log channel keeping (message, keywords) of each call."""

    def __init__(self):
        self.calls = []

    def info(self, message, **kwargs):
        self.calls.append((message, kwargs))

    def warn(self, message, **kwargs):
        self.calls.append(("warn", message))

    def error(self, message, **kwargs):
        self.calls.append(("error", message))


class Position:
    def __init__(self, rows):
        self.rows = rows

    def output_json(self):
        return [dict(r) for r in self.rows]


def portfolio(accounts):
    return SimpleNamespace(accounts=accounts, portfolio_value=1050.0, cash=950.0, pnl=50.0)


def account(**positions):
    return SimpleNamespace(positions=positions)


ROW_A = {"asset_code": "A", "pos_amount": 100}
ROW_B = {"asset_code": "B", "pos_amount": 5}


class Trade:
    def __init__(self, n):
        self.n = n

    def output_json(self):
        return {"order_id": self.n}


@pytest.fixture
def channels(monkeypatch):
    in_log, log = Channel(), Channel()
    monkeypatch.setattr(stream_output, "in_log", in_log)
    monkeypatch.setattr(stream_output, "log", log)
    return SimpleNamespace(in_log=in_log, log=log)


@pytest.fixture
def loggers():
    """The engine's user loggers as they were before the test."""
    saved = [(obj, dict(vars(obj))) for obj in (logger.user_log, logger.user_system_log)]
    yield
    for obj, state in saved:
        vars(obj).clear()
        vars(obj).update(state)


def make_env(calendar_days=250, accounts=None):
    base = SimpleNamespace(start_date=dt.date(2021, 1, 6),
                           trading_calendar=list(range(calendar_days)))
    data_proxy = SimpleNamespace(
        get_previous_trading_date=lambda d: dt.datetime(2021, 1, 5))
    return SimpleNamespace(
        event_bus=EventBus(), config=SimpleNamespace(base=base), data_proxy=data_proxy,
        portfolio=portfolio(accounts if accounts is not None else
                            {"STOCK": account(A=Position([ROW_A]), Z=Position([])),
                             "FUTURE": account(B=Position([ROW_B]))}),
        record_dict={})


def publish(env, event_type, **fields):
    env.event_bus.publish_event(Event(event_type, **fields))


@pytest.fixture
def publisher(channels, loggers):
    def make(env=None, daily_last_event=EVENT.POST_SETTLEMENT, **kwargs):
        env = env or make_env()
        out = StreamOutput(env, daily_last_event, **kwargs)
        out.register_event()
        return env, out
    return make


def test_register_event_redirects_the_user_loggers(channels, loggers):
    env = make_env()
    bus_calls = []
    env.event_bus = SimpleNamespace(add_listener=lambda e, h: bus_calls.append((e, h.__name__)))
    StreamOutput(env, EVENT.BEFORE_TRADING).register_event()
    for obj in (logger.user_log, logger.user_system_log):
        for level in ("info", "warn", "error"):
            assert getattr(obj, level) == getattr(channels.log, level)
    logger.user_log.warn("careful")
    logger.user_system_log.info("engine line")
    assert channels.log.calls == [("warn", "careful"), ("engine line", {})]
    assert bus_calls == [
        (EVENT.POST_USER_INIT, "process_init"),
        (EVENT.POST_SYSTEM_INIT, "system_init"),
        (EVENT.PRE_BEFORE_TRADING, "trade_init"),
        (EVENT.TRADE, "trade_add"),
        (EVENT.POST_SETTLEMENT, "backtest_trade_data"),
        (EVENT.BEFORE_TRADING, "output_record"),
        (EVENT.ON_LINE_PROFILER_RESULT, "output_profile"),
    ]


def test_constructor_defaults_and_arguments():
    out = StreamOutput("env", EVENT.POST_SETTLEMENT)
    assert (out._env, out._daily_last_event, out._collect_trade, out._style) == (
        "env", EVENT.POST_SETTLEMENT, True, "NORMAL")
    assert (out._trading_length, out._process, out.trade_log) == (0, 0, [])
    out = StreamOutput(env="e", daily_last_event="d", collect_trade=False, style="X")
    assert (out._collect_trade, out._style) == (False, "X")
    with pytest.raises(TypeError):
        StreamOutput("env")
    with pytest.raises(TypeError):
        StreamOutput(1, 2, 3, 4, 5)


BACKTEST_KEYS = ["tradelogs", "positions", "progress", "portfolio_value", "ending_cash", "pnl"]


def test_progress_messages(publisher, channels):
    env, out = publisher()
    publish(env, EVENT.POST_USER_INIT)
    [(first, kwargs)] = channels.in_log.calls
    # The calendar is not known yet: progress is the integer 0.
    assert first["progress"] == 0 and type(first["progress"]) is int
    assert kwargs == {"datetime": dt.datetime(2021, 1, 5, 15, 30)}
    publish(env, EVENT.POST_SYSTEM_INIT)
    progress = []
    for day in range(251):
        del channels.in_log.calls[:]
        publish(env, EVENT.POST_SETTLEMENT)
        (summary, k1), (data, k2) = channels.in_log.calls
        assert (k1, k2) == ({}, {})
        assert list(summary) == ["progress", "portfolio_value", "ending_cash", "pnl"]
        assert list(data) == BACKTEST_KEYS
        assert summary == {k: data[k] for k in summary}
        progress.append(data["progress"])
    assert progress[124] == 0.5 and progress[249] == 1.0 and progress[250] == 1.004
    assert data["tradelogs"] is out.trade_log
    assert data["positions"] == {"A": [ROW_A], "Z": [], "B": [ROW_B]}
    assert (data["portfolio_value"], data["ending_cash"], data["pnl"]) == (1050.0, 950.0, 50.0)


def test_progress_with_an_empty_calendar_stays_integer_zero(publisher, channels):
    env, out = publisher(env=make_env(calendar_days=0))
    publish(env, EVENT.POST_SYSTEM_INIT)
    publish(env, EVENT.POST_SETTLEMENT)
    assert [m["progress"] for m, _ in channels.in_log.calls] == [0, 0]
    assert all(type(m["progress"]) is int for m, _ in channels.in_log.calls)


def test_first_message_after_the_calendar_is_known(publisher, channels):
    env, out = publisher()
    publish(env, EVENT.POST_SYSTEM_INIT)
    publish(env, EVENT.POST_USER_INIT)
    [(message, _)] = channels.in_log.calls
    assert message["progress"] == 0.0 and type(message["progress"]) is float


def test_trades_collected_for_the_day(publisher, channels):
    env, out = publisher()
    log = out.trade_log
    for n in (1, 2, 3):
        publish(env, EVENT.TRADE, trade=Trade(n))
    publish(env, EVENT.TRADE, trade=None)
    publish(env, EVENT.POST_SETTLEMENT)
    assert channels.in_log.calls[-1][0]["tradelogs"] == [{"order_id": 1}, {"order_id": 2},
                                                          {"order_id": 3}]
    # A fill after the settlement is emptied away at the next day's start.
    publish(env, EVENT.TRADE, trade=Trade(4))
    publish(env, EVENT.PRE_BEFORE_TRADING)
    assert out.trade_log is log and log == []
    publish(env, EVENT.TRADE, trade=Trade(5))
    publish(env, EVENT.POST_SETTLEMENT)
    assert channels.in_log.calls[-1][0]["tradelogs"] == [{"order_id": 5}]
    assert not any(kw.get("type") == "TRADE" for _, kw in channels.in_log.calls)


def test_trades_sent_at_once(publisher, channels):
    env, out = publisher(collect_trade=False)
    publish(env, EVENT.TRADE, trade=Trade(1))
    publish(env, EVENT.TRADE, trade=None)
    assert channels.in_log.calls == [({"tradelogs": [{"order_id": 1}]}, {"type": "TRADE"})]
    publish(env, EVENT.POST_SETTLEMENT)
    assert channels.in_log.calls[-1][0]["tradelogs"] == []


@pytest.mark.parametrize("style", ["normal", "NORMAL ", "COMPACT"])
def test_other_styles_carry_values_only(publisher, channels, style):
    env, out = publisher(style=style)
    publish(env, EVENT.TRADE, trade=Trade(1))
    publish(env, EVENT.POST_SETTLEMENT)
    data = channels.in_log.calls[-1][0]
    assert data["tradelogs"] == [] and data["tradelogs"] is not out.trade_log
    assert data["positions"] == {}
    assert (data["portfolio_value"], data["ending_cash"], data["pnl"]) == (1050.0, 950.0, 50.0)
    assert out.trade_log == [{"order_id": 1}]


def test_a_key_in_two_accounts_keeps_its_first_place(publisher, channels):
    env = make_env(accounts={"STOCK": account(A=Position([ROW_A]), B=Position([])),
                             "FUTURE": account(A=Position([ROW_B]))})
    env, out = publisher(env=env)
    positions = out.get_backtest_data()["positions"]
    assert list(positions) == ["A", "B"] and positions["A"] == [ROW_B]


def test_records_are_sent_and_replaced(publisher, channels):
    env, out = publisher()
    empty = env.record_dict
    publish(env, EVENT.POST_SETTLEMENT)
    assert env.record_dict is empty and len(channels.in_log.calls) == 2
    records = {"ma": 1.5}
    env.record_dict = records
    publish(env, EVENT.POST_SETTLEMENT)
    # Summary, data, then the records, on the same settlement.
    assert [kw for _, kw in channels.in_log.calls[2:]] == [{}, {}, {"type": "RECORD"}]
    assert channels.in_log.calls[-1][0] is records and records == {"ma": 1.5}
    assert env.record_dict == {} and env.record_dict is not records


class Profiler:
    def __init__(self, text=None, error=None):
        self.text = text
        self.error = error

    def print_stats(self, stream):
        if self.error:
            raise self.error
        stream.write(self.text)


@pytest.mark.parametrize("text, sent", [("report\n\n", "report"), ("", ""),
                                        ("  a\n b \n\t\n", "  a\n b")])
def test_profiler_report(publisher, channels, text, sent):
    env, out = publisher()
    env.profile_deco = Profiler(text)
    publish(env, EVENT.ON_LINE_PROFILER_RESULT)
    assert channels.log.calls == [(sent, {})]


class RecordingTempDir:
    exits = []
    handled = False

    def __enter__(self):
        return "/scratch"

    def __exit__(self, *exc):
        RecordingTempDir.exits.append(exc)
        return RecordingTempDir.handled


@pytest.mark.parametrize("handled", [False, True])
def test_profiler_errors_reach_the_temp_dir_exit(publisher, channels, monkeypatch, handled):
    monkeypatch.setattr(paths, "TempDir", RecordingTempDir)
    monkeypatch.setattr(RecordingTempDir, "exits", [])
    monkeypatch.setattr(RecordingTempDir, "handled", handled)
    env, out = publisher()
    error = RuntimeError("profiler failed")
    env.profile_deco = Profiler(error=error)
    if handled:
        out.output_profile(None)
    else:
        with pytest.raises(RuntimeError, match="profiler failed"):
            out.output_profile(None)
    [(exc_type, exc, tb)] = RecordingTempDir.exits
    assert exc_type is RuntimeError and exc is error and tb is not None
    assert channels.log.calls == []
    # A clean report leaves the context without an error.
    env.profile_deco = Profiler("ok")
    out.output_profile(None)
    assert RecordingTempDir.exits[-1] == (None, None, None)


def test_the_temp_dir_stand_in_removes_its_directory():
    import os
    with paths.TempDir() as path:
        assert os.path.isdir(path)
    assert not os.path.exists(path)


def test_messages_reach_the_recorder(publisher, monkeypatch):
    # Through the real channels: the message object goes to the engine's normal log.
    seen = []
    monkeypatch.setattr(stream_output, "in_log", recorder.in_log)
    monkeypatch.setattr(logger.user_normal_log, "info", lambda msg, *a, **k: seen.append(msg))
    env, out = publisher()
    publish(env, EVENT.POST_SETTLEMENT)
    assert [list(m) for m in seen] == [["progress", "portfolio_value", "ending_cash", "pnl"],
                                       BACKTEST_KEYS]


def test_the_redirect_uses_the_recorders_log(loggers):
    StreamOutput(make_env(), EVENT.POST_SETTLEMENT).register_event()
    for obj in (logger.user_log, logger.user_system_log):
        for level in ("info", "warn", "error"):
            assert getattr(obj, level) == getattr(recorder.log, level)
