"""One stock fill through the compiled modules against the same logic in plain Python.

Run by hand after a build: .venv/bin/python bench/bench_fill.py [--rounds R]

The models of bench/fill_models.py are the contenders. Before timing, every operation is run
through both and its results (values and their types) are checked equal. The two contenders
alternate in each round; the best round counts."""
import argparse
import os
import sys
import timeit
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fill_models as py  # noqa: E402
from corvane import _toolkit_selftest as tk  # noqa: E402
from corvane.mod.stock import order as c_order  # noqa: E402
from corvane.mod.stock import trade as c_trade  # noqa: E402
from corvane.mod.stock.bar import BarObject  # noqa: E402
from corvane.mod.stock.decider import commission as c_commission  # noqa: E402
from corvane.mod.stock.decider import slippage as c_slippage  # noqa: E402
from corvane.mod.stock.decider import tax as c_tax  # noqa: E402
from corvane.mod.stock.model import Instrument  # noqa: E402
from zmquant.const import POSITION_EFFECT, SIDE  # noqa: E402
from zmquant.environment import Environment  # noqa: E402

SYMBOL = "000001.XSHE"
INSTRUMENT = Instrument({"order_book_id": SYMBOL, "type": "stock"})
RECORD = {"open": 10.0, "close": 10.5, "high": 11.0, "low": 9.5, "volume": 100.0}


def install_environment():
    Environment._env = types.SimpleNamespace(
        calendar_dt="2024-01-02 09:31", trading_dt="2024-01-02 09:31",
        data_proxy=types.SimpleNamespace(instruments=lambda obid: INSTRUMENT),
        get_instrument=lambda symbol: INSTRUMENT,
        config=types.SimpleNamespace(base=types.SimpleNamespace(frequency="1m")))


class Side(object):
    """One contender: the order and trade classes and the three cost models."""

    def __init__(self, order_cls, market, trade_cls, commission, tax, slippage):
        self.Order, self.market, self.Trade = order_cls, market, trade_cls
        self.commission, self.tax, self.slippage = commission, tax, slippage

    def fill(self, side):
        order = self.Order.__from_create__(SYMBOL, 1000, side, self.market, POSITION_EFFECT.OPEN)
        price = self.slippage.get_trade_price(side, 10.0)
        trade = self.Trade.__from_create__(order.order_id, price, order.quantity, order.side,
                                           POSITION_EFFECT.OPEN, order.order_book_id)
        trade._commission = self.commission.get_commission(trade)
        trade._tax = self.tax.get_tax(trade)
        order.fill(trade)
        return order


def typed(value):
    return type(value).__name__, value


def fill_result(order):
    return [typed(v) for v in (order.filled_quantity, order.avg_price, order.transaction_cost,
                               order.status, order.unfilled_quantity)]


def operations(side):
    """name -> (callable, result reader); the callables are what is timed."""
    big = side.Order.__from_create__(SYMBOL, 10 ** 12, SIDE.BUY, side.market, POSITION_EFFECT.OPEN)
    one = side.Trade.__from_create__(1, 10.0, 1, SIDE.SELL, POSITION_EFFECT.OPEN, SYMBOL,
                                     commission=5, tax=0.01)
    probe = side.probe
    bar = side.bar
    create_order = side.Order.__from_create__
    create_trade = side.Trade.__from_create__
    market = side.market
    get_commission = side.commission.get_commission
    get_tax = side.tax.get_tax
    get_trade_price = side.slippage.get_trade_price
    fill = side.fill
    buy, sell, open_ = SIDE.BUY, SIDE.SELL, POSITION_EFFECT.OPEN

    def bar_reads():
        return bar.open, bar.close, bar.high, bar.low, bar.volume

    return {
        "fill path, buy": (lambda: fill(buy), fill_result),
        "fill path, sell": (lambda: fill(sell), fill_result),
        "Order.__from_create__": (
            lambda: create_order(SYMBOL, 1000, buy, market, open_),
            lambda o: [typed(getattr(o, k)) for k in ("_quantity", "_status", "_type",
                                                       "_frozen_price", "_avg_price")]),
        "Trade.__from_create__": (
            lambda: create_trade(1, 10.0, 1000, buy, open_, SYMBOL),
            lambda t: [typed(getattr(t, k)) for k in ("_price", "_amount", "_commission",
                                                       "_tax", "_close_today_amount")]),
        "order.fill": (lambda: big.fill(one), lambda _: [typed(big.transaction_cost)]),
        "get_commission": (lambda: get_commission(one), typed),
        "get_tax": (lambda: get_tax(one), typed),
        "get_trade_price": (lambda: get_trade_price(buy, 10.0), typed),
        "order property (quantity)": (lambda: big.quantity, typed),
        "five bar field reads": (bar_reads, lambda r: [typed(v) for v in r]),
        "no-op method call": (probe.noop, typed),
        "property read": (lambda: probe.value, typed),
    }


def best(fn, number, rounds):
    return min(timeit.repeat(fn, number=number, repeat=rounds)) / number * 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=100000)
    args = parser.parse_args()
    install_environment()

    cpp = Side(c_order.Order, c_order.MarketOrder(), c_trade.Trade,
               c_commission.StockCommission(1), c_tax.StockTax(), c_slippage.StockPriceSlippage())
    cpp.probe = tk.make_class(types.ModuleType("probe_scope"), object)(7)
    cpp.bar = BarObject(INSTRUMENT, RECORD)
    pyc = Side(py.Order, py.MarketOrder(), py.Trade, py.StockCommission(1), py.StockTax(),
               py.StockPriceSlippage())
    pyc.probe = py.Probe(7)
    pyc.bar = py.Bar(INSTRUMENT, RECORD)

    ops_c, ops_p = operations(cpp), operations(pyc)
    # The same answers, values and types, before any timing.
    for name, (fn_c, read_c) in ops_c.items():
        fn_p, read_p = ops_p[name]
        got_c, got_p = read_c(fn_c()), read_p(fn_p())
        assert got_c == got_p, (name, got_c, got_p)

    print("| operation | C++ ns | Python ns | ratio |")
    print("|---|---|---|---|")
    for name in ops_c:
        t_c = t_p = float("inf")
        for _ in range(args.rounds):
            t_c = min(t_c, best(ops_c[name][0], args.number, 1))
            t_p = min(t_p, best(ops_p[name][0], args.number, 1))
        print("| %s | %.0f | %.0f | %.2fx |" % (name, t_c, t_p, t_c / t_p))


if __name__ == "__main__":
    main()
