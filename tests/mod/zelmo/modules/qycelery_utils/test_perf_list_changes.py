"""The value list is the caller's: Python code may change it while the measures read it (a
value's own conversion, a hook of the caller, another thread). Nothing of that may crash the
process, and each measure of a batch answers for the list as it stands when it runs."""
import copy
import logging
import math

import pytest

from corvane.mod.zelmo.modules.qycelery_utils import PerfMetrics as PM
import perf_support
from perf_support import DAYS, VALUES, pairs
from zmquant.utils.logger import Logger

# ---- crashes: children, many rounds, every outcome an answer or a Python error ----

CHILD_PRELUDE = """
import sys, threading, time
from corvane.mod.zelmo.modules.qycelery_utils import PerfMetrics as PM

class Quiet:
    def warn(self, text):
        pass
    info = warn

def calculator(days, ratios, cls=PM.PerfMetrics):
    c = cls()
    c.logger = Quiet()
    c.date_list = list(days)
    c.market_price_list = [(d, 1000.0 + i % 5) for i, d in enumerate(days)]
    c.market_price_dict = dict(c.market_price_list)
    c.market_ratio_list = list(zip(days[1:], ratios))
    c.market_ratio_dict = dict(c.market_ratio_list)
    c.index_code_list = ["X"]
    c.init_codeIndexData("X")
    c.calendarDays = len(days) - 1
    return c

def outcome(call):
    try:
        answer = call()
    except Exception as e:
        return "error:" + type(e).__name__
    assert type(answer) is tuple and len(answer) == 2 and answer[0] in (True, False), answer
    return "answer"
"""

CONVERSION_CHILD = CHILD_PRELUDE + """
measure, change, n, more = MEASURE, CHANGE, N, MORE

class Changing:
    # A value whose conversion to float empties or grows the list it is read from.
    def __init__(self, value, rows):
        self.value, self.rows = value, rows
    def __float__(self):
        if change == "clear":
            self.rows.clear()
        else:
            self.rows.extend([("x", 1.0)] * more)
        return self.value

days = [str(30000000 + i) for i in range(n)]
for _ in range(ROUNDS):
    rows = [(d, 1e6 + 7.0 * (i % 11)) for i, d in enumerate(days)]
    for k in (5, n // 2):
        rows[k] = (rows[k][0], Changing(rows[k][1], rows))
    c = calculator(days, [0.001 * (i % 3 - 1) for i in range(n - 1)])
    print(outcome(lambda: getattr(c, measure)(rows)), flush=True)
"""


@pytest.mark.parametrize(
    "measure, change",
    [(m, "clear") for m in ["calculateMaxDrawdown", "calculateVolatility", "calculateBeta",
                            "calculateDownsideRisk", "calculateMaxVolatility",
                            "calculateTrackingError", "getShouyiList"]]
    + [("calculateMaxDrawdown", "extend")],
)
def test_a_value_changing_the_list_while_it_is_read(run_python, measure, change):
    # Large enough that a grown list moves its items and the old array goes back to the system.
    n, more = (200000, 300000) if change == "extend" else (3000, 0)
    rounds = 3 if change == "extend" else 30
    head = "MEASURE, CHANGE, N, MORE, ROUNDS = %r, %r, %d, %d, %d\n" % (measure, change, n, more,
                                                                     rounds)
    proc = run_python(head + CONVERSION_CHILD, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcomes = proc.stdout.split()
    assert len(outcomes) == rounds, proc.stdout
    assert all(o == "answer" or o.startswith("error:") for o in outcomes), outcomes


PROPERTY_CHILD = CHILD_PRELUDE + """
class Emptying(PM.PerfMetrics):
    # Reading the benchmark's ratios empties the run's list once.
    rows = None

    @property
    def market_ratio_dict(self):
        if self.rows:
            self.rows.clear()
        return self.__dict__["_ratios"]

    @market_ratio_dict.setter
    def market_ratio_dict(self, value):
        self.__dict__["_ratios"] = value

n = 3000
days = [str(30000000 + i) for i in range(n)]
for _ in range(20):
    base = calculator(days, [0.001 * (i % 3 - 1) for i in range(n - 1)])
    c = Emptying()
    c.__dict__.update(base.__dict__)
    c.market_ratio_dict = base.market_ratio_dict
    rows = [(d, 1e6 + 7.0 * (i % 11)) for i, d in enumerate(days)]
    c.rows = rows
    print(outcome(lambda: c.batchMeasure(rows, white_list=["beta", "max_drawdown"])), flush=True)
"""


def test_a_calculator_property_emptying_the_list_before_the_batch_walks_it(run_python):
    proc = run_python(PROPERTY_CHILD, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcomes = proc.stdout.split()
    assert len(outcomes) == 20
    assert all(o == "answer" or o.startswith("error:") for o in outcomes), outcomes


THREAD_CHILD = CHILD_PRELUDE + """
n = 20000  # the kernels let the GIL go from 4,096 values
days = [str(30000000 + i) for i in range(n)]
rows = [(d, 1e6 * (1 + 0.001 * (i % 7))) for i, d in enumerate(days)]
c = calculator(days, [0.001 * (i % 3 - 1) for i in range(n - 1)])
stop = False

def replace():
    # Rows replaced by new ones whose days are new objects of the same text.
    k = 0
    while not stop:
        for i in range(k % 5, n, 5):
            d, v = rows[i]
            rows[i] = (d[:4] + d[4:], v)
        k += 1

t = threading.Thread(target=replace)
t.start()
seen = set()
rounds = 0
end = time.monotonic() + SECONDS
try:
    while time.monotonic() < end:
        if MODE == "batch":
            calls = [lambda: c.batchMeasure(rows, white_list=["beta", "tracking_error",
                                                              "downside_risk", "max_drawdown"])]
        else:
            calls = [lambda: c.calculateBeta(rows), lambda: c.calculateTrackingError(rows),
                     lambda: c.calculateDownsideRisk(rows)]
        for call in calls:
            seen.add(outcome(call))
        rounds += 1
finally:
    stop = True
    t.join()
print(rounds, " ".join(sorted(seen)))
"""


@pytest.mark.parametrize("mode", ["single", "batch"])
def test_another_thread_replacing_rows_while_measures_run(run_python, mode):
    proc = run_python("MODE, SECONDS = %r, 8\n" % mode + THREAD_CHILD, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    rounds, *outcomes = proc.stdout.split()
    assert int(rounds) >= 5 and outcomes
    assert all(o == "answer" or o.startswith("error:") for o in outcomes), outcomes


# ---- a batch answers for the list as it stands when each measure runs ----

KEYS = ["max_drawdown", "beta", "tracking_error", "downside_risk", "volatility"]


def edit(rows):
    """The change the hooks below make: the fourth day's value half as high again."""
    rows[3] = (rows[3][0], float(rows[3][1]) * 1.5)


def step_by_step(calc, value_list, keys, measure_dict=None, code="000300.SH"):
    """The batch's steps for one code, each measure called in turn on the calculator, the
    same hooks firing at the same points."""
    assert calc.checkAndPreIndexOk(code)
    aligned = calc.modValueList(value_list)
    memo = {} if measure_dict is None else copy.deepcopy(measure_dict)
    for key in keys:
        if key in memo:
            continue
        fn = calc.getMeasureFunction(key)
        if fn is None:
            calc.logger.warn("unknown function for measure:%s" % key)
            continue
        flag, _ = fn(aligned, measure_dict=memo)
        if flag is False:
            calc.logger.warn("calculate measure %s fail-warn" % key)
    return {k: (None if math.isnan(v) or math.isinf(v) else float("%.4f" % v))
            for k, v in memo.items() if k in keys}


def loaded(cls=None):
    calc = perf_support.calculator(cls)
    assert calc.load(DAYS[0], DAYS[-1], "000300.SH") == (True, "load ok")
    return calc


def unedited(keys):
    ok, result = loaded().batchMeasure(pairs(VALUES), white_list=keys)
    return result[None]


def check(make, keys, measure_dict=None):
    """The batch against the same steps one by one, each with fresh hooks."""
    calc, rows = make()
    ok, result = calc.batchMeasure(rows, white_list=keys, measure_dict=measure_dict)
    assert ok is True, result
    calc, rows = make()
    expected = step_by_step(calc, rows, keys, measure_dict)
    assert result[None] == expected
    # The change shows: measured before it, later measures would answer otherwise.
    assert expected != unedited([k for k in keys if k in expected])
    return result[None]


@pytest.mark.parametrize("first", KEYS[:4])
def test_a_subclass_measure_changing_the_list_after_the_class_measure(calendar, first):
    names = {"max_drawdown": "calculateMaxDrawdown", "beta": "calculateBeta",
             "tracking_error": "calculateTrackingError", "downside_risk": "calculateDownsideRisk"}

    def make():
        def changing(self, value_list, measure_dict=None):
            answer = getattr(PM.PerfMetrics, names[first])(self, value_list,
                                                           measure_dict=measure_dict)
            edit(value_list)
            return answer

        cls = type("Changing", (PM.PerfMetrics,), {names[first]: changing})
        return loaded(cls), pairs(VALUES)

    check(make, [first] + [k for k in KEYS if k != first])


def test_an_instance_measure_changing_the_list_after_the_class_measure(calendar):
    def make():
        calc = loaded()

        def changing(value_list, measure_dict=None):
            answer = PM.PerfMetrics.calculateBeta(calc, value_list, measure_dict=measure_dict)
            edit(value_list)
            return answer

        calc.measure_function["beta"] = changing
        return calc, pairs(VALUES)

    check(make, ["beta"] + [k for k in KEYS if k != "beta"])


def test_a_logging_handler_that_measures_the_run_then_changes_it(calendar):
    logger = Logger("measures-test-handler")
    handlers = []

    def make():
        calc = loaded()
        calc.logger = logger
        rows = pairs(VALUES)

        class Measuring(logging.Handler):
            def emit(self, record):
                if "unknown function" in record.getMessage():
                    calc.calculateMaxDrawdown(rows)
                    edit(rows)

        for h in handlers:
            logger._logger.removeHandler(h)
        handlers[:] = [Measuring()]
        logger._logger.addHandler(handlers[0])
        return calc, rows

    logger._logger.propagate = False
    try:
        result = check(make, ["max_drawdown", "no_such_measure", "beta", "tracking_error",
                              "downside_risk", "volatility"])
    finally:
        for h in handlers:
            logger._logger.removeHandler(h)
        logger._logger.propagate = True
    assert "no_such_measure" not in result


def test_a_memo_whose_setitem_changes_the_list(calendar):
    rows = []

    class Memo(dict):
        armed = [True]

        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            if key == "max_drawdown" and Memo.armed[0]:
                Memo.armed[0] = False
                edit(rows)

    def make():
        rows[:] = pairs(VALUES)
        Memo.armed[0] = True
        return loaded(), rows

    check(make, KEYS, measure_dict=Memo())


def test_a_calculator_property_that_changes_the_list(calendar):
    rows = []

    class Rate(PM.PerfMetrics):
        armed = False

        @property
        def risk_free_rate(self):
            if self.armed:
                self.armed = False
                edit(rows)
            return self._rate

        @risk_free_rate.setter
        def risk_free_rate(self, value):
            self._rate = value

    def make():
        rows[:] = pairs(VALUES)
        calc = loaded(Rate)
        calc.armed = True
        return calc, rows

    check(make, ["sharpe_ratio"] + KEYS)


def test_a_value_whose_conversion_changes_the_list(calendar):
    class Value:
        def __init__(self, value, rows):
            self.value, self.rows, self.armed = value, rows, True

        def __float__(self):
            if self.armed:
                self.armed = False
                edit(self.rows)
            return self.value

    def make():
        rows = pairs(VALUES)
        rows[4] = (rows[4][0], Value(rows[4][1], rows))
        return loaded(), rows

    check(make, KEYS)


# ---- a shortfall whose square is out of range ----

@pytest.mark.parametrize(
    "last, expected",
    [
        (-1e160, None),                                  # the host's ** 2 raises
        (-1e150, math.sqrt(250 * (-1e150 - 1.0 - 0.01) ** 2)),
        (float("-inf"), float("inf")),                  # (-inf) ** 2 is inf, no error
    ],
)
def test_downside_risk_of_a_shortfall_whose_square_overflows(calc, last, expected):
    rows = pairs([1.0, last], DAYS[:2])
    calc.market_ratio_dict = {DAYS[1]: 0.01}
    calc.calendarDays = 250  # the annual yield is the yield itself
    flag, value = calc.calculateDownsideRisk(rows)
    sortino = calc.calculateSortino(rows)
    if expected is None:
        assert flag is False
        assert value.startswith("Traceback")
        assert value.rstrip().endswith("OverflowError: (34, 'Numerical result out of range')")
        assert sortino == (False, "getdownside_risk error")
    else:
        assert (flag, value) == (True, expected)
        annual = calc.calculateAnnualizedReturns(rows)[1]
        assert repr(sortino) == repr((True, (annual - 0.0325) / expected))  # NaN for -inf


def test_a_batch_reports_no_downside_risk_nor_sortino_for_an_overflowing_shortfall(calc):
    rows = pairs([1.0, -1e160], DAYS[:2])
    perf_support.set_benchmark(calc, [1000.0, 1010.0], DAYS[:2])
    calc.index_code_list = ["X"]
    calc.init_codeIndexData("X")
    calc.calendarDays = 250
    ok, result = calc.batchMeasure(rows, white_list=["sortino", "downside_risk", "max_drawdown"])
    assert ok is True
    assert "sortino" not in result[None] and "downside_risk" not in result[None]
    assert "max_drawdown" in result[None]
    assert calc.logger.warns == ["calculate measure sortino fail-warn",
                                 "calculate measure downside_risk fail-warn"]


# ---- the dual alpha of a batch answers for one state of the list ----

DUAL = ["alpha+", "alpha-"]

DUAL_PRELUDE = CHILD_PRELUDE + """
import datetime, random

def run(n, seed=3):
    rng = random.Random(seed)
    first = datetime.date(2000, 1, 3)
    days = [(first + datetime.timedelta(i)).strftime("%Y%m%d") for i in range(n)]
    ratios = [rng.gauss(0.0003, 0.01) for _ in range(n - 1)]
    value, rows = 1e6, []
    for i, d in enumerate(days):
        if i:
            value *= 1 + 0.8 * ratios[i - 1] + rng.gauss(0.0002, 0.008)
        rows.append((str(int(d)), value))  # the run's days are other objects, as in a back-test
    return days, ratios, rows

def dual(c, rows, keys=("alpha+", "alpha-")):
    # Measures run before the dual alpha (beta) leave their reads of the list kept.
    ok, result = c.batchMeasure(rows, white_list=list(keys))
    assert ok is True, result
    return {k: v for k, v in result[None].items() if k in ("alpha+", "alpha-")}

def loaded_calculator(days, ratios, cls=PM.PerfMetrics):
    import pandas as pd
    closes = [1000.0]
    for r in ratios:
        closes.append(closes[-1] * (1 + r))
    c = cls()
    c.logger = Quiet()
    c.hq_api = lambda symbol, **kw: pd.DataFrame({"close": closes}, index=pd.to_datetime(days))
    c.get_all_trade_days = lambda: list(days)
    assert c.load(days[0], days[-1], "X") == (True, "load ok")
    return c
"""


class Reversing(PM.PerfMetrics):
    """Reading the benchmark's closes reverses the run's list, once."""
    rows = None

    @property
    def market_price_dict(self):
        if self.rows:
            self.rows.reverse()
            self.rows = None
        return self.__dict__["_prices"]

    @market_price_dict.setter
    def market_price_dict(self, value):
        self.__dict__["_prices"] = value


def dual_alpha_case(setup, cls=PM.PerfMetrics):
    scope = {}
    exec(DUAL_PRELUDE, scope)
    days, ratios, rows = scope["run"](250)
    make = scope["calculator"] if setup == "fields" else scope["loaded_calculator"]
    calc = make(days, ratios, cls)
    calc.logger = perf_support.Recorder()
    return scope, calc, rows


@pytest.mark.parametrize("setup", ["fields", "loaded"])
def test_a_batch_dual_alpha_whose_closes_property_reverses_the_list(setup):
    scope, plain, rows = dual_alpha_case(setup)
    as_it_stood = scope["dual"](plain, list(rows))
    reversed_list = scope["dual"](plain, rows[::-1])
    assert as_it_stood != reversed_list and set(as_it_stood) == set(DUAL)

    _, calc, rows = dual_alpha_case(setup, Reversing)
    calc.rows = rows
    answer = scope["dual"](calc, rows)
    assert calc.rows is None and rows[0][0] > rows[-1][0]  # the property ran and reversed it
    # The list as the walk read it, or the measure's own error for a list changed under it.
    if answer:
        assert answer == as_it_stood
    else:
        assert calc.logger.warns == ["calculate measure alpha+ fail-warn",
                                     "calculate measure alpha- fail-warn"]


DUAL_THREAD_CHILD = DUAL_PRELUDE + """
n = 20000  # the kernels let the GIL go from 4,096 values
days, ratios, rows = run(n)
c = calculator(days, ratios) if SETUP == "fields" else loaded_calculator(days, ratios)
as_it_stood = dual(c, list(rows))
reversed_list = dual(c, rows[::-1])
assert as_it_stood != reversed_list
warned = []
c.logger.warn = warned.append
stop = False

def reverse():
    while not stop:
        rows.reverse()
        time.sleep(0)

t = threading.Thread(target=reverse)
t.start()
counts = {"stood": 0, "reversed": 0, "failed": 0, "other": 0}
end = time.monotonic() + SECONDS
try:
    while time.monotonic() < end:
        del warned[:]
        answer = dual(c, rows, ["beta", "alpha+", "alpha-"])
        if answer == as_it_stood:
            counts["stood"] += 1
        elif answer == reversed_list:
            counts["reversed"] += 1
        elif not answer and warned == ["calculate measure alpha+ fail-warn",
                                       "calculate measure alpha- fail-warn"]:
            counts["failed"] += 1
        else:
            counts["other"] += 1
finally:
    stop = True
    t.join()
print(" ".join("%s=%d" % kv for kv in sorted(counts.items())))
"""


@pytest.mark.parametrize("setup", ["fields", "loaded"])
def test_a_batch_dual_alpha_while_another_thread_reverses_the_list(run_python, setup):
    proc = run_python("SECONDS, SETUP = 8, %r\n" % setup + DUAL_THREAD_CHILD, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    counts = dict(kv.split("=") for kv in proc.stdout.split())
    counts = {k: int(v) for k, v in counts.items()}
    assert counts["other"] == 0, counts
    assert counts["stood"] >= 1 and sum(counts.values()) >= 5, counts
