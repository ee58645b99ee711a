"""Profit statistics of a live trade log (`corvane.mod.realtime.statistics`) against the same
operations written in plain Python (the loops as the service defines them, and numpy where a
Python author would vectorise).

    .venv/bin/python bench/bench_statistics.py [--records 100000 --symbols 50 --points 1000000]

Every contender's answer is checked equal to the others' before anything is timed; the
contenders alternate within each round and the best round counts.
"""
import argparse
import copy
import gc
import math
import platform
import sys
import time
from collections import OrderedDict, defaultdict
from types import SimpleNamespace

import numpy as np
import pandas as pd

import corvane.mod.realtime.statistics as native

ZERO = {"net_position": 0, "last_value": 0, "day_profit": 0, "total_profit": 0}
COLUMNS = OrderedDict(native._ProfitProxy._columns)


# ---- plain-Python twins ----------------------------------------------------------------------


class PyStatisticsMixin:
    def calcu_symbol_profit(self, with_init_position=True):
        symbol_profits = defaultdict(list)
        init_asset = 0
        for record in self.get_tradelogs():
            if not with_init_position and record["symbol_ty"] == "INIT":
                init_asset += record["trade_value"]
                continue
            records = symbol_profits[record["asset_code"]]
            prev = records[-1] if records else ZERO
            record["net_position"] = prev["net_position"] + record["trade_amount"]
            record["last_value"] = (
                prev["last_value"]
                + record["trade_value"] * -1
                - record["commissions"]
                - (record["cost"] or 0)
            )
            if records and record["net_position"] == 0:
                record["day_profit"] = record["last_value"]
                record["last_value"] = 0
            else:
                record["day_profit"] = 0
            record["total_profit"] = prev["total_profit"] + record["day_profit"]
            records.append(record)
        return PROXY["python"](symbol_profits, self.capital_base + init_asset)


class PyProfitProxy:
    _columns = COLUMNS

    def __init__(self, data, capital_asset):
        rows = [record for records in data.values() for record in records]
        self._data = pd.DataFrame(rows, columns=list(self._columns))
        self._data.columns = list(self._columns.values())
        self.capital_asset = capital_asset

    def df(self, name=None):
        data = self._data
        if name is not None:
            return data[data["代码"] == name].drop(columns="代码")
        summed = data.groupby("时间")[["盈亏", "总盈亏"]].sum()
        summed["总盈亏"] = summed["盈亏"].cumsum()
        return summed.reset_index()

    def _calcu_max_drawdown(self, df_cum):
        if len(df_cum) == 0:
            return np.nan
        equity = df_cum + self.capital_asset
        peak = equity[0]
        drawdowns = []
        for i in range(len(equity)):
            if equity[i] > peak:
                peak = equity[i]
            drawdowns.append(np.nan if peak <= 0 else 1 - equity[i] * 1.0 / peak)
        return round(np.max(drawdowns), 4)

    def plot(self, name=None):
        from matplotlib import pyplot

        pyplot.style.use("ggplot")
        curve = self.df(name)[["时间", "总盈亏"]].set_index("时间")
        values = curve.values
        end, start = interval_numpy(values.ravel().astype(float), self.capital_asset)
        ax = curve.plot(title="盈亏曲线")
        ax.set_xlabel("最大回撤: {}".format(self._calcu_max_drawdown(values)))
        ax.plot(
            [curve.index[end], curve.index[start]],
            [float(values[end, 0]), float(values[start, 0])],
            "v", color="Green", markersize=8, alpha=0.7, label="最大回撤区间",
        )
        pyplot.show()


def drawdown_numpy(df_cum, capital):
    equity = np.asarray(df_cum, dtype=float).ravel() + capital
    if not equity.size:
        return np.nan
    peak = np.fmax.accumulate(equity)
    if equity[0] != equity[0]:
        peak[:] = np.nan
    with np.errstate(divide="ignore", invalid="ignore"):
        falls = np.where(peak <= 0, np.nan, 1 - equity / peak)
    return round(np.max(falls), 4)


def interval_numpy(values, capital):
    equity = values + capital
    peak = np.fmax.accumulate(equity)
    if equity[0] != equity[0]:
        peak[:] = np.nan
    with np.errstate(divide="ignore", invalid="ignore"):
        falls = np.where(peak <= 0, np.nan, 1 - equity / peak)
    end = int(np.argmax(falls))
    if end == 0:
        end = len(values) - 1
    start = int(np.argmax(equity[:end])) if end > 0 else 0
    return end, start


PROXY = {"python": PyProfitProxy}


# ---- data --------------------------------------------------------------------------------------


def trade_log(n, symbols, seed=7):
    """Fills of lots of 100 over `symbols` codes; each position is closed out now and then."""
    rng = np.random.default_rng(seed)
    held = defaultdict(int)
    t0 = pd.Timestamp("2024-01-02 09:31")
    codes = ["{:06d}.SZ".format(i) for i in range(symbols)]
    records = []
    for i in range(n):
        code = codes[rng.integers(symbols)]
        if held[code] and rng.random() < 0.3:
            amount = -held[code]
        else:
            amount = int(rng.integers(-3, 6)) * 100 or 100
        held[code] += amount
        price = round(float(rng.uniform(5, 50)), 2)
        value = amount * price
        records.append({
            "dt": t0 + pd.Timedelta(minutes=i // 10),
            "symbol_ty": "INIT" if i < symbols else "CUSTOM",
            "asset_code": code,
            "operation_type": "BUY" if amount > 0 else "SALE",
            "trade_amount": amount,
            "trade_price": price,
            "trade_value": value,
            "commissions": round(max(abs(value) * 0.0003, 5.0), 2),
            "cost": None if amount > 0 else round(abs(value) * 0.001, 2),
            "order_id": i,
        })
    return records


class Host:
    capital_base = 1_000_000

    def __init__(self, records):
        self.records = records

    def get_tradelogs(self):
        return self.records


class NativeHost(Host, native.StatisticsMixin):
    pass


class PythonHost(Host, PyStatisticsMixin):
    pass


# ---- timing ----------------------------------------------------------------------------------


def best(contenders, rounds):
    times = {name: math.inf for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            # Each starts from a collected heap: 10^5 live records make the collector's
            # passes long, and where one falls would otherwise decide the order.
            gc.collect()
            t = time.perf_counter()
            fn()
            times[name] = min(times[name], time.perf_counter() - t)
    return times


def report(title, times, unit, scale):
    base = times["python"]
    print("\n" + title)
    for name, t in times.items():
        print("  {:<22} {:>10.2f} {}   {:>6.1f}x python".format(name, t * scale, unit, base / t))


def bench_walk(args):
    base = trade_log(args.records, args.symbols)
    logs = {"native": copy.deepcopy(base), "python": copy.deepcopy(base)}
    hosts = {"native": NativeHost(logs["native"]), "python": PythonHost(logs["python"])}
    for flag in (True, False):
        answers = {name: host.calcu_symbol_profit(flag) for name, host in hosts.items()}
        assert logs["native"] == logs["python"]
        a, b = answers["native"], answers["python"]
        assert a.capital_asset == b.capital_asset
        pd.testing.assert_frame_equal(a._data, b._data)
        pd.testing.assert_frame_equal(a.df(), b.df())

    # The walk alone: both hand their table to the same cheap stand-in of the report.
    saved = native._ProfitProxy
    native._ProfitProxy = PROXY["python"] = lambda data, capital: (data, capital)
    try:
        for flag in (True, False):
            answers = {name: host.calcu_symbol_profit(flag) for name, host in hosts.items()}
            assert logs["native"] == logs["python"]
            assert list(answers["native"][0].items()) == list(answers["python"][0].items())
            times = best({name: (lambda h=h, f=flag: h.calcu_symbol_profit(f))
                          for name, h in hosts.items()}, args.rounds)
            report("walk, {} records over {} symbols, with_init_position={}".format(
                args.records, args.symbols, flag), times, "ms", 1e3)
    finally:
        native._ProfitProxy = saved
        PROXY["python"] = PyProfitProxy

    times = best({name: (lambda h=h: h.calcu_symbol_profit()) for name, h in hosts.items()},
                 args.rounds)
    report("calcu_symbol_profit with the report frame", times, "ms", 1e3)


def bench_drawdown(args):
    rng = np.random.default_rng(11)
    curve = np.cumsum(rng.normal(0, 1000, args.points))
    capital = 5_000_000.0
    cpp, py = native._ProfitProxy({}, capital), PyProfitProxy({}, capital)
    for values in (curve, curve.reshape(-1, 1), curve[:1000] - 1e7, curve[:1000] + np.r_[0, np.nan]
                   .repeat(500)):
        want = cpp._calcu_max_drawdown(values)
        for got in (py._calcu_max_drawdown(values), drawdown_numpy(values, capital)):
            assert got == want or (math.isnan(got) and math.isnan(want)), (got, want)
    times = best({
        "python": lambda: py._calcu_max_drawdown(curve),
        "numpy": lambda: drawdown_numpy(curve, capital),
        "native": lambda: cpp._calcu_max_drawdown(curve),
    }, max(1, args.rounds // 3))
    report("_calcu_max_drawdown, {} points".format(args.points), times, "ms", 1e3)
    return curve


class StubAxes:
    def __init__(self):
        self.calls = []

    def set_xlabel(self, text):
        self.calls.append(text)

    def plot(self, *args, **kwargs):
        self.calls.append((args, kwargs))


class Curve(pd.DataFrame):
    """A frame whose line plot is a stub, so that only the search and the glue are timed."""

    @property
    def _constructor(self):
        return Curve

    def plot(self, *args, **kwargs):
        LAST["axes"] = StubAxes()
        return LAST["axes"]


LAST = {}


def bench_interval(args, curve):
    frame = Curve({"时间": pd.date_range("2024-01-02", periods=len(curve), freq="min"),
                   "盈亏": np.diff(np.r_[0, curve]), "总盈亏": curve})
    capital = 5_000_000.0

    class NativePlot(native._ProfitProxy):
        def df(self, name=None):
            return frame

        def _calcu_max_drawdown(self, df_cum):
            return drawdown_numpy(df_cum, self.capital_asset)

    class PythonPlot(PyProfitProxy):
        df = NativePlot.df
        _calcu_max_drawdown = NativePlot._calcu_max_drawdown

    from matplotlib import pyplot

    saved = pyplot.show, pyplot.style
    pyplot.show, pyplot.style = (lambda: None), SimpleNamespace(use=lambda name: None)
    try:
        proxies = {"native": NativePlot({}, capital), "python": PythonPlot({}, capital)}
        answers = {}
        for name, proxy in proxies.items():
            proxy.plot()
            answers[name] = LAST["axes"].calls
        assert answers["native"] == answers["python"], answers
        times = best({name: p.plot for name, p in proxies.items()}, args.rounds)
        report("plot without drawing (interval search, numpy drawdown for both), {} points"
               .format(len(curve)), times, "ms", 1e3)
    finally:
        pyplot.show, pyplot.style = saved


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--symbols", type=int, default=50)
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    print("Python {}, numpy {}, pandas {}, {}".format(
        platform.python_version(), np.__version__, pd.__version__, platform.processor() or
        platform.machine()), file=sys.stderr)
    bench_walk(args)
    curve = bench_drawdown(args)
    bench_interval(args, curve)


if __name__ == "__main__":
    main()
