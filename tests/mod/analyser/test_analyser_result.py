import math
import os
import pickle
import sys
import types

import pandas as pd
import pytest

import analyser_engine as ae
from analyser_engine import CLOSES, DAYS, ROW, VALUES, Run
from corvane.mod.analyser import mod as analyser
from corvane.mod.zelmo.modules.qycelery_utils import metrics_entry
from corvane.mod.zelmo.research import research_data
from zmquant.const import EXIT_CODE

# The fixture's days lie after the sample data's calendar.
pytestmark = pytest.mark.usefixtures("weekday_calendar")

WHITE_LIST = ["alpha", "beta", "sharpe_ratio", "information_ratio", "max_drawdown", "sortino",
              "tracking_error", "downside_risk", "volatility", "annual_yield", "benchmark_yield",
              "benchmark_annual_yield"]
MEASURE_KEYS = ["alpha", "beta", "sharpe", "information_ratio", "downside_risk",
                "tracking_error", "sortino", "volatility", "max_drawdown", "annualized_returns",
                "benchmark_total_returns", "benchmark_annualized_returns"]
SUMMARY_KEYS = (["strategy_name", "start_date", "end_date", "strategy_file", "run_type",
                 "benchmark", "stock"] + MEASURE_KEYS
                + ["total_value", "cash", "total_returns", "unit_net_value", "units"])
def real_measures(value_list, code="000300.SH"):
    calc = metrics_entry.get_perf_metrics("STOCK")
    calc.load(value_list[0][0], value_list[-1][0], code)
    ok, per_code = calc.batchMeasure(value_list, white_list=list(WHITE_LIST))
    assert ok
    return per_code[code]


def test_summary_end_to_end(engine_env, benchmark_prices):
    result = Run().run().tear_down()
    summary = result["summary"]
    assert list(summary) == SUMMARY_KEYS
    assert {k: summary[k] for k in SUMMARY_KEYS[:7]} == {
        "strategy_name": "my", "start_date": "2021-01-06", "end_date": "2021-01-13",
        "strategy_file": "/strategies/my.strategy.py", "run_type": "BACKTEST",
        "benchmark": "000300.SH", "stock": 1000.0}
    # Figures that follow from the fixture alone.
    assert summary["max_drawdown"] == round(1 - 990.0 / 1020.0, 4)
    assert summary["benchmark_total_returns"] == 0.03
    # The rest as the calculator gives them for the same daily values.
    pairs = [(d.strftime("%Y%m%d"), v) for d, v in zip(DAYS, VALUES)]
    expected = real_measures(pairs)
    names = dict(zip(MEASURE_KEYS, ["alpha", "beta", "sharpe_ratio", "information_ratio",
                                    "downside_risk", "tracking_error", "sortino", "volatility",
                                    "max_drawdown", "annual_yield", "benchmark_yield",
                                    "benchmark_annual_yield"]))
    for key in MEASURE_KEYS:
        assert not math.isnan(summary[key])
        assert summary[key] == round(expected[names[key]], 4)
    assert (summary["total_value"], summary["cash"], summary["total_returns"],
            summary["unit_net_value"], summary["units"]) == (1065.0, 1065.0, 0.065, 1.065, 1000.0)


def test_result_frames(engine_env, benchmark_prices):
    result = Run().run().tear_down()
    assert list(result) == ["summary", "trades", "portfolio", "benchmark_portfolio",
                            "stock_account", "stock_positions"]
    trades = result["trades"]
    assert trades.index.name == "datetime"
    assert list(trades.index) == ["2021-01-06 09:00:00", "2021-01-08 07:00:00"]
    assert list(trades.columns) == ["trading_datetime", "order_book_id", "symbol", "side",
                                    "position_effect", "exec_id", "tax", "commission",
                                    "last_quantity", "last_price", "order_id",
                                    "transaction_cost"]
    portfolio = result["portfolio"]
    assert list(portfolio.index) == list(DAYS) and portfolio.index.name == "date"
    assert list(portfolio["total_value"]) == VALUES
    assert list(portfolio.columns) == ["cash", "total_value", "market_value", "unit_net_value",
                                       "units", "static_unit_net_value"]
    bench = result["benchmark_portfolio"]
    assert list(bench.columns) == ["close", "unit_net_value"]
    assert bench["unit_net_value"].iloc[0] == 1.0
    assert bench["unit_net_value"].iloc[-1] == pytest.approx(1.03)
    account = result["stock_account"]
    assert list(account.index) == list(DAYS) and list(account["cash"]) == VALUES
    positions = result["stock_positions"]
    assert list(positions.index) == list(DAYS)
    assert list(positions.columns) == list(ROW) + ["order_book_id", "symbol"]


def test_without_fills_the_trades_frame_is_empty(engine_env, benchmark_prices):
    run = Run()
    run.engine.init()
    result = run.tear_down()
    assert result["trades"].empty and list(result["trades"].columns) == []
    assert result["trades"].index.name is None
    # Only the day-0 record: the benchmark and the measures cover that one day.
    assert list(result["portfolio"].index) == [DAYS[0]]


class FakeCalculator:
    default_index = "000300.SH"

    def __init__(self, batch=None):
        self.calls = []
        self.batch = batch

    def load(self, *args):
        self.calls.append(("load", args))
        return True, "load ok"

    def batchMeasure(self, value_list, **kwargs):
        self.calls.append(("batchMeasure", (list(value_list),), kwargs))
        if self.batch is not None:
            return self.batch
        return True, {self.default_index: {k: 0.123456 for k in WHITE_LIST}}

    def hq_api(self, *args, **kwargs):
        self.calls.append(("hq_api", args, kwargs))
        return {args[0][0]: pd.DataFrame({"close": CLOSES}, index=DAYS)}


@pytest.fixture
def calculator(monkeypatch):
    made = []

    def factory(batch=None):
        def get_perf_metrics(market):
            calc = FakeCalculator(batch)
            made.append((market, calc))
            return calc
        monkeypatch.setattr(analyser, "get_perf_metrics", get_perf_metrics)
        return made

    return factory


@pytest.mark.parametrize("days", [0, 2])
@pytest.mark.parametrize("benchmark", [None, "", "000905.SH"])
def test_calls_into_the_calculator(engine_env, calculator, benchmark, days):
    made = calculator()
    config = ae.base_config(benchmark=benchmark, stock_market="STKFUS")
    Run(config=config).run(days=days).tear_down()
    [(market, calc)] = made
    assert market == "STKFUS"
    dates = ["20210105", "20210106", "20210107"][:days + 1]
    resolved = benchmark or "000300.SH"
    assert calc.calls == [
        ("load", (dates[0], dates[-1], benchmark)),
        ("batchMeasure", ([(d, v) for d, v in zip(dates, VALUES)],),
         {"white_list": WHITE_LIST}),
        ("hq_api", ([resolved],),
         {"start_date": dates[0], "end_date": dates[-1], "fields": ["close"]}),
    ]


@pytest.mark.parametrize("batch, expected", [
    ((True, {"000300.SH": {k: 0.123456 for k in WHITE_LIST}}), [0.1235] * 12),
    ((False, "traceback text"), [None] * 12),
    ((True, {}), [None] * 12),
    ((True, {"000300.SH": {"alpha": None, "beta": 1.5}}), [None, 1.5] + [None] * 10),
    ((True, {"000300.SH": {"sharpe_ratio": 2.0, "annual_yield": 0.5, "benchmark_yield": 0.1,
                           "benchmark_annual_yield": 0.2}}),
     [None, None, 2.0] + [None] * 6 + [0.5, 0.1, 0.2]),
])
def test_missing_measures_read_nan(engine_env, calculator, batch, expected):
    calculator(batch)
    summary = Run().run(days=1).tear_down()["summary"]
    got = [summary[k] for k in MEASURE_KEYS]
    for value, want in zip(got, expected):
        assert (want is None and math.isnan(value)) or value == want


@pytest.mark.parametrize("batch", [(True,), (True, {}, "extra"), None])
def test_a_batch_result_must_be_a_pair(engine_env, calculator, batch):
    calculator(batch if batch is not None else 5)
    with pytest.raises((ValueError, TypeError)):
        Run().run(days=1).tear_down()


@pytest.mark.parametrize("strategy_file, name", [
    ("/a/b/my.strategy.py", "my"),
    ("alpha.test.py", "alpha"),
    ("/x/run", "run"),
    ("/x/.hidden", ""),
])
def test_strategy_name(engine_env, calculator, strategy_file, name):
    calculator()
    result = Run(config=ae.base_config(strategy_file=strategy_file)).run(days=1).tear_down()
    assert result["summary"]["strategy_name"] == name


def test_accounts_of_the_configuration_are_summary_entries(engine_env, calculator):
    calculator()
    config = ae.base_config(accounts={"stock": 500.0, "future": 300.0, "alpha": 7})
    summary = Run(config=config).run(days=1).tear_down()["summary"]
    # An account named like a measure keeps its place and takes the measure's value.
    assert list(summary)[6:9] == ["stock", "future", "alpha"]
    assert (summary["stock"], summary["future"], summary["alpha"]) == (500.0, 300.0, 0.1235)


@pytest.mark.parametrize("case", ["failed", "user_error", "disabled", "no_records"])
def test_early_exits_write_nothing(engine_env, calculator, tmp_path, case):
    made = calculator()
    out = tmp_path / "result.pkl"
    options = dict(output_file=str(out), report_save_path=str(tmp_path / "report"))
    if case == "disabled":
        options = dict(record=False, output_file="")
    run = Run(**options)
    if case != "no_records":
        run.run(days=2)
    code = {"failed": EXIT_CODE.EXIT_INTERNAL_ERROR,
            "user_error": EXIT_CODE.EXIT_USER_ERROR}.get(case, EXIT_CODE.EXIT_SUCCESS)
    assert run.tear_down(code) is None
    assert made == [] and os.listdir(tmp_path) == []


def test_an_unknown_market_raises_and_writes_nothing(engine_env, tmp_path):
    out = tmp_path / "result.pkl"
    run = Run(config=ae.base_config(stock_market="CRYPTO"), output_file=str(out)).run(days=1)
    with pytest.raises(KeyError):
        run.tear_down()
    assert os.listdir(tmp_path) == []


def assert_results_equal(got, expected):
    assert list(got) == list(expected)
    for key, value in expected.items():
        if isinstance(value, pd.DataFrame):
            pd.testing.assert_frame_equal(got[key], value)
        else:
            assert list(got[key]) == list(value)
            for k, v in value.items():
                assert got[key][k] == v or (math.isnan(got[key][k]) and math.isnan(v))


def test_the_pickle_equals_the_returned_dict(engine_env, benchmark_prices, tmp_path):
    out = tmp_path / "result.pkl"
    run = Run(futures=True, output_file=str(out))
    run.engine.set_plot_store({"ma": {DAYS[1]: 1.0}})
    result = run.run().tear_down()
    with open(out, "rb") as f:
        loaded = pickle.load(f)
    assert_results_equal(loaded, result)
    assert list(loaded)[4:] == ["plots", "stock_account", "stock_positions", "future_account",
                                "future_positions"]
    assert loaded["future_positions"].empty and len(loaded["future_account"]) == 7
    assert sorted(os.listdir(tmp_path)) == ["result.pkl"]


def test_a_failed_dump_keeps_the_previous_file(engine_env, benchmark_prices, tmp_path):
    out = tmp_path / "result.pkl"
    out.write_bytes(b"previous result")
    run = Run(output_file=str(out))
    # A value that cannot be pickled, in the summary's accounts.
    run.engine.env.config.base.accounts = {"stock": lambda: 0}
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        run.run(days=2).tear_down()
    assert out.read_bytes() == b"previous result"
    assert os.listdir(tmp_path) == ["result.pkl"]


def test_a_linked_result_file_is_written_at_its_target_and_keeps_its_mode(
        engine_env, benchmark_prices, tmp_path):
    target = tmp_path / "store" / "result.pkl"
    target.parent.mkdir()
    target.write_bytes(b"previous result")
    target.chmod(0o600)
    link = tmp_path / "result.pkl"
    link.symlink_to(target)
    result = Run(output_file=str(link)).run(days=1).tear_down()
    assert link.is_symlink() and os.readlink(link) == str(target)
    with open(target, "rb") as f:
        assert_results_equal(pickle.load(f), result)
    assert os.stat(target).st_mode & 0o7777 == 0o600
    assert sorted(os.listdir(target.parent)) == ["result.pkl"]


@pytest.mark.parametrize("name", [str, os.fsencode, lambda p: p])
def test_a_new_result_file_by_any_name_open_takes(engine_env, benchmark_prices, tmp_path, name):
    out = tmp_path / "result.pkl"
    umask = os.umask(0o027)
    try:
        result = Run(output_file=name(out)).run(days=1).tear_down()
    finally:
        os.umask(umask)
    with open(out, "rb") as f:
        assert_results_equal(pickle.load(f), result)
    assert os.stat(out).st_mode & 0o7777 == 0o640
    assert os.listdir(tmp_path) == ["result.pkl"]


def test_an_unwritable_output_file_fails(engine_env, benchmark_prices, tmp_path):
    run = Run(output_file=str(tmp_path / "missing" / "result.pkl")).run(days=1)
    with pytest.raises(FileNotFoundError):
        run.tear_down()


def test_plots_pivot_by_date(engine_env, benchmark_prices):
    run = Run()
    run.engine.set_plot_store({
        "a": {DAYS[2]: 1.0, DAYS[1]: 2.0},
        "b": {DAYS[2]: 3.0, DAYS[3]: 4.0},
        "date": {DAYS[1]: "overwritten"},
    })
    plots = run.run().tear_down()["plots"]
    assert list(plots.columns) == ["a", "b"]
    assert list(plots.index) == [DAYS[1], DAYS[2], DAYS[3]] and plots.index.name == "date"
    assert plots.loc[DAYS[2]].tolist() == [1.0, 3.0]
    assert plots.loc[DAYS[1], "a"] == 2.0 and math.isnan(plots.loc[DAYS[1], "b"])
    assert math.isnan(plots.loc[DAYS[3], "a"])


def test_an_empty_plot_store_gives_an_empty_frame(engine_env, benchmark_prices):
    run = Run()
    run.engine.set_plot_store({})
    result = run.run().tear_down()
    assert list(result)[4] == "plots" and result["plots"].empty


def test_a_benchmark_without_bars_gives_an_empty_frame(engine_env, monkeypatch):
    monkeypatch.setitem(research_data._PRICES, "000300.SH",
                        pd.DataFrame({"close": CLOSES}, index=DAYS + pd.Timedelta(days=365)))
    result = Run().run().tear_down()
    bench = result["benchmark_portfolio"]
    assert bench.empty and list(bench.columns) == ["close", "unit_net_value"]
    assert all(math.isnan(result["summary"][k]) for k in MEASURE_KEYS)


def test_an_account_without_records_gives_an_empty_frame(engine_env, benchmark_prices):
    run = Run().run(days=2)
    run.engine.env.portfolio.accounts["OPTION"] = ae.Account("OPTION")
    result = run.tear_down()
    assert list(result)[-2:] == ["option_account", "option_positions"]
    assert result["option_account"].empty and result["option_positions"].empty
    assert len(result["stock_account"]) == 3


@pytest.fixture
def outside_modules(monkeypatch):
    """Stub report and plot modules recording their calls into one list."""
    calls = []
    report = types.ModuleType("corvane.mod.analyser.report")
    report.generate_report = lambda *args: calls.append(("report", args))
    plot = types.ModuleType("corvane.mod.analyser.plot")
    plot.plot_result = lambda *args: calls.append(("plot", args))
    monkeypatch.setitem(sys.modules, report.__name__, report)
    monkeypatch.setitem(sys.modules, plot.__name__, plot)
    return calls


@pytest.mark.parametrize("options, expected", [
    (dict(report_save_path="r"), [("report", "r")]),
    (dict(plot=False, plot_save_file="f"), [("plot", False, "f")]),
    (dict(plot=True, plot_save_file=None), [("plot", True, None)]),
    (dict(output_file="", report_save_path="r", plot="yes", plot_save_file="f"),
     [("report", "r"), ("plot", "yes", "f")]),
])
def test_report_and_plot_steps(engine_env, benchmark_prices, outside_modules, options,
                               expected):
    result = Run(**options).run(days=1).tear_down()
    assert [(name,) + args[1:] for name, args in outside_modules] == expected
    assert all(args[0] is result for _, args in outside_modules)


def test_steps_not_configured_import_nothing(engine_env, benchmark_prices, monkeypatch,
                                             tmp_path):
    for name in ("corvane.mod.analyser.report", "corvane.mod.analyser.plot"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    result = Run(output_file=str(tmp_path / "r.pkl")).run(days=1).tear_down()
    assert isinstance(result, dict) and (tmp_path / "r.pkl").exists()
    assert "corvane.mod.analyser.report" not in sys.modules
    assert "corvane.mod.analyser.plot" not in sys.modules


def test_a_failing_report_stops_before_the_plot(engine_env, benchmark_prices, monkeypatch,
                                                outside_modules, tmp_path):
    def broken(*args):
        raise RuntimeError("report failed")
    monkeypatch.setattr(sys.modules["corvane.mod.analyser.report"], "generate_report", broken)
    out = tmp_path / "r.pkl"
    run = Run(output_file=str(out), report_save_path="r", plot=True).run(days=1)
    with pytest.raises(RuntimeError, match="report failed"):
        run.tear_down()
    assert out.exists() and outside_modules == []


def test_a_module_without_the_function(engine_env, benchmark_prices, monkeypatch):
    monkeypatch.setitem(sys.modules, "corvane.mod.analyser.plot",
                        types.ModuleType("corvane.mod.analyser.plot"))
    with pytest.raises(ImportError, match="cannot import name 'plot_result'"):
        Run(plot=True).run(days=1).tear_down()
