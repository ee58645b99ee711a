"""The sample back-test against backtrader, side by side on the same bars (run by hand; needs
the `bench` extra):

    .venv/bin/python -P bench/backtrader_bench.py [--data-path DIR] [--keep] [--rounds R]
        [--cpu N]

Builds a sample data set of 106 stocks (daily bars 2011-2020, 21 days of one-minute bars for
20 of them) unless --data-path names one built before by this script, and keeps the stocks
without dividends, bonus shares or splits that are listed and trading over the whole period
(100 of them). Both engines run the moving-average strategy of `backtest_bench.py` on those
bars: orders at the bar's close, lots of 100 shares, an order towards 0.95 / N of the
account's value when the rule turns up and the whole holding out when it turns down, no
order at the limit price, commission 0.025% of the value with a minimum of 5 per fill, no
slippage, and the stamp tax of the system's tax model (it charges instruments of type
"stock" only; the sample's stocks are of type "CS", so neither engine charges it).

backtrader gets the same bars through its pandas feed (with the limit prices as two extra
lines), cheat-on-close fills (its way of filling at the bar's close), no standard
observers, and the order sizing the engine stand-in uses (the account's value at the bar,
less the fees of the fills made earlier in the same bar). The trades (day, stock, side,
quantity, price) and the final value are checked equal before any time is reported."""
import argparse
import datetime
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import backtest_bench as bb  # noqa: E402

STOCKS = 106
RATE, MIN_FEE, WEIGHT = 0.00025, 5, 0.95


def clean_stocks(summary):
    """Stocks without corporate actions, listed and trading on every day of the data."""
    skip = set(summary["dividends"]) | {summary[k] for k in
                                        ("st", "suspended", "listed_late", "de_listed_early")}
    return [s for s in summary["stocks"] if s not in skip]


def frames(ids, frequency, start, end):
    """The bars of each stock between two days as pandas frames, read from the sample's
    column store."""
    import pandas as pd

    from corvane.mod.stock.data.local_data_source import LocalDataSource

    stores = LocalDataSource()._frequncy_bars
    lo, hi = pd.Timestamp(start), pd.Timestamp(end) + pd.Timedelta(days=1)

    def read(store, order_book_id):
        df = pd.DataFrame(store.get_bars(order_book_id), columns=store.fields)
        df.index = pd.to_datetime(df.pop("trade_date").astype("int64"))
        return df[(df.index >= lo) & (df.index < hi)]

    out = {}
    for order_book_id in ids:
        df = read(stores["stock_d"], order_book_id)
        if frequency != "1d":
            # A minute bar takes the limit prices of its day's bar.
            limits = df[["high_limit", "low_limit"]]
            df = read(stores["stock_m"], order_book_id)
            df = df.join(limits, on=df.index.normalize())
        out[order_book_id] = df
    return out


def commission(value):
    cost = value * RATE
    return MIN_FEE if cost < MIN_FEE else cost


def run_backtrader(bars, first_trading_day, n, cash, daily):
    """One backtrader run; answers (seconds, trades, final value)."""
    import backtrader as bt
    import numpy as np
    import pandas as pd

    class Feed(bt.feeds.PandasData):
        lines = ("high_limit", "low_limit")
        params = (("high_limit", -1), ("low_limit", -1), ("openinterest", None))

    class Fees(bt.CommInfoBase):
        params = (("stocklike", True), ("commtype", bt.CommInfoBase.COMM_FIXED))

        def _getcommission(self, size, price, pseudoexec):
            return commission(abs(size) * price)

    first = first_trading_day

    class MaCross(bt.Strategy):
        def __init__(self):
            self.up = {d._name: None for d in self.datas}
            self.bought = {}
            self.trades = []

        def notify_order(self, order):
            if order.status == order.Completed:
                dt = bt.num2date(order.executed.dt)
                self.trades.append((dt.date() if daily else dt, order.data._name,
                                    "BUY" if order.isbuy() else "SELL",
                                    int(abs(order.executed.size)), order.executed.price))

        def next(self):
            today = self.datas[0].datetime.date(0)
            if today < first:
                return
            # The engine values its holdings during a bar at the bar's last price (the open
            # of a daily bar, the close of a minute bar) and sizes each order on the value
            # after the fills made before it in the same bar.
            cash = self.broker.getcash()
            value = cash
            for d in self.datas:
                size = self.getposition(d).size
                if size:
                    value += size * (d.open[0] if daily else d.close[0])
            for d in self.datas:
                close = d.close[0]
                if close != close or len(d) < 20:
                    continue
                closes = np.asarray(d.close.get(size=20))
                up = closes[-5:].mean() > closes.mean()
                name = d._name
                if up == self.up[name]:
                    continue
                held = self.getposition(d).size
                mark = d.open[0] if daily else close
                if up and not held:
                    quantity = int(value * (WEIGHT / n) / close // 100 * 100)
                    if quantity and close < d.high_limit[0] and quantity * close <= cash:
                        fee = commission(quantity * close)
                        self.buy(data=d, size=quantity)
                        self.bought[name] = today
                        cash -= quantity * close + fee
                        value += quantity * (mark - close) - fee
                elif not up and held > 0 and self.bought[name] < today:  # T+1
                    if close > d.low_limit[0]:
                        fee = commission(held * close)
                        self.sell(data=d, size=held)
                        cash += held * close - fee
                        value += held * (close - mark) - fee
                else:
                    continue
                self.up[name] = up

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.broker.setcash(cash)
    cerebro.broker.set_coc(True)
    cerebro.broker.addcommissioninfo(Fees())
    for name, df in bars.items():
        # One more bar after the last day, so that the last day's orders fill (at its close).
        tail = df.iloc[-1:].copy()
        tail.index = tail.index + pd.Timedelta(days=1)
        cerebro.adddata(Feed(dataname=pd.concat([df, tail])), name=name)
    cerebro.addstrategy(MaCross)
    t = time.perf_counter()
    strategy = cerebro.run()[0]
    elapsed = time.perf_counter() - t
    return elapsed, sorted(strategy.trades), cerebro.broker.getvalue()


def run_engine(start, end, frequency, ids, home):
    import pandas as pd

    from zmquant.environment import Environment

    case = bb.run_case("", start, end, frequency, ids, home, False)
    env = Environment.get_instance()
    trades = []
    result_trades = case["result"]["trades"]
    for row in result_trades.itertuples():
        dt = pd.Timestamp(row.trading_datetime)
        trades.append((dt.date() if frequency == "1d" else dt.to_pydatetime(), row.order_book_id,
                       row.side, int(row.last_quantity), float(row.last_price)))
    return case["elapsed"], sorted(trades), env.portfolio.total_value, case["bars"]


def compare(ours, theirs):
    if len(ours[1]) != len(theirs[1]):
        raise AssertionError("trades differ: %d against %d" % (len(ours[1]), len(theirs[1])))
    for a, b in zip(ours[1], theirs[1]):
        if a[:4] != b[:4] or not math.isclose(a[4], b[4], rel_tol=1e-12):
            raise AssertionError("first different trade: %r against %r" % (a, b))
    if not math.isclose(ours[2], theirs[2], rel_tol=1e-9):
        raise AssertionError("final values differ: %r against %r" % (ours[2], theirs[2]))


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--data-path")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cpu", type=int, help="pin the process to this CPU")
    a = p.parse_args(argv)
    if a.cpu is not None:
        os.sched_setaffinity(0, {a.cpu})
    bb.STOCKS = STOCKS
    data_path, home = bb.bench_dirs(a.data_path, "corvane-bt-")
    try:
        summary = bb.build(data_path)
        stocks = clean_stocks(summary)[:100]
        minute_stocks = [s for s in summary["minute"] if s in stocks][:bb.MINUTE_STOCKS]
        days = summary["minute_days"]
        cases = [("daily, %d stocks, 2011-01-05..%s" % (len(stocks), bb.DAILY_END), "1d",
                  stocks, "2011-01-05", bb.DAILY_END, "2011-01-04"),
                 ("one-minute, %d stocks, %s..%s" % (len(minute_stocks), days[0], days[-1]),
                  "1m", minute_stocks, days[0], days[-1], days[0])]
        print("load average %.1f %.1f %.1f" % os.getloadavg())
        for label, frequency, ids, start, end, first_bar_day in cases:
            bars = frames(ids, frequency, first_bar_day, end)
            first = datetime.date.fromisoformat(start)
            best_ours = best_theirs = float("inf")
            for i in range(a.rounds):
                ours = run_engine(start, end, frequency, ids, home)
                theirs = run_backtrader(bars, first, len(ids), 100000000, frequency == "1d")
                if i == 0:
                    compare(ours, theirs)
                best_ours = min(best_ours, ours[0])
                best_theirs = min(best_theirs, theirs[0])
            n_bars = ours[3]
            print("%s: %d bars, %d trades, final value %.2f" % (label, n_bars, len(ours[1]),
                                                                 ours[2]))
            print("  engine stand-in + system modules: %.2f s, %.0f bars/s" % (
                best_ours, n_bars / best_ours))
            print("  backtrader:                       %.2f s, %.0f bars/s" % (
                best_theirs, n_bars / best_theirs))
            print("  ratio: %.2fx backtrader's bars per second" % (best_theirs / best_ours))
            sys.stdout.flush()
    finally:
        bb.remove_dirs(home, data_path, a.keep or a.data_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
