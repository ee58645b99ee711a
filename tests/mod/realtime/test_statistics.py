import math
import textwrap
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from corvane.mod.realtime.statistics import StatisticsMixin, _ProfitProxy

LABELS = ["代码", "时间", "操作", "数量", "价格", "手续费", "税费", "盈亏", "总盈亏"]
T0 = pd.Timestamp("2024-03-01 09:31")


def fill(code, amount, value, commissions=0, cost=None, minute=0, kind="CUSTOM"):
    """One trade-log record as the live run's log holds it."""
    return {
        "dt": T0 + pd.Timedelta(minutes=minute),
        "symbol_ty": kind,
        "asset_code": code,
        "operation_type": "BUY" if amount > 0 else "SALE",
        "trade_amount": amount,
        "trade_price": abs(value / amount) if amount else 0.0,
        "trade_value": value,
        "commissions": commissions,
        "cost": cost,
        "order_id": 1,
    }


class Host(StatisticsMixin):
    """The two things the mixin needs of the service it is mixed into."""

    def __init__(self, records, capital_base=10000):
        self.records = records
        self.capital_base = capital_base

    def get_tradelogs(self):
        return self.records


def walked(records, with_init_position=True, capital_base=10000):
    return Host(records, capital_base).calcu_symbol_profit(with_init_position)


# ---- the walk ------------------------------------------------------------------------------


def test_worked_example_annotates_records_and_books_on_the_flat_record():
    buy = fill("000001.SZ", 100, 1000, commissions=5)
    sale = fill("000001.SZ", -100, -1100, commissions=5, cost=1.1, minute=1)
    report = walked([buy, sale])

    assert [buy[k] for k in ("net_position", "last_value", "day_profit", "total_profit")] == [
        100,
        -1005,
        0,
        0,
    ]
    # Integers stay integers until a float enters the flow.
    assert type(buy["last_value"]) is int and type(buy["total_profit"]) is int
    assert sale["net_position"] == 0
    assert sale["last_value"] == 0
    assert sale["day_profit"] == pytest.approx(88.9) and sale["day_profit"] == 90 - 1.1
    assert sale["total_profit"] == sale["day_profit"]
    assert list(buy)[-4:] == ["net_position", "last_value", "day_profit", "total_profit"]

    assert list(report._data.columns) == LABELS
    assert report._data["盈亏"].tolist() == [0, 90 - 1.1]
    assert report._data["总盈亏"].tolist() == [0, 90 - 1.1]
    assert report.capital_asset == 10000


# One symbol's fills as (trade_amount, trade_value, commissions, cost); the day profits and
# last values each record ends with.
WALKS = {
    "partial sales book only at flat": (
        [(200, 2000, 0, None), (-100, -1100, 0, 0), (-100, -1200, 0, 0)],
        [0, 0, 300],
        [-2000, -900, 0],
    ),
    "through zero books nothing until flat": (
        [(100, 1000, 0, None), (-200, -2400, 0, 0), (100, 1300, 0, None)],
        [0, 0, 100],
        [-1000, 1400, 0],
    ),
    "first record never books": (
        [(0, 0, 5, None), (100, 1000, 0, None), (-100, -1000, 0, 0)],
        [0, 0, -5],
        [-5, -1005, 0],
    ),
    "float remainder books nothing": (
        [(0.3, 3.0, 0, None), (-0.1, -1.0, 0, 0), (-0.2, -2.5, 0, 0)],
        [0, 0, 0],
        [-3.0, -2.0, 0.5],
    ),
    "exact float zero books": (
        [(0.5, 5.0, 0, None), (-0.25, -3.0, 0, 0), (-0.25, -3.0, 0, 0)],
        [0, 0, 1.0],
        [-5.0, -2.0, 0],
    ),
    "booking resets the flow": (
        [(10, 100, 1, None), (-10, -110, 1, 1), (10, 100, 1, None), (-10, -90, 1, 1)],
        [0, 7, 0, -13],
        [-101, 0, -101, 0],
    ),
}


@pytest.mark.parametrize("steps, day_profits, last_values", WALKS.values(), ids=WALKS.keys())
def test_walk_of_one_symbol(steps, day_profits, last_values):
    records = [fill("600000.SH", *step, minute=i) for i, step in enumerate(steps)]
    walked(records)
    assert [r["day_profit"] for r in records] == pytest.approx(day_profits)
    assert [r["last_value"] for r in records] == pytest.approx(last_values)
    running = np.cumsum(day_profits).tolist()
    assert [r["total_profit"] for r in records] == pytest.approx(running)


@pytest.mark.parametrize("cost, last_value", [(None, -1002), (0, -1002), (0.0, -1002), (3.5, -1005.5)])
def test_cost_counts_only_when_true(cost, last_value):
    record = fill("A", 100, 1000, commissions=2, cost=cost)
    walked([record])
    assert record["last_value"] == last_value


def init_log():
    return [
        fill("A", 100, 1000, kind="INIT"),
        fill("B", 10, 50, kind="INIT", minute=1),
        fill("A", -100, -1200, commissions=3, cost=1.2, minute=2),
    ]


@pytest.mark.parametrize("flag", [True, 1, "yes"])
def test_initial_positions_walked_like_fills(flag):
    records = init_log()
    report = walked(records, flag)
    assert report.capital_asset == 10000
    assert report._data["代码"].tolist() == ["A", "A", "B"]
    assert records[2]["day_profit"] == pytest.approx(1200 - 1000 - 3 - 1.2)


@pytest.mark.parametrize("flag", [False, 0, "", None])
def test_initial_positions_left_out_go_to_the_capital(flag):
    records = init_log()
    report = walked(records, flag)
    assert report.capital_asset == 10000 + 1000 + 50
    assert report._data["代码"].tolist() == ["A"]
    assert "net_position" not in records[0]
    # The sale of shares the walk never saw bought leaves the position short: nothing booked.
    assert records[2]["net_position"] == -100 and records[2]["day_profit"] == 0


def test_empty_log_gives_empty_report_with_the_capital():
    report = walked([], capital_base=2500.5)
    assert list(report._data.columns) == LABELS
    assert len(report._data) == 0
    assert report.capital_asset == 2500.5


def test_python_number_kinds_carry_through():
    big = 10**20
    records = [
        fill("A", 1, big, minute=0),
        fill("A", -1, -big - 7, minute=1, cost=0),
        fill("B", Decimal("2"), Decimal("20.10"), commissions=Decimal("0.05")),
        fill("B", Decimal("-2"), Decimal("-21.00"), commissions=Decimal("0.05"),
             cost=Decimal("0.02"), minute=1),
        fill("C", np.float64(1.5), 15.0),
        fill("C", np.float64(-1.5), -16.0, minute=1, cost=0),
    ]
    walked(records)
    assert records[1]["day_profit"] == 7 and type(records[1]["day_profit"]) is int
    assert records[3]["day_profit"] == Decimal("0.78")
    assert isinstance(records[3]["day_profit"], Decimal)
    assert records[5]["day_profit"] == 1.0


@pytest.mark.parametrize(
    "missing, flag",
    [
        ("asset_code", True),
        ("trade_amount", True),
        ("trade_value", True),
        ("commissions", True),
        ("cost", True),
        ("symbol_ty", False),
    ],
)
def test_missing_key_raises_key_error(missing, flag):
    record = fill("A", 100, 1000)
    del record[missing]
    with pytest.raises(KeyError, match=missing):
        walked([record], flag)


def test_symbol_type_not_read_when_initial_positions_are_walked():
    record = fill("A", 100, 1000)
    del record["symbol_ty"]
    walked([record])
    assert record["net_position"] == 100


def test_value_without_arithmetic_raises_type_error():
    with pytest.raises(TypeError):
        walked([fill("A", 100, 1000, cost="tax")])


def test_trade_log_errors_pass_through():
    class Missing(StatisticsMixin):
        capital_base = 1

        def get_tradelogs(self):
            raise FileNotFoundError("trade_logs")

    with pytest.raises(FileNotFoundError):
        Missing().calcu_symbol_profit()


def test_generic_iterables_and_mappings_are_walked():
    class Record(dict):
        pass

    records = [Record(fill("A", 1, 10)), Record(fill("A", -1, -12, minute=1, cost=0))]
    report = Host(iter(records)).calcu_symbol_profit()
    assert records[1]["day_profit"] == 2
    assert report._data["盈亏"].tolist() == [0, 2]


# ---- the report frame ---------------------------------------------------------------------


def test_records_missing_a_column_key_leave_nan():
    report = _ProfitProxy({"A": [{"asset_code": "A", "dt": T0, "day_profit": 1}]}, 5)
    row = report._data.iloc[0]
    assert row["代码"] == "A" and row["盈亏"] == 1
    assert math.isnan(row["价格"]) and math.isnan(row["总盈亏"])


@pytest.fixture
def two_symbols():
    """B is met first; the fills of the two interleave and two pairs share a time."""
    records = [
        fill("B", 10, 100, minute=0),
        fill("A", 100, 1000, minute=0),
        fill("A", -100, -1100, minute=2),
        fill("B", -10, -120, minute=2),
        fill("B", 10, 100, minute=3),
        fill("B", -10, -95, minute=5),
    ]
    return walked(records)


def test_interleaved_symbols_keep_their_own_state_and_first_met_order(two_symbols):
    data = two_symbols._data
    # Rows come symbol by symbol, in the order each symbol was first met.
    assert data["代码"].tolist() == ["B"] * 4 + ["A"] * 2
    assert data["盈亏"].tolist() == [0, 20, 0, -5, 0, 100]
    assert data["总盈亏"].tolist() == [0, 20, 20, 15, 0, 100]
    assert data.index.tolist() == list(range(6))


def test_df_by_name_keeps_row_numbers_and_drops_the_code(two_symbols):
    frame = two_symbols.df("A")
    assert list(frame.columns) == LABELS[1:]
    assert frame.index.tolist() == [4, 5]
    assert frame["时间"].tolist() == [T0, T0 + pd.Timedelta(minutes=2)]
    assert frame["总盈亏"].tolist() == [0, 100]


def test_df_by_unknown_name_is_empty_with_eight_columns(two_symbols):
    frame = two_symbols.df("C")
    assert list(frame.columns) == LABELS[1:]
    assert frame.empty


def test_df_without_name_sums_same_time_rows(two_symbols):
    frame = two_symbols.df()
    assert list(frame.columns) == ["时间", "盈亏", "总盈亏"]
    assert frame.index.tolist() == [0, 1, 2, 3]
    assert frame["时间"].tolist() == [T0 + pd.Timedelta(minutes=m) for m in (0, 2, 3, 5)]
    assert frame["盈亏"].tolist() == [0, 120, 0, -5]
    assert frame["总盈亏"].tolist() == [0, 120, 120, 115]


def test_df_of_empty_report():
    frame = walked([]).df()
    assert list(frame.columns) == ["时间", "盈亏", "总盈亏"] and frame.empty


# ---- drawdown -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "curve, capital, expected",
    [
        ([], 100, math.nan),
        ([0, 10, 20], 100, 0.0),
        ([0, 10, 5], 100, 0.0455),
        (np.array([[0.0], [10.0], [5.0]]), 100, 0.0455),
        (pd.Series([0, 10, 5], index=[7, 8, 9]), 100, 0.0455),
        ([50, -30, 20, -70], 100, 0.8),
        ([0, 10, 5], 0, math.nan),
        ([-50, -20, -40], 10, math.nan),
        ([0, math.nan, 5], 100, math.nan),
    ],
    ids=["empty", "rising", "small fall", "column", "series", "below start", "zero peak",
         "negative peak", "nan point"],
)
def test_max_drawdown(curve, capital, expected):
    value = _ProfitProxy({}, capital)._calcu_max_drawdown(curve)
    if math.isnan(expected):
        assert math.isnan(value)
    else:
        assert value == expected


# ---- plot ----------------------------------------------------------------------------------


@pytest.fixture
def shown(monkeypatch, tmp_path):
    """Agg charts; pyplot.show saves the current figure and records its axes."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    saved = []

    def show():
        path = tmp_path / "chart{}.png".format(len(saved))
        pyplot.gcf().savefig(path)
        saved.append((path, pyplot.gca()))

    monkeypatch.setattr(pyplot, "show", show)
    with matplotlib.rc_context():
        yield saved
    pyplot.close("all")


def curve_report(totals, capital):
    """A report whose portfolio curve is `totals`, one point a minute."""
    steps = np.diff(np.r_[0, totals]).tolist()
    rows = [
        {"asset_code": "A", "dt": T0 + pd.Timedelta(minutes=i), "day_profit": step}
        for i, step in enumerate(steps)
    ]
    return _ProfitProxy({"A": rows}, capital)


def marker_line(ax):
    (line,) = [line for line in ax.get_lines() if line.get_label() == "最大回撤区间"]
    return line


quiet_glyphs = pytest.mark.filterwarnings("ignore:Glyph")


@quiet_glyphs
def test_plot_writes_a_chart_that_opens(shown):
    import matplotlib.image

    assert curve_report([0, 10, 5], 100).plot() is None
    (path, ax), = shown
    image = matplotlib.image.imread(path)
    assert image.ndim == 3 and image.shape[0] > 100 and image.shape[1] > 100
    assert ax.get_title() == "盈亏曲线"
    assert ax.get_xlabel() == "最大回撤: 0.0455"
    line = marker_line(ax)
    assert line.get_marker() == "v" and line.get_linestyle() == "None"
    assert line.get_color() == "Green" and line.get_markersize() == 8
    assert line.get_alpha() == 0.7
    # The frame's own legend, drawn before the markers, does not list them.
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["总盈亏"]


@quiet_glyphs
@pytest.mark.parametrize(
    "totals, capital, marked, label",
    [
        # A fall of 5 from 20 looks large against the profits alone; on the equity curve the
        # fall of 50 from 300 is the larger one.
        ([10, 20, 5, 200, 150], 100, [150, 200], "0.1667"),
        ([0, 10, 5], 100, [5, 10], "0.0455"),
        ([0, 10, 20], 100, [20, 10], "0.0"),
        ([7], 100, [7, 7], "0.0"),
        ([0, 10, 5], 0, [5, 10], "nan"),
    ],
    ids=["equity decides", "first point zero", "never falls", "one point", "peak at zero"],
)
def test_plot_marks_the_drawdown_interval_of_the_equity_curve(shown, totals, capital, marked,
                                                               label):
    report = curve_report(totals, capital)
    report.plot()
    (_, ax), = shown
    assert ax.get_xlabel() == "最大回撤: " + label
    line = marker_line(ax)
    assert list(line.get_ydata()) == marked
    times = report.df()["时间"].tolist()
    ends = [times[totals.index(value)] for value in marked]
    assert [pd.Timestamp(x) for x in line.get_xdata(orig=True)] == ends


@quiet_glyphs
def test_plot_by_name_uses_that_symbols_rows(shown, two_symbols):
    two_symbols.plot("B")
    (_, ax), = shown
    assert list(marker_line(ax).get_ydata()) == [15, 20]


@pytest.mark.parametrize("name", [None, "C"])
def test_plot_without_rows_raises(shown, name):
    report = walked([]) if name is None else curve_report([1, 2], 100)
    with pytest.raises(ValueError):
        report.plot(name)
    assert shown == []


@pytest.mark.parametrize(
    "code",
    [
        # The module and the frame work without matplotlib; only plot needs it.
        """
        sys.modules["matplotlib"] = None
        from corvane.mod.realtime.statistics import _ProfitProxy
        report = _ProfitProxy({"A": [{"asset_code": "A", "dt": 1, "day_profit": 3}]}, 10)
        assert report.df()["总盈亏"].tolist() == [3]
        try:
            report.plot()
        except ImportError:
            pass
        else:
            raise AssertionError("plot ran without matplotlib")
        """,
        # plot loads pyplot itself when nothing has loaded it yet.
        """
        from corvane.mod.realtime.statistics import _ProfitProxy
        report = _ProfitProxy({"A": [{"asset_code": "A", "dt": 1, "day_profit": 3}]}, 10)
        assert "matplotlib.pyplot" not in sys.modules
        report.plot()
        assert sys.modules["matplotlib.pyplot"].gca().get_title() == "盈亏曲线"
        """,
    ],
    ids=["without matplotlib", "pyplot not loaded"],
)
def test_plot_loads_pyplot_when_it_runs(run_python, code):
    run_python("import sys\n" + textwrap.dedent(code), env={"MPLBACKEND": "Agg"})


@pytest.mark.parametrize(
    "call",
    [
        lambda: Host([]).calcu_symbol_profit(True, 1),
        lambda: _ProfitProxy({}),
        lambda: _ProfitProxy({}, 1).df(None, 2),
        lambda: _ProfitProxy({}, 1)._calcu_max_drawdown(),
        lambda: _ProfitProxy({}, 1).plot(None, 2),
    ],
    ids=["calcu_symbol_profit", "init", "df", "drawdown", "plot"],
)
def test_wrong_argument_count_raises_type_error(call):
    with pytest.raises(TypeError, match="argument"):
        call()
