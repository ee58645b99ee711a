"""The sample back-test at scale: bars per second of the engine stand-in driving the system's
modules, and the share of the time spent in the system's modules against the stand-in
engine and its Python stand-ins (by profile).

    .venv/bin/python -P bench/backtest_bench.py [--data-path DIR] [--keep]

Builds its own sample data set (100 stocks over 10 years of daily bars; one month of
one-minute bars for 20 of them) into a temporary data directory, unless --data-path names
one built before by this script. Run from the repository root with -P, so that the
installed package is used rather than the source tree."""
import argparse
import cProfile
import io
import os
import pstats
import shutil
import sys
import tempfile
import time

STOCKS, DAILY_START, DAILY_END = 100, "2011-01-04", "2020-12-31"
MINUTE_STOCKS, MINUTE_DAYS = 20, 21

# Each stock: 20 closes, a moving-average test, and an order towards its equal weight when the
# rule flips.
STRATEGY = """
N = {n}
FREQ = "{freq}"


def init(context):
    context.stocks = {stocks!r}
    context.up = dict.fromkeys(context.stocks)
    update_universe(context.stocks)


def handle_bar(context, bar_dict):
    for stock in context.stocks:
        bar = bar_dict[stock]
        if bar.is_paused or bar.close != bar.close:
            continue
        closes = history_bars(stock, 20, FREQ, "close")
        if len(closes) < 20:
            continue
        up = closes[-5:].mean() > closes.mean()
        if up == context.up[stock]:
            continue
        held = context.portfolio.stock_account.positions.get(stock)
        if up and (held is None or not held.quantity):
            order_target_percent(stock, 0.95 / N)
        elif not up and held is not None and held.sellable:
            order_shares(stock, -held.sellable)
        else:
            continue
        context.up[stock] = up
"""


def build(data_path):
    from corvane.mod.zelmo.data.sample_data import build_sample_data

    marker = os.path.join(data_path, "zmquant", "stock", "sample.json")
    if os.path.exists(marker):
        import json

        with open(marker) as f:
            return json.load(f)
    t = time.perf_counter()
    summary = build_sample_data(data_path, start=DAILY_START, end=DAILY_END, n_stocks=STOCKS,
                                minute_days=MINUTE_DAYS, minute_stocks=MINUTE_STOCKS,
                                tick_days=1, tick_stocks=1)
    print("built the data set in %.0f s" % (time.perf_counter() - t))
    return summary


def config(start, end, frequency, out_dir):
    return {"base": {"strategy_file": "bench_strategy.py", "start_date": start,
                     "end_date": end, "frequency": frequency, "benchmark": "000300.SH",
                     "accounts": {"stock": 100000000}},
            "mod": {"analyser": {"enabled": True,
                                 "output_file": os.path.join(out_dir, "result.pkl")}}}


# Where a profile entry's own time belongs: the system's modules (C++ extension modules of
# corvane, reached as builtins), the engine stand-in, the Python stand-ins beside the package,
# or the libraries (numpy, pandas, ...).
def classify(key, system_names):
    filename, _, name = key
    if filename == "~":
        if "corvane" in name or _builtin_name(name) in system_names:
            return "system modules (C++)"
        return "interpreter and C libraries"
    if "/zmquant/" in filename:
        return "engine stand-in (zmquant)"
    if "/corvane/" in filename:
        return "Python stand-ins in corvane"
    if "<string>" in filename or "bench_strategy" in filename:
        return "strategy"
    return "Python libraries"


def _builtin_name(label):
    # "<built-in method NAME>" or "<method 'NAME' of 'CLASS' objects>"
    if label.startswith("<method '"):
        return label.split("'")[1]
    if label.startswith("<built-in method "):
        return label[len("<built-in method "):-1]
    return label


def system_names():
    """Names of the functions and class members of the system's extension modules, less
    those that the interpreter's own types share."""
    import importlib

    import corvane

    # The installed extension modules, wherever the sources lie.
    root = os.path.dirname(os.path.dirname(corvane.__file__))
    modules = []
    for folder, _, files in os.walk(os.path.dirname(corvane.__file__)):
        for name in files:
            if name.endswith(".so"):
                rel = os.path.relpath(os.path.join(folder, name.split(".")[0]), root)
                modules.append(rel.replace(os.sep, "."))
    names = set()
    for module_name in modules:
        module = importlib.import_module(module_name)
        for key, value in vars(module).items():
            if getattr(value, "__module__", None) != module_name:
                continue
            names.add(key)
            if isinstance(value, type):
                names.update(vars(value))
    common = set()
    for t in (object, dict, list, str, tuple, set, type, float, int):
        common.update(dir(t))
    return {n for n in names - common if not n.startswith("__")}


def run_case(label, start, end, frequency, stocks, out_dir, profile):
    from zmquant.environment import Environment
    from zmquant.main import run

    source = STRATEGY.format(n=len(stocks), freq=frequency, stocks=stocks)
    cfg = config(start, end, frequency, out_dir)
    profiler = cProfile.Profile() if profile else None
    t = time.perf_counter()
    if profiler:
        profiler.enable()
    result = run(cfg, source, show_progress=False)
    if profiler:
        profiler.disable()
    elapsed = time.perf_counter() - t
    env = Environment.get_instance()
    days = len(env.data_proxy.get_trading_dates(start, end))
    steps = days * (240 if frequency == "1m" else 1)
    bars = steps * len(stocks)
    trades = len(result["trades"])
    return {"label": label, "elapsed": elapsed, "days": days, "steps": steps, "bars": bars,
            "trades": trades, "profiler": profiler, "result": result,
            "total_returns": result["summary"]["total_returns"]}


def report_profile(case, names):
    stats = pstats.Stats(case["profiler"], stream=io.StringIO())
    shares = {}
    rows = []
    for key, (cc, nc, tt, ct, callers) in stats.stats.items():
        group = classify(key, names)
        shares[group] = shares.get(group, 0.0) + tt
        rows.append((tt, key, nc, group))
    total = sum(shares.values())
    print("  own time by place (profiled run, %.2f s):" % total)
    for group, tt in sorted(shares.items(), key=lambda kv: -kv[1]):
        print("    %-32s %5.1f%%" % (group, 100 * tt / total))
    print("  top costs (own time):")
    for tt, key, nc, group in sorted(rows, reverse=True)[:8]:
        where = "%s:%d(%s)" % (os.path.basename(key[0]), key[1], key[2]) if key[0] != "~" \
            else key[2]
        print("    %5.1f%%  %9d calls  %-60s [%s]" % (100 * tt / total, nc, where[:60], group))


def bench_dirs(data_path, prefix):
    """The data directory (the one given, or a new one) and a new home directory whose
    configuration points the data source at it, made the process's home."""
    data_path = os.path.abspath(data_path or tempfile.mkdtemp(prefix=prefix))
    home = tempfile.mkdtemp(prefix=prefix + "home-")
    os.environ["HOME"] = home
    os.makedirs(os.path.join(home, ".zmquant"), exist_ok=True)
    with open(os.path.join(home, ".zmquant", "config.yml"), "w") as f:
        f.write("data:\n  path: %s\n" % data_path)
    return data_path, home


def remove_dirs(home, data_path, keep_data):
    shutil.rmtree(home, ignore_errors=True)
    if not keep_data:
        shutil.rmtree(data_path, ignore_errors=True)


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--data-path")
    p.add_argument("--keep", action="store_true", help="keep the built data set")
    a = p.parse_args(argv)
    data_path, home = bench_dirs(a.data_path, "corvane-bench-")
    try:
        summary = build(data_path)
        names = system_names()
        stocks = summary["stocks"][:STOCKS]
        minute_stocks = [s for s in summary["minute"] if s in stocks][:MINUTE_STOCKS]
        # The first day of the data (2011-01-04) is the day-0 snapshot of the daily run.
        start = "2011-01-05"
        cases = [("daily, %d stocks, %s..%s" % (len(stocks), start, DAILY_END),
                  start, DAILY_END, "1d", stocks),
                 ("one-minute, %d stocks, %s..%s" % (len(minute_stocks),
                                                     summary["minute_days"][0],
                                                     summary["minute_days"][-1]),
                  summary["minute_days"][0], summary["minute_days"][-1], "1m",
                  minute_stocks)]
        for label, start, end, frequency, ids in cases:
            plain = run_case(label, start, end, frequency, ids, home, False)
            profiled = run_case(label, start, end, frequency, ids, home, True)
            assert profiled["total_returns"] == plain["total_returns"]
            print("%s: %d steps, %d instrument bars, %d trades, %.2f s: %.0f bars/s, "
                  "%.0f steps/s" % (label, plain["steps"], plain["bars"], plain["trades"],
                                    plain["elapsed"], plain["bars"] / plain["elapsed"],
                                    plain["steps"] / plain["elapsed"]))
            report_profile(profiled, names)
    finally:
        remove_dirs(home, data_path, a.keep or a.data_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
