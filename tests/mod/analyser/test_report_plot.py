import os

import matplotlib.image as mpimg
import pandas as pd
import pytest

from analyser_engine import DAYS, VALUES, Run
from corvane.mod.analyser import plot, report


@pytest.fixture
def result(engine_env, benchmark_prices):
    run = Run(futures=True)
    run.engine.set_plot_store({"ma": {DAYS[1]: 1.0, DAYS[2]: 2.0}})
    return run.run().tear_down()


def test_report_writes_a_csv_per_frame_and_a_summary(result, tmp_path):
    folder = tmp_path / "report" / "run1"
    written = report.generate_report(result, str(folder))
    names = ["summary.txt", "trades.csv", "portfolio.csv", "benchmark_portfolio.csv",
             "plots.csv", "stock_account.csv", "stock_positions.csv", "future_account.csv",
             "future_positions.csv"]
    assert [os.path.basename(p) for p in written] == names
    assert sorted(os.listdir(folder)) == sorted(names)
    portfolio = pd.read_csv(folder / "portfolio.csv", index_col="date", parse_dates=True)
    pd.testing.assert_frame_equal(portfolio, result["portfolio"], check_freq=False)
    trades = pd.read_csv(folder / "trades.csv", index_col="datetime")
    assert list(trades.index) == list(result["trades"].index)
    lines = (folder / "summary.txt").read_text(encoding="utf-8").splitlines()
    assert len(lines) == len(result["summary"])
    assert lines[0].split() == ["strategy_name", "my"]
    assert lines[-1].split() == ["units", "1000.0"]


def test_report_of_an_empty_run(engine_env, benchmark_prices, tmp_path):
    run = Run()
    run.engine.init()
    result = run.tear_down()
    report.generate_report(result, str(tmp_path))
    assert (tmp_path / "trades.csv").exists() and (tmp_path / "stock_positions.csv").exists()


@pytest.mark.parametrize("drop_benchmark", [False, True])
def test_plot_writes_a_png_of_the_expected_size(result, tmp_path, drop_benchmark):
    if drop_benchmark:
        result["benchmark_portfolio"] = result["benchmark_portfolio"].iloc[0:0]
    path = tmp_path / "chart.png"
    plot.plot_result(result, False, str(path))
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = mpimg.imread(str(path))
    assert image.shape[:2] == (plot.FIGSIZE[1] * plot.DPI, plot.FIGSIZE[0] * plot.DPI)


def test_plot_without_a_file_writes_nothing(result, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    plot.plot_result(result, True, None)
    assert os.listdir(tmp_path) == []


def test_the_analyser_runs_both_steps(engine_env, benchmark_prices, tmp_path):
    chart = tmp_path / "chart.png"
    Run(report_save_path=str(tmp_path / "report"), plot_save_file=str(chart)).run().tear_down()
    assert (tmp_path / "report" / "portfolio.csv").exists()
    assert mpimg.imread(str(chart)).shape[:2] == (600, 1000)
    frame = pd.read_csv(tmp_path / "report" / "portfolio.csv", index_col=0)
    assert list(frame["total_value"]) == VALUES
