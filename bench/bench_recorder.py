"""Per-line cost of the strategy log channels (run by hand: python bench/bench_recorder.py).

Lines are counted under a run key, so the engine logger's own cost is left out; a plain
Python channel of the same behaviour is timed alongside for scale."""
import functools
import timeit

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


def main():
    n = 200000
    for name, ch in [("ShowLog (C++)", ShowLog()), ("Python equivalent", PyShowLog())]:
        ch.key = b"run"
        ch.is_limit = False
        t = timeit.timeit(lambda: ch.info("bar", 1, 2.5), number=n)
        print("%-20s info: %.0f ns/line" % (name, t / n * 1e9))
    bt = BacktestLog()
    bt.key = b"run"
    t = timeit.timeit(lambda: bt.info({"a": 1}, type="TRADE"), number=n)
    print("%-20s info: %.0f ns/line" % ("BacktestLog (C++)", t / n * 1e9))


if __name__ == "__main__":
    main()
