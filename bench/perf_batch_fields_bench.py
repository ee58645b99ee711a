"""The analyser's batch on a calculator whose benchmark fields are set directly, as `load`
leaves them, without `load` itself (run by hand:
.venv/bin/python bench/perf_batch_fields_bench.py [--module FILE] [--answers] [n ...]).

The run's day texts are other objects than the benchmark's, as in a back-test. Prints one
line per size: the best time of the analyser's twelve measures and of empyrical-reloaded's
corresponding set on numpy arrays (prepared outside the timing). With `--answers` it prints
the batch's answers instead, so that builds can be checked equal before they are timed."""
import sys
import warnings

import numpy as np

# The calculator (or the build `--module` names), the analyser's keys, the series, the timer
# and empyrical's set are the empyrical bench's own.
from perf_metrics_bench import ANALYSER, PM, Quiet, best, empyrical_set, series


def make(n, seed=7):
    values, closes, days = series(n, seed)
    calc = PM.PerfMetrics()
    calc.logger = Quiet()
    calc.date_list = list(days)
    calc.market_price_list = list(zip(days, closes.tolist()))
    calc.market_price_dict = dict(calc.market_price_list)
    calc.market_ratio_list = [(d, (c - p) * 1.0 / p) for d, p, c in
                              zip(days[1:], closes.tolist(), closes[1:].tolist())]
    calc.market_ratio_dict = dict(calc.market_ratio_list)
    calc.index_code_list = ["X"]
    calc.init_codeIndexData("X")
    calc.calendarDays = n - 1
    value_list = [(str(30000000 + i), v) for i, v in enumerate(values.tolist())]
    rr = np.diff(values) / values[:-1]
    bb = np.array([x for _, x in calc.market_ratio_list])
    return calc, value_list, rr, bb


def main(args):
    warnings.simplefilter("ignore")
    answers = "--answers" in args
    sizes = [int(a) for a in args if a != "--answers"] or [100000]
    for n in sizes:
        calc, value_list, r, b = make(n)
        ok, result = calc.batchMeasure(value_list, white_list=ANALYSER)
        assert ok and len(result["X"]) == 12, result
        if answers:
            print(n, sorted(result["X"].items()))
            continue
        rounds = 200 if n <= 10000 else 40
        ours = theirs = float("inf")
        for _ in range(3):
            ours = min(ours, best(lambda: calc.batchMeasure(value_list, white_list=ANALYSER),
                                  rounds))
            theirs = min(theirs, best(lambda: empyrical_set(r, b, calmar=False), rounds))
        print("%d analyser %.3f ms empyrical %.3f ms ratio %.2fx" % (
            n, ours * 1e3, theirs * 1e3, theirs / ours))
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
