import datetime
import decimal
import enum
import json
import logging
import sys
import types

import pandas as pd
import pytest

import corvane.mod.zelmo.utils.recorder as recorder
from corvane.mod.zelmo.utils.recorder import BacktestLog, Log, LogEncoder, ShowLog
from zmquant.environment import Environment

NOTICE = "日志条数超过限制,以下日志省略"


class Sink(object):
    """Stands in for the engine's user logger: keeps (level, message) pairs."""

    def __init__(self):
        self.lines = []

    def info(self, *args, **kwargs):
        self.lines.append(("info",) + args + ((kwargs,) if kwargs else ()))

    def warn(self, *args, **kwargs):
        self.lines.append(("warn",) + args + ((kwargs,) if kwargs else ()))

    def error(self, *args, **kwargs):
        self.lines.append(("error",) + args + ((kwargs,) if kwargs else ()))


@pytest.fixture
def sink(monkeypatch):
    s = Sink()
    monkeypatch.setattr(recorder, "user_normal_log", s)
    return s


@pytest.fixture(autouse=True)
def no_environment(monkeypatch):
    monkeypatch.setattr(Environment, "_env", None)


@pytest.fixture(autouse=True)
def keep_channels():
    """`log` and `in_log` live for the process: give their state back after each test."""
    saved = [(ch, dict(ch.__dict__)) for ch in (recorder.log, recorder.in_log)]
    yield
    for ch, state in saved:
        ch.__dict__.clear()
        ch.__dict__.update(state)


def raised_while_handling(call):
    """Runs `call` inside an exception handler; returns what escaped (None if nothing)."""
    handled = KeyError("handled")
    try:
        try:
            raise handled
        except KeyError:
            call()
    except KeyError as escaped:
        assert escaped is handled
        return escaped
    return None


def test_module_objects():
    assert recorder.__all__ == ["in_log", "log"]
    assert [k for k in vars(recorder) if not k.startswith("__")][-7:] == [
        "LogEncoder", "logtime_support", "Log", "BacktestLog", "ShowLog", "in_log", "log",
    ]
    assert type(recorder.log) is ShowLog and type(recorder.in_log) is BacktestLog
    assert (Log.__doc__, BacktestLog.__doc__, ShowLog.__doc__) == (
        "记录数据，送入消息中间件",
        "记录内部计算用的日志信息",
        "记录外部展示用的日志信息",
    )
    assert list(Log.LIMIT_MSG.items()) == [("ALL", 0), ("INFO", 1), ("WARN", 2), ("ERROR", 3)]
    assert (Log.LOG_LIMIT_NUM, Log.topic, Log.has_error) == (10000, "Log", False)
    assert Log().__dict__ == {"key": b"", "limited": 0, "log_num": 0, "is_limit": True}
    assert not hasattr(BacktestLog, "warn")
    for name, op in [("log.info", Log().info), ("log.error", Log().error)]:
        with pytest.raises(NotImplementedError, match=name):
            op("x")


def test_imports_at_load_in_order(run_python):
    proc = run_python(
        """
        import builtins, functools, json
        import zmquant.environment, zmquant.utils.logger
        real, seen = builtins.__import__, []
        def spy(name, *args, **kwargs):
            seen.append(name)
            return real(name, *args, **kwargs)
        builtins.__import__ = spy
        import corvane.mod.zelmo.utils.recorder as recorder
        builtins.__import__ = real
        wanted = ("json", "functools", "zmquant.environment", "zmquant.utils.logger")
        print(list(dict.fromkeys(n for n in seen if n in wanted)))  # first imports
        print(recorder.wraps is functools.wraps, recorder.json is json)
        """
    )
    assert proc.stdout.splitlines() == [
        "['json', 'functools', 'zmquant.environment', 'zmquant.utils.logger']",
        "True True",
    ]


def test_writes_reach_the_engine_user_logger(caplog):
    caplog.set_level(logging.INFO, logger="zmquant.user_normal_log")
    record = {"trade": 1}
    recorder.log.info("text", 1, None)
    recorder.log.warn("careful", 2)
    recorder.log.error("failed")
    recorder.in_log.info(record, "ignored", type="TRADE")
    recorder.in_log.error("internal")
    got = [(r.levelno, r.msg) for r in caplog.records if r.name == "zmquant.user_normal_log"]
    assert got == [
        (logging.INFO, "text 1 None"),
        (logging.WARNING, "careful 2"),
        (logging.ERROR, "failed"),
        (logging.INFO, record),
        (logging.ERROR, "internal"),
    ]
    assert got[3][1] is record  # the object itself, unconverted


def test_info_without_arguments_writes_and_counts_the_empty_text(sink):
    ch = ShowLog()
    ch.info()
    assert sink.lines == [("info", "")] and ch.log_num == 1


@pytest.mark.parametrize(
    "reset", [None, b"", "", "other", "run"], ids=["created", "b''", "''", "key", "same-key"]
)
def test_info_cap_is_10000_lines_then_one_notice(sink, reset):
    ch = ShowLog()
    if reset is not None:
        ch.set_key("run")
        ch.info("before")
        ch.set_key(reset)
    for i in range(10002):
        ch.info("line", i)
    written = [m for lvl, m in sink.lines if lvl == "info"]
    if ch.key:
        assert written == [] and ch.log_num == 10001  # counted, not written
    else:
        assert written == ["line %d" % i for i in range(10000)] + [NOTICE]
        assert ch.log_num == 10001
    # Warnings and errors are never capped nor counted.
    ch.set_key(b"")
    ch.log_num = 10001
    ch.warn("w")
    ch.error("e")
    assert sink.lines[-2:] == [("warn", "w"), ("error", "e")] and ch.log_num == 10001
    # Any set_key starts the count again.
    ch.set_key(b"")
    ch.info("again")
    assert sink.lines[-1] == ("info", "again") and ch.log_num == 1


def test_cap_and_levels_are_read_through_the_instance(sink):
    ch = ShowLog()
    ch.LOG_LIMIT_NUM = 2
    ch.LIMIT_MSG = dict(Log.LIMIT_MSG, INFO=5)
    ch.set_limited("warn")  # limited 2 is not above INFO 5 here
    for i in range(4):
        ch.info(i)
    assert sink.lines == [("info", "0"), ("info", "1"), ("info", NOTICE)]


def test_cap_is_read_at_each_test(sink):
    reads = []

    class Capped(ShowLog):
        @property
        def LOG_LIMIT_NUM(self):
            reads.append(self.log_num)
            return 1

    ch = Capped()
    for i in range(3):
        ch.info(i)
    # under the cap: two tests; at the cap: two tests and the notice; beyond: one test
    assert reads == [0, 0, 1, 1, 2]
    assert sink.lines == [("info", "0"), ("info", NOTICE)] and ch.log_num == 2


def test_set_limited_warn_and_error_use_fixed_level_numbers(sink):
    ch = ShowLog()
    ch.LIMIT_MSG = {"ALL": 0, "INFO": 10, "WARN": 20, "ERROR": 30}
    ch.set_limited("warn")
    assert ch.limited == 2
    ch.warn("kept")
    ch.limited = 3
    ch.warn("dropped: above 2")
    ch.error("kept")
    ch.limited = 4
    ch.error("dropped: above 3")
    ch.set_limited("error")
    assert ch.limited == 3
    ch.set_limited("info")
    assert ch.limited == 1
    assert sink.lines == [("warn", "kept"), ("error", "kept")]


def test_set_limited(sink):
    ch = ShowLog()
    ch.info("one")
    ch.set_limited("WARN")
    ch.set_limited("all")  # never returns to level 0
    ch.info("dropped")
    ch.warn("w")
    ch.error("e")
    assert (ch.limited, ch.log_num) == (2, 1)
    ch.set_limited("error")
    ch.warn("dropped")
    ch.error("kept")
    assert [m for _, m in sink.lines] == ["one", "w", "e", "kept"]

    ch.set_limited("info", False)  # cap off, count kept
    assert (ch.limited, ch.is_limit, ch.log_num) == (1, False, 1)
    ch.info("uncounted")
    assert ch.log_num == 1
    ch.set_limited("info", True)
    ch.info("counted")
    assert ch.log_num == 2

    with pytest.raises(AttributeError):
        ch.set_limited(3, False)
    assert (ch.limited, ch.is_limit) == (1, True)


def test_run_key_silences_the_channels(sink, tmp_path, monkeypatch):
    ch, bt = ShowLog(), BacktestLog()
    for c in (ch, bt):
        c.set_key("回测1")
        assert c.key == "回测1".encode("utf-8")
    ch.info("x")
    ch.warn("x")
    bt.info("x")
    assert sink.lines == [] and ch.log_num == 1
    assert ch.set_tofile(str(tmp_path / "never.log")) is False
    assert not (tmp_path / "never.log").exists()
    monkeypatch.setattr(recorder, "log_tofile", lambda logger, name: ("added", logger, name))
    ch.set_key(b"")
    assert ch.set_tofile("f.log") == ("added", sink, "f.log")


def test_set_tofile_adds_the_file_to_the_user_logger(tmp_path, caplog):
    from zmquant.utils.logger import user_normal_log

    caplog.set_level(logging.INFO, logger="zmquant.user_normal_log")
    path = tmp_path / "run.log"
    ch = ShowLog()
    handler = ch.set_tofile(str(path))
    try:
        ch.info("to the file")
        recorder.in_log.info("from in_log")
    finally:
        user_normal_log._logger.removeHandler(handler)
        handler.close()
    assert path.read_text(encoding="utf-8").splitlines() == ["to the file", "from in_log"]


@pytest.mark.parametrize("bad", [5, None, "\ud800"], ids=["number", "none", "unencodable"])
def test_set_key_failure(sink, caplog, bad):
    ch = ShowLog()
    ch.set_key("old")
    ch.info("x")
    with pytest.raises(Exception, match="^回测标示编码失败！$") as info:
        ch.set_key(bad)
    assert type(info.value) is Exception
    assert isinstance(info.value.__cause__, (AttributeError, UnicodeEncodeError))
    assert (ch.key, ch.log_num) == (b"old", 0)
    assert [(r.name, r.levelno, r.msg) for r in caplog.records] == [
        ("zmquant.system_log", logging.ERROR, "回测标示编码失败！")
    ]


def test_set_key_failure_is_reported_while_the_encode_error_is_handled(monkeypatch):
    seen = []

    class Failing(object):
        def error(self, msg):
            seen.append(type(sys.exc_info()[1]))
            raise RuntimeError("logger down")

    monkeypatch.setattr(recorder, "system_log", Failing())
    with pytest.raises(RuntimeError) as info:
        ShowLog().set_key(5)
    assert seen == [AttributeError] and type(info.value.__context__) is AttributeError


# One row per error operation: channel, run key, (re-raised?, written?) for a first call in a
# handler, then for a second call in a handler, then for a call outside any handler.
@pytest.mark.parametrize(
    "cls, key, first, second, outside",
    [
        (ShowLog, b"", (True, True), (True, True), (False, True)),
        (ShowLog, b"run", (True, False), (False, False), (False, False)),
        (BacktestLog, b"", (False, True), (False, True), (False, True)),
        (BacktestLog, b"run", (True, False), (False, False), (False, False)),
    ],
)
def test_error_reraises_the_handled_exception(sink, cls, key, first, second, outside):
    ch = cls()
    ch.set_key(key)
    for reraised, written in (first, second):
        del sink.lines[:]
        escaped = raised_while_handling(lambda: ch.error("failed", 1))
        assert (escaped is not None, bool(sink.lines)) == (reraised, written)
    del sink.lines[:]
    assert ch.error("failed", 1) is None
    assert bool(sink.lines) == outside[1]
    assert ch.has_error is bool(key)


@pytest.mark.parametrize("cls", [ShowLog, BacktestLog])
def test_error_outside_a_handler_under_a_run_key_sets_the_flag(sink, cls):
    ch = cls()
    ch.set_key("run")
    assert ch.error("no handler") is None
    assert ch.has_error is True and sink.lines == []
    assert raised_while_handling(lambda: ch.error("later")) is None
    assert "has_error" not in cls.__dict__ and Log.has_error is False


def test_reraise_keeps_the_traceback(sink):
    def fail():
        raise ValueError("deep")

    try:
        try:
            fail()
        except ValueError:
            recorder.log.error("failed")
    except ValueError as e:
        names = []
        tb = e.__traceback__
        while tb:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        assert "fail" in names


@pytest.mark.parametrize(
    "env, kwargs, expected",
    [
        (None, {}, None),
        (types.SimpleNamespace(trading_dt="T", calendar_dt="C"), {}, "T"),
        (types.SimpleNamespace(calendar_dt="C"), {}, None),
        (types.SimpleNamespace(trading_dt="T"), {"datetime": "mine"}, "mine"),
        (None, {"datetime": None, "type": "X"}, None),
    ],
)
def test_logtime_support_fills_datetime(monkeypatch, env, kwargs, expected):
    monkeypatch.setattr(Environment, "_env", env)
    seen = []

    class Channel(object):
        @recorder.logtime_support("trading_dt")
        def info(self, *args, **kw):
            """Writes a line."""
            seen.append((self, args, kw))
            return "dropped"

    ch = Channel()
    assert ch.info("m", **kwargs) is None
    assert seen == [(ch, ("m",), dict(kwargs, datetime=expected))]
    assert Channel.info.__name__ == "info" and Channel.info.__doc__ == "Writes a line."
    assert Channel.info.__wrapped__.__name__ == "info"


@pytest.mark.parametrize("dt_field, expected", [("__class__", type(None)), (5, TypeError)])
def test_logtime_support_reads_the_field_as_getattr_does(dt_field, expected):
    # No environment is None, and getattr(None, dt_field, None) is what gets stamped.
    seen = []
    stamp = recorder.logtime_support(dt_field)(lambda **kw: seen.append(kw["datetime"]))
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            stamp()
        assert seen == []
    else:
        stamp()
        assert seen == [expected]


def test_logtime_support_passes_every_argument_on(monkeypatch):
    monkeypatch.setattr(Environment, "_env", types.SimpleNamespace(calendar_dt="C"))
    seen = []
    stamp = recorder.logtime_support("calendar_dt")(lambda *a, **kw: seen.append((a, kw)))
    many = tuple(range(30))
    stamp(*many, **{"k%d" % i: i for i in range(10)})
    assert seen == [(many, dict({"k%d" % i: i for i in range(10)}, datetime="C"))]


@pytest.mark.parametrize(
    "cls, op",
    [(ShowLog, "info"), (ShowLog, "warn"), (ShowLog, "error"), (BacktestLog, "info"),
     (BacktestLog, "error")],
)
def test_channel_operations_are_named_as_methods(cls, op):
    method = getattr(cls, op)
    assert (method.__name__, method.__qualname__) == (op, cls.__name__ + "." + op)
    assert method.__module__ == "corvane.mod.zelmo.utils.recorder"
    assert method.__wrapped__.__name__ == op


@pytest.mark.parametrize("kwargs", [{}, {"datetime": "mine"}], ids=["stamped", "given"])
def test_missing_environment_attribute_fails_before_writing(sink, monkeypatch, kwargs):
    monkeypatch.delattr(Environment, "_env")
    for op in (recorder.log.info, recorder.log.warn, recorder.in_log.info):
        with pytest.raises(AttributeError):
            op("x", **kwargs)
    assert sink.lines == []


def test_log_encoder():
    data = {
        "ts": pd.Timestamp("2021-01-04 09:30"),
        "set": {1},
        "dec": decimal.Decimal("1.5"),
        "date": datetime.date(2021, 1, 4),
        "plain": [1, 2.5, "x", None, {"k": True}],
    }
    assert json.loads(json.dumps(data, cls=LogEncoder)) == {
        "ts": "2021-01-04 09:30:00",
        "set": "{1}",
        "dec": "1.5",
        "date": "2021-01-04",
        "plain": [1, 2.5, "x", None, {"k": True}],
    }
    assert issubclass(LogEncoder, json.JSONEncoder)


class Side(str, enum.Enum):
    BUY = "BUY"


class Shouting(str):
    def __str__(self):
        return self.upper()


@pytest.mark.parametrize("value, text", [(Side.BUY, str(Side.BUY)), (Shouting("buy"), "BUY")])
def test_log_encoder_default_writes_plain_text(value, text):
    # Called directly, a text subclass still comes back as the host's str() of it.
    result = LogEncoder().default(value)
    assert type(result) is str and result == text


def test_log_encoder_lets_interrupts_through(monkeypatch):
    def interrupted(self, o):
        raise KeyboardInterrupt

    monkeypatch.setattr(json.JSONEncoder, "default", interrupted)
    with pytest.raises(KeyboardInterrupt):
        LogEncoder().default({1})
