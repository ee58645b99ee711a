"""The performance calculator's batches against empyrical-reloaded (run by hand:
.venv/bin/python bench/perf_metrics_bench.py [--module FILE] [sizes...]; `--module` measures
another build of the calculator's extension module, say an earlier one, in its place).

For each size n a synthetic run of n daily values and a benchmark of n closes are made, the closes loaded
through the calculator's `load` (from a fake price function); the calculator measures the run with the analyser's twelve measures and with all 38, and
empyrical-reloaded computes the corresponding measures (annual return, volatility, Sharpe,
Sortino, max drawdown, alpha/beta, information ratio, tracking error, Calmar, downside risk)
on the daily return arrays, prepared outside the timing. Answers are checked first where the
definitions agree. Best of several rounds, contenders alternating."""
import importlib.util
import sys
import time
import warnings

import empyrical
import numpy as np

NAME = "corvane.mod.zelmo.modules.qycelery_utils.PerfMetrics"
if len(sys.argv) > 2 and sys.argv[1] == "--module":
    import corvane.mod.zelmo.modules.qycelery_utils  # noqa: F401 (the package first)

    _spec = importlib.util.spec_from_file_location(NAME, sys.argv[2])
    PM = importlib.util.module_from_spec(_spec)
    sys.modules[NAME] = PM
    _spec.loader.exec_module(PM)
    del sys.argv[1:3]
else:
    from corvane.mod.zelmo.modules.qycelery_utils import PerfMetrics as PM

ANALYSER = ["alpha", "beta", "sharpe_ratio", "information_ratio", "max_drawdown", "sortino",
            "tracking_error", "downside_risk", "volatility", "annual_yield", "benchmark_yield",
            "benchmark_annual_yield"]


class Quiet:
    def warn(self, text):
        pass

    info = warn


class Day(object):
    """A bar label of the fake price function: its day text is what `load` asks for."""
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def strftime(self, fmt):
        return self.text


def series(n, seed=7):
    """A synthetic run of n daily values, a benchmark of n closes and their day texts."""
    rng = np.random.default_rng(seed)
    b = rng.normal(0.0003, 0.01, n - 1)
    r = 0.8 * b + rng.normal(0.0002, 0.008, n - 1)
    values = 1e6 * np.concatenate([[1.0], np.cumprod(1 + r)])
    closes = 3000.0 * np.concatenate([[1.0], np.cumprod(1 + b)])
    # Day texts past any calendar (10^6 trading days do not fit in timestamps); the run's own
    # texts are other objects than the benchmark's, as in a back-test.
    days = [str(30000000 + i) for i in range(n)]
    return values, closes, days


def make(n, seed=7):
    import pandas as pd

    values, closes, days = series(n, seed)
    frame = pd.DataFrame({"close": closes}, index=pd.Index([Day(d) for d in days], dtype=object))
    calc = PM.PerfMetrics()
    calc.logger = Quiet()
    calc.hq_api = lambda symbol, **kw: frame
    calc.get_all_trade_days = lambda: list(days)
    ok, text = calc.load("20200101", "20200102", "X")
    assert ok, text
    value_list = [(str(30000000 + i), v) for i, v in enumerate(values.tolist())]
    # The arrays empyrical works on, made from the same series.
    rr = np.diff(values) / values[:-1]
    bb = np.array([x for _, x in calc.market_ratio_list])
    return calc, value_list, rr, bb


def empyrical_set(r, b, calmar=True):
    out = {}
    out["annual_yield"] = empyrical.annual_return(r, annualization=250)
    out["volatility"] = empyrical.annual_volatility(r, annualization=250)
    out["sharpe_ratio"] = empyrical.sharpe_ratio(r, risk_free=0.0325 / 250, annualization=250)
    out["sortino"] = empyrical.sortino_ratio(r, required_return=b, annualization=250)
    out["downside_risk"] = empyrical.downside_risk(r, required_return=b, annualization=250)
    out["max_drawdown"] = empyrical.max_drawdown(r)
    out["alpha"], out["beta"] = empyrical.alpha_beta(r, b, risk_free=0.0325 / 250, annualization=250)
    out["information_ratio"] = empyrical.excess_sharpe(r, b)
    out["tracking_error"] = empyrical.annual_volatility(r - b, annualization=250)
    if calmar:  # not among the analyser's twelve
        out["calmar_ratio"] = empyrical.calmar_ratio(r, annualization=250)
    out["benchmark_annual_yield"] = empyrical.annual_return(b, annualization=250)
    return out


def empyrical_from_lists(value_list, ratio_list):
    """The same set, starting from the calculator's own inputs (the run's pairs and the
    benchmark's ratio pairs)."""
    values = np.fromiter((v for _, v in value_list), float, len(value_list))
    b = np.fromiter((x for _, x in ratio_list), float, len(ratio_list))
    return empyrical_set(np.diff(values) / values[:-1], b)


def check(calc, value_list, r, b):
    n = len(r)

    def v(answer):
        assert answer[0] is True, answer
        return answer[1]

    pairs = [
        (v(calc.calculateAnnualizedReturns(value_list)), empyrical.annual_return(r, annualization=250)),
        (v(calc.calculateVolatility(value_list)), empyrical.annual_volatility(r, annualization=250)),
        (v(calc.calculateMaxDrawdown(value_list)), -empyrical.max_drawdown(r)),
        (v(calc.calculateBeta(value_list)), empyrical.beta(r, b)),
        (v(calc.calculateDownsideRisk(value_list)),
         empyrical.downside_risk(r, required_return=b, annualization=250)),
    ]
    for ours, theirs in pairs:
        assert abs(ours - theirs) <= 1e-9 * abs(theirs) + 1e-12, (ours, theirs)


def best(fn, rounds):
    t = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def main(sizes):
    warnings.simplefilter("ignore")
    print("| n | analyser batch ms | all 38 ms | empyrical on arrays ms | empyrical from lists ms | "
          "arrays / analyser | lists / analyser | arrays / all 38 | analyser ns per value |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n in sizes:
        calc, value_list, r, b = make(n)
        check(calc, value_list, r, b)
        rounds = 30 if n <= 10000 else 5
        ours12 = ours38 = theirs = lists = float("inf")
        ratio_list = calc.market_ratio_list
        for _ in range(3):
            ours12 = min(ours12, best(lambda: calc.batchMeasure(value_list, white_list=ANALYSER), rounds))
            ours38 = min(ours38, best(lambda: calc.batchMeasure(value_list), rounds))
            theirs = min(theirs, best(lambda: empyrical_set(r, b), rounds))
            lists = min(lists, best(lambda: empyrical_from_lists(value_list, ratio_list), rounds))
        ok, result = calc.batchMeasure(value_list, white_list=ANALYSER)
        assert ok and len(result["X"]) == 12, result
        print("| %d | %.3f | %.3f | %.3f | %.3f | %.2fx | %.2fx | %.2fx | %.0f |" % (
            n, ours12 * 1e3, ours38 * 1e3, theirs * 1e3, lists * 1e3, theirs / ours12,
            lists / ours12, theirs / ours38, ours12 / n * 1e9))
        sys.stdout.flush()


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [250, 2500, 7500, 1000000])
