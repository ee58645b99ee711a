"""Strategy API helpers: export, run-mode gates, profiler switch, benchmark and records."""
import logging

import pytest

from corvane.mod.zelmo.api import api_shared
from corvane.mod.zelmo.api.api_shared import (backtest_mode_noeffect, enable_profile,
                                              export_as_api, noop, record, record_json,
                                              resume_mode_noeffect, set_benchmark)
from zmquant.config import RunConfig
from zmquant.const import EXECUTION_PHASE
from zmquant.environment import Environment
from zmquant.execution_context import ExecutionContext
from zmquant.utils.exception import ZMInvalidArgument, is_user_exc


class FakeProxy(object):
    def instruments(self, order_book_id):
        return object() if order_book_id in ("000300.SH", "000001.SZ") else None


@pytest.fixture
def env():
    environment = Environment(RunConfig({"base": {"resume_mode": False, "benchmark": None},
                                         "extra": {}}))
    environment.data_proxy = FakeProxy()
    yield environment
    Environment.del_instance()


@pytest.fixture
def on_init():
    ExecutionContext.set_phase(EXECUTION_PHASE.ON_INIT)
    yield
    ExecutionContext.set_phase(EXECUTION_PHASE.GLOBAL)


def user_lines(caplog, level=logging.INFO):
    return [(r.levelno, r.getMessage()) for r in caplog.records
            if r.name == "zmquant.user_normal_log" and r.levelno >= level]


def test_all_after_loading():
    assert api_shared.__all__ == ["enable_profile", "set_benchmark", "record", "record_json"]


def test_export_as_api_lists_the_name_and_wraps_errors(monkeypatch):
    monkeypatch.setattr(api_shared, "__all__", list(api_shared.__all__))

    def failing():
        raise ValueError("boom")

    exported = export_as_api(failing)
    assert api_shared.__all__[-1] == "failing"
    with pytest.raises(ValueError) as info:
        exported()
    assert is_user_exc(info.value)


def test_noop_takes_anything():
    assert noop(1, 2, a=3) is None


def echo(*args, **kwargs):
    """Echo."""
    return args, kwargs


@pytest.mark.parametrize("gate, resume, ran", [
    (resume_mode_noeffect, False, True), (resume_mode_noeffect, True, False),
    (resume_mode_noeffect, 0, True), (resume_mode_noeffect, "yes", False),
    (backtest_mode_noeffect, False, False), (backtest_mode_noeffect, True, True),
])
def test_mode_gates(env, gate, resume, ran):
    wrapped = gate(echo)
    assert (wrapped.__name__, wrapped.__doc__) == ("echo", "Echo.")
    env.config.base.resume_mode = resume
    assert wrapped(1, x=2) == (((1,), {"x": 2}) if ran else None)


def test_mode_gate_reads_the_current_environment_at_each_call(env):
    wrapped = resume_mode_noeffect(echo)
    assert wrapped() == ((), {})
    env.config.base.resume_mode = True
    assert wrapped() is None


def test_enable_profile_sets_the_list_itself(env):
    funcs = [echo]
    assert enable_profile(funcs) is None
    assert env.config.extra.enable_profiler is True
    assert env.config.extra.profiler_functions is funcs


def test_enable_profile_default_is_one_shared_list(env):
    enable_profile()
    first = env.config.extra.profiler_functions
    env.config.extra.profiler_functions = None
    enable_profile()
    assert first == [] and env.config.extra.profiler_functions is first


@pytest.mark.parametrize("arg", [(echo,), "abc", None])
def test_enable_profile_refuses_what_is_not_a_list(env, caplog, arg):
    caplog.set_level(logging.INFO)
    assert enable_profile(arg) is None
    assert env.config.extra.enable_profiler is None
    assert user_lines(caplog, logging.ERROR) == [(logging.ERROR,
                                                  "enable_profile 参数不是 list() 类型")]


def test_enable_profile_in_resume_mode_does_nothing(env):
    env.config.base.resume_mode = True
    enable_profile([echo])
    assert env.config.extra.enable_profiler is None


def test_set_benchmark_in_init(env, on_init, caplog):
    caplog.set_level(logging.INFO)
    assert set_benchmark("000300.SH") is None
    assert env.config.base.benchmark == "000300.SH"
    assert user_lines(caplog) == [(logging.INFO, "000300.SH")]


def test_set_benchmark_unknown_instrument_changes_nothing(env, on_init, caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(ZMInvalidArgument, match="set_benchmark"):
        set_benchmark("NOPE")
    assert env.config.base.benchmark is None
    assert user_lines(caplog) == []


@pytest.mark.parametrize("resume", [False, True])
def test_set_benchmark_outside_init_is_refused_also_in_resume_mode(env, resume):
    env.config.base.resume_mode = resume
    with pytest.raises(RuntimeError, match="set_benchmark"):
        set_benchmark("000300.SH")


def test_set_benchmark_in_resume_mode_is_skipped(env, on_init):
    env.config.base.resume_mode = True
    assert set_benchmark("NOPE") is None
    assert env.config.base.benchmark is None


def test_record_keeps_first_order_and_latest_values(env):
    env.record_dict = {}
    record(a=1)
    record(b=2, a=3)
    assert list(env.record_dict.items()) == [("a", 3), ("b", 2)]


@pytest.mark.parametrize("pending", [{}, None])
def test_record_with_nothing_pending_replaces_the_dict(env, pending):
    env.record_dict = pending
    record()
    assert env.record_dict == {} and env.record_dict is not pending


def test_record_without_an_environment():
    Environment.del_instance()
    assert record(a=1) is None


def test_record_rejects_positional_arguments(env):
    with pytest.raises(TypeError):
        record({"a": 1})


def test_record_json(env):
    record_json(x=1.5, s="abc", c="中文", d={"b": 1, "a": float("nan")})
    assert env.record_dict == {"x": "1.5", "s": '"abc"', "c": '"\\u4e2d\\u6587"',
                               "d": '{"b": 1, "a": NaN}'}


def test_record_json_unencodable_records_nothing(env):
    with pytest.raises(TypeError):
        record_json(a=1, b=object())
    assert env.record_dict == {}


STRATEGY = """\
def init(context):
    set_benchmark("000300.SH")
    context.n = 0

def handle_bar(context, bar_dict):
    context.n += 1
    record(n=context.n)
    record_json(last={"n": context.n})
"""


def test_the_helpers_in_a_real_run(sample_data):
    from zmquant.main import run

    config = {"base": {"start_date": "2019-03-01", "end_date": "2019-03-06"},
              "mod": {"analyser": {"enabled": False}}}
    try:
        run(config, STRATEGY, show_progress=False)
        env = Environment.get_instance()
        assert env.config.base.benchmark == "000300.SH"
        assert env.record_dict == {"n": 4, "last": '{"n": 4}'}
    finally:
        Environment.del_instance()
