"""Per-line cost of the strategy log channels (run by hand: python bench/bench_recorder.py).

Lines are counted under a run key, so the engine logger's own cost is left out; a plain
Python channel of the same behaviour is timed alongside for scale, with no environment and
with a current environment (as in a run, where each line is stamped with its time)."""
import functools
import timeit
import types

from corvane.mod.zelmo.utils.recorder import BacktestLog, ShowLog
from zmquant.environment import Environment


def logtime_support(dt_field):
    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            if "datetime" not in kwargs:
                kwargs["datetime"] = getattr(Environment._env, dt_field, None)
            func(*args, **kwargs)

        return wrapper

    return decorator


class PyShowLog(object):
    LIMIT_MSG = {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    LOG_LIMIT_NUM = 10000

    def __init__(self):
        self.key, self.limited, self.log_num, self.is_limit = b"", 0, 0, True

    @logtime_support("trading_dt")
    def info(self, *args, **kwargs):
        if self.limited > self.LIMIT_MSG["INFO"]:
            return
        msg = " ".join(str(a) for a in args)
        if self.is_limit:
            if self.log_num > self.LOG_LIMIT_NUM:
                return
            self.log_num += 1
        if not self.key:
            raise AssertionError("not reached under a run key")


def best(fn, n, rounds=7):
    return min(timeit.repeat(fn, number=n, repeat=rounds)) / n * 1e9


def main():
    n = 100000
    run_env = types.SimpleNamespace(trading_dt="2024-01-02 09:31", calendar_dt="2024-01-02 09:31")
    for env_name, env in [("no environment", None), ("current environment", run_env)]:
        Environment._env = env
        print(env_name)
        for name, ch in [("ShowLog (C++)", ShowLog()), ("Python equivalent", PyShowLog())]:
            ch.key = b"run"
            ch.is_limit = False
            print("  %-20s info: %.0f ns/line" % (name, best(lambda: ch.info("bar", 1, 2.5), n)))
        bt = BacktestLog()
        bt.key = b"run"
        print("  %-20s info: %.0f ns/line"
              % ("BacktestLog (C++)", best(lambda: bt.info({"a": 1}, type="TRADE"), n)))
    Environment._env = None


if __name__ == "__main__":
    main()
