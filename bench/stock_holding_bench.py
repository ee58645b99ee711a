"""Stock fills through StockHolding.apply_trade, plus the valuation a settlement reads, against
a plain-Python holding that follows the same rules.

Run by hand after a build: .venv/bin/python bench/stock_holding_bench.py
"""
import datetime
import math
import random
import time
import types

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.position_model.stock_holding import StockHolding
from corvane.mod.stock.trade import Trade
from corvane.mod.stock.utils import update_invalid_nan
from zmquant.const import DEFAULT_ACCOUNT_TYPE, SIDE
from zmquant.environment import Environment
from zmquant.model.base_position import BasePosition

FILLS = 100000


class PyStockHolding(BasePosition):
    """The fill arithmetic and the valuation properties, written in Python."""

    stock_t1 = True

    def __init__(self, order_book_id):
        super(PyStockHolding, self).__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0
        self._non_closable = 0
        self._frozen = 0
        self._transaction_cost = 0
        self._position_days = None
        self._max_profit_rate = 0

    @property
    def datetime(self):
        return Environment.get_instance().calendar_dt

    def apply_trade(self, trade):
        if self._position_days is None:
            self._position_days = self.datetime
        cost = trade.transaction_cost
        self._transaction_cost += cost
        quantity = trade.last_quantity
        if trade.side == SIDE.BUY:
            self._avg_price = (self._avg_price * self._quantity + quantity * trade.last_price
                               + cost) / (self._quantity + quantity)
            self._quantity += quantity
            if self.stock_t1 and self._instrument.type != INSTRUMENT_TYPE.CBOND.value:
                self._non_closable += quantity
        else:
            self._quantity -= quantity
            if self._quantity:
                self._avg_price += cost / self._quantity
            else:
                self._avg_price = 0
            self._frozen -= quantity

    def apply_settlement(self):
        self._non_closable = 0
        if self._max_profit_rate > self.profit_rate:
            return
        self._max_profit_rate = self.profit_rate

    @property
    def quantity(self):
        return self._quantity

    @property
    def transaction_cost(self):
        return self._transaction_cost

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK.name

    @property
    def cost(self):
        return self.avg_price * self._quantity + self.transaction_cost

    @property
    def profit_rate(self):
        if self.cost == 0:
            return 0
        return self.pnl / self.cost

    @property
    @update_invalid_nan
    def avg_price(self):
        if math.isnan(self._avg_price) or math.isinf(self._avg_price):
            return 0
        return self._avg_price

    @property
    @update_invalid_nan
    def last_price(self):
        if self._last_price == self._last_price:
            return self._last_price
        return Environment.get_instance().price_board.get_last_price(self._order_book_id)

    @property
    @update_invalid_nan
    def pnl(self):
        res = self._quantity * (self.last_price - self._avg_price)
        if math.isnan(res) or math.isinf(res):
            return 0
        return res

    @property
    @update_invalid_nan
    def market_value(self):
        return self._quantity * self.last_price


def make_fills(kind):
    """Buys and sells of whole lots at cent prices; sells never exceed the holding."""
    rng = random.Random(7)
    fills, held = [], 0
    for _ in range(FILLS):
        price = round(rng.uniform(5, 50), 2)
        if held and rng.random() < 0.45:
            quantity, side = rng.randint(1, held // 100) * 100, SIDE.SELL
            held -= quantity
        else:
            quantity, side = rng.randint(1, 20) * 100, SIDE.BUY
            held += quantity
        cost = round(max(5.0, quantity * price * 0.0003), 2)
        if kind == "Trade":
            fills.append(Trade.__from_create__(1, price, quantity, side, None, "000001.SZ",
                                               commission=cost))
        else:
            fills.append(types.SimpleNamespace(side=side, last_quantity=quantity,
                                               last_price=price, transaction_cost=cost))
    return fills


def run(cls, fills, settle):
    holding = cls("000001.SZ")
    holding._last_price = 10.0
    start = time.perf_counter()
    if settle:
        for trade in fills:
            holding.apply_trade(trade)
            holding.market_value, holding.pnl, holding.transaction_cost
            holding.apply_settlement()
    else:
        for trade in fills:
            holding.apply_trade(trade)
    elapsed = time.perf_counter() - start
    return elapsed, holding


def state(h):
    return (h._quantity, h._avg_price, h._non_closable, h._frozen, h._transaction_cost,
            h._max_profit_rate, type(h._avg_price), type(h._max_profit_rate))


def main():
    env = Environment()
    env.calendar_dt = env.trading_dt = datetime.datetime(2021, 1, 4, 9, 31)
    proxy = {"000001.SZ": Instrument({"order_book_id": "000001.SZ", "type": "CS"})}
    env.data_proxy = types.SimpleNamespace(instruments=proxy.__getitem__)
    for kind in ["plain fills", "Trade"]:
        fills = make_fills(kind)
        for settle in (False, True):
            _, a = run(StockHolding, fills, settle)
            _, b = run(PyStockHolding, fills, settle)
            assert state(a) == state(b), (state(a), state(b))
            best_c = min(run(StockHolding, fills, settle)[0] for _ in range(7))
            best_p = min(run(PyStockHolding, fills, settle)[0] for _ in range(7))
            label = "%s, %s" % (kind, "with settlement reads" if settle else "apply_trade only")
            print("%-45s C++ %.3f us  Python %.3f us  ratio %.2fx" % (
                label, best_c / FILLS * 1e6, best_p / FILLS * 1e6, best_p / best_c))


if __name__ == "__main__":
    main()
