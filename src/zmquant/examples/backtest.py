"""The sample back-test: a moving-average rule on two stocks and a stock-index futures
contract against the index, over two years of daily bars of the synthetic sample data set
(built first when the data directory holds no instruments).

    python -P -m zmquant.examples.backtest [--out DIR] [--start DATE] [--end DATE]

Writes the pickled result, a report folder and a PNG chart into DIR and prints the summary."""
import argparse
import os
import sys

STRATEGY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ma_cross.py")


# The sample data begin on 2019-01-02: that day is the run's day-0 snapshot, against which
# the returns and the benchmark are measured.
START, END = "2019-01-03", "2020-12-31"


def sample_config(out_dir, start=START, end=END, strategy_file=STRATEGY):
    return {
        "base": {
            "strategy_file": strategy_file,
            "start_date": start,
            "end_date": end,
            "frequency": "1d",
            "benchmark": "000300.SH",
            "accounts": {"stock": 1000000, "future": 300000},
        },
        "mod": {
            "sys_simulation": {"slippage": 0.001},
            "analyser": {
                "enabled": True,
                "output_file": os.path.join(out_dir, "result.pkl"),
                "report_save_path": os.path.join(out_dir, "report"),
                "plot_save_file": os.path.join(out_dir, "plot.png"),
            },
        },
    }


def ensure_sample_data(stream):
    """Builds the sample data set into the configured data directory when it holds no
    instrument store. Answers True when it built one."""
    from corvane.mod.zelmo import setting

    if os.path.exists(os.path.join(setting.INFO_PATH, "stock", "instruments.pk")):
        return False
    from corvane.mod.zelmo.data.sample_data import build_sample_data

    stream.write("building the sample data set in %s ...\n" % setting.ROOT_PATH)
    build_sample_data()
    return True


def _text(value):
    return "%.4f" % value if isinstance(value, float) else str(value)


def print_summary(result, config, stream):
    summary = result["summary"]
    width = max(len(k) for k in summary)
    for key, value in summary.items():
        stream.write("%s  %s\n" % (key.ljust(width), _text(value)))
    analyser = config["mod"]["analyser"]
    stream.write("\nresult  %s\nreport  %s\nplot    %s\n" % (
        analyser["output_file"], analyser["report_save_path"], analyser["plot_save_file"]))


def main(argv=None, stream=None):
    from zmquant.main import run
    from zmquant.utils.exception import ZMUserError

    stream = stream or sys.stdout
    p = argparse.ArgumentParser(prog="python -P -m zmquant.examples.backtest",
                                description=__doc__.split("\n\n")[0])
    p.add_argument("--out", default="sample-backtest",
                   help="folder for the result, report and chart (default: %(default)s)")
    p.add_argument("--start", default=START)
    p.add_argument("--end", default=END)
    p.add_argument("--strategy", default=STRATEGY, help="strategy file (default: the sample)")
    a = p.parse_args(argv)
    out = os.path.abspath(a.out)
    os.makedirs(out, exist_ok=True)
    ensure_sample_data(stream)
    config = sample_config(out, a.start, a.end, a.strategy)
    try:
        result = run(config)
    except ZMUserError as e:
        sys.stderr.write("back-test failed: %s\n" % e)
        return 1
    if result is None:
        stream.write("the run wrote no result (no analyser)\n")
        return 0
    print_summary(result, config, stream)
    return 0


if __name__ == "__main__":
    sys.exit(main())
