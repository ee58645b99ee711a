"""Fills through FuturesHolding against a plain-Python holding following the same rules.

Run by hand after a build: .venv/bin/python bench/futures_holding_bench.py [--fills N]

Each step applies one fill and reads what a settlement and the futures account read of the
holding: the returned cash, `margin`, `holding_pnl` and `profit_rate`. Every 40 fills the day
rolls (apply_settlement, init_position_state, end_settlement), so closes meet both carried
and today's tranches. The answers of both contenders are checked equal before timing.
"""
import argparse
import datetime
import logging
import math
import random
import time

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.position_model.futures_holding import FuturesHolding
from corvane.mod.stock.trade import Trade
from corvane.mod.stock.utils import update_invalid_nan
from corvane.mod.stock.utils.const import POSITION_EFFECT as EFFECT
from zmquant.const import POSITION_EFFECT, SIDE
from zmquant.environment import Environment
from zmquant.model.base_position import BasePosition
from zmquant.utils.logger import user_system_log

CONTRACTS = {"RB2105": INSTRUMENT_TYPE.FUTURES.value, "T2106": INSTRUMENT_TYPE.BOND_FUTURES.value,
             "XC2105": INSTRUMENT_TYPE.OPTION.value}


class PyFuturesHolding(BasePosition):
    """The holding in plain Python: the same fields, reads and arithmetic, in the same order."""

    def __init__(self, order_book_id):
        super(PyFuturesHolding, self).__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0
        self._buy_avg_open_price = 0.0
        self._sell_avg_open_price = 0.0
        self._settle_price = 0.0
        self._is_settled = False
        self._is_trading = False
        self._position_days = None
        self._max_profit_rate = 0

    # quantities

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    @property
    def buy_old_quantity(self):
        return sum(q for _, q in self._buy_old_holding_list)

    @property
    def sell_old_quantity(self):
        return sum(q for _, q in self._sell_old_holding_list)

    @property
    def long_today_amount(self):
        return sum(q for _, q in self._buy_today_holding_list)

    @property
    def short_today_amount(self):
        return sum(q for _, q in self._sell_today_holding_list)

    @property
    def long_amount(self):
        return self.buy_old_quantity + self.long_today_amount

    @property
    def short_amount(self):
        return self.sell_old_quantity + self.short_today_amount

    @property
    def quantity(self):
        return self.long_amount + self.short_amount

    # margins and prices

    @property
    def long_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self._order_book_id, "long")

    @property
    def short_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self._order_book_id, "short")

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def _buy_holding_cost(self):
        total = 0
        for price, quantity in self.buy_holding_list:
            total += price * quantity * self.contract_multiplier
        return total

    @property
    def _sell_holding_cost(self):
        total = 0
        for price, quantity in self.sell_holding_list:
            total += price * quantity * self.contract_multiplier
        return total

    @property
    def long_margin(self):
        if self._is_settled:
            total = 0
            for _, quantity in self.buy_holding_list:
                total += self._settle_price * quantity * self.contract_multiplier
            return total * self.long_margin_rate
        return self._buy_holding_cost * self.long_margin_rate

    @property
    def short_margin(self):
        if self._is_settled:
            total = 0
            for _, quantity in self.sell_holding_list:
                total += self._settle_price * quantity * self.contract_multiplier
            return total * self.short_margin_rate
        return self._sell_holding_cost * self.short_margin_rate

    @property
    def margin(self):
        return self.long_margin + self.short_margin

    @property
    def buy_avg_holding_price(self):
        if self.long_amount == 0:
            return 0
        return self._buy_holding_cost / self.long_amount / self.contract_multiplier

    @property
    def sell_avg_holding_price(self):
        if self.short_amount == 0:
            return 0
        return self._sell_holding_cost / self.short_amount / self.contract_multiplier

    @property
    def transaction_cost(self):
        return self._buy_transaction_cost + self._sell_transaction_cost

    @property
    @update_invalid_nan
    def last_price(self):
        if self._is_settled:
            return self._settle_price
        return Environment.get_instance().price_board.get_last_price(self._order_book_id)

    @property
    def datetime(self):
        return Environment.get_instance().calendar_dt

    def _margin_of(self, quantity, price):
        instrument = Environment.get_instance().data_proxy.instruments(self._order_book_id)
        return quantity * instrument.contract_multiplier * price

    def update_settle_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        price = env.data_source.get_settle_price(instrument, env.calendar_dt)
        if price != price:
            price = env.price_board.get_last_price(self._order_book_id)
        found = price == price
        if found:
            self._settle_price = price
        else:
            user_system_log.warn("%s 无结算价和最新价，持仓保持原价" % self._order_book_id)
        self._settle_price_missing = not found

    # profit

    @property
    @update_invalid_nan
    def buy_holding_pnl(self):
        return (self.last_price - self.buy_avg_holding_price) * self.long_amount * \
            self.contract_multiplier

    @property
    @update_invalid_nan
    def sell_holding_pnl(self):
        return (self.sell_avg_holding_price - self.last_price) * self.short_amount * \
            self.contract_multiplier

    @property
    def holding_pnl(self):
        return self.buy_holding_pnl + self.sell_holding_pnl

    @property
    @update_invalid_nan
    def buy_pnl(self):
        return (self.last_price - self._buy_avg_open_price) * self.long_amount * \
            self.contract_multiplier

    @property
    @update_invalid_nan
    def sell_pnl(self):
        return (self._sell_avg_open_price - self.last_price) * self.short_amount * \
            self.contract_multiplier

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def avg_price(self):
        value = quantity = 0
        for basis, held in ((self._sell_avg_open_price, self.short_amount),
                            (self._buy_avg_open_price, self.long_amount)):
            if held == 0:
                continue
            value += basis * held
            quantity += held
        if quantity == 0:
            return 0
        return value / quantity

    @property
    def cost(self):
        return self.avg_price * self.quantity * self.contract_multiplier + self.transaction_cost

    @property
    def profit_rate(self):
        if self.cost == 0:
            return 0
        return self.pnl / self.cost

    # fills

    def apply_trade(self, trade):
        trade_quantity = trade.last_quantity
        if self._position_days is None:
            self._position_days = self.datetime
        if trade.side == SIDE.BUY:
            if trade.position_effect == EFFECT.OPEN:
                self._buy_avg_open_price = (
                    self._buy_avg_open_price * self.long_amount + trade_quantity *
                    trade.last_price) / (self.long_amount + trade_quantity)
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (trade.last_price, trade_quantity))
                return -1 * self._margin_of(trade_quantity, trade.last_price) * \
                    self.long_margin_rate
            old_margin = self.margin
            self._sell_transaction_cost += trade.transaction_cost
            if trade.position_effect == EFFECT.CLOSE_ONLY_TODAY:
                delta = self._close_today_holding(trade)
            else:
                delta = self._close_holding(trade)
            self._sell_realized_pnl += delta
            return (old_margin - self.margin) + delta
        if trade.position_effect == EFFECT.OPEN:
            self._sell_avg_open_price = (
                self._sell_avg_open_price * self.short_amount + trade_quantity *
                trade.last_price) / (self.short_amount + trade_quantity)
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (trade.last_price, trade_quantity))
            return -1 * self._margin_of(trade_quantity, trade.last_price) * \
                self.short_margin_rate
        old_margin = self.margin
        self._buy_transaction_cost += trade.transaction_cost
        if trade.position_effect == EFFECT.CLOSE_ONLY_TODAY:
            delta = self._close_today_holding(trade)
        else:
            delta = self._close_holding(trade)
        self._buy_realized_pnl += delta
        return (old_margin - self.margin) + delta

    def _lists(self, trade):
        if trade.side == SIDE.BUY:
            return "_sell_old_holding_list", self._sell_today_holding_list, "SHORT"
        return "_buy_old_holding_list", self._buy_today_holding_list, "LONG"

    def _today(self, trade, today, left, delta):
        while left > 0 and today:
            oldest_price, oldest_quantity = today.pop()
            if oldest_quantity > left:
                consumed = left
                today.append((oldest_price, oldest_quantity - left))
            else:
                consumed = oldest_quantity
            left -= consumed
            delta += self._cal_realized_pnl(oldest_price, trade.last_price, trade.side,
                                            consumed)
        return left, delta

    def _old(self, trade, old_name, left, delta):
        old = getattr(self, old_name)
        if not old:
            return left, delta
        old_price, old_quantity = old.pop()
        if old_quantity > left:
            consumed = left
            setattr(self, old_name, [(old_price, old_quantity - left)])
        else:
            consumed = old_quantity
        left -= consumed
        delta += self._cal_realized_pnl(old_price, trade.last_price, trade.side, consumed)
        return left, delta

    def _close(self, trade, order):
        left, delta = trade.last_quantity, 0
        old_name, today, direction = self._lists(trade)
        if order == "old first":
            left, delta = self._old(trade, old_name, left, delta)
            left, delta = self._today(trade, today, left, delta)
        else:
            left, delta = self._today(trade, today, left, delta)
            if order == "today first" and left > 0:
                left, delta = self._old(trade, old_name, left, delta)
        if left > 0:
            user_system_log.warn("%s 平仓数量超过%s持仓，未平数量 %s" % (
                self._order_book_id, direction, left))
        return delta

    def _close_today_holding(self, trade):
        return self._close(trade, "today only")

    def _close_holding(self, trade):
        instrument = Environment.get_instance().get_instrument(self._order_book_id)
        if instrument.type == INSTRUMENT_TYPE.FUTURES.value or \
                instrument.type == INSTRUMENT_TYPE.BOND_FUTURES.value:
            return self._close(trade, "today first")
        return self._close(trade, "old first")

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    # day cycle

    def apply_settlement(self):
        self._is_settled = True
        self.update_settle_price()
        if not self._max_profit_rate > self.profit_rate:
            self._max_profit_rate = self.profit_rate

    def init_position_state(self):
        settle = self._settle_price
        keep = getattr(self, "_settle_price_missing", False) or not (
            settle is not None and settle == settle and settle > 0)
        for old, today, amount in (("_buy_old_holding_list", "_buy_today_holding_list",
                                     self.long_amount),
                                   ("_sell_old_holding_list", "_sell_today_holding_list",
                                    self.short_amount)):
            price = settle
            if keep and amount != 0:
                value = 0
                for p, q in getattr(self, old) + getattr(self, today):
                    value += p * q
                price = value / amount
            setattr(self, old, [(price, amount)])
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0

    def end_settlement(self):
        self._is_settled = False


class Proxy(object):
    def __init__(self):
        records = {k: Instrument({"order_book_id": k, "type": t, "contract_multiplier": 10})
                   for k, t in CONTRACTS.items()}
        self.instruments = records.__getitem__


class Broker(object):
    def __init__(self):
        self.rates = {(k, d): r for k in CONTRACTS for d, r in (("long", 0.1), ("short", 0.12))}

    def get_margin_rate(self, order_book_id, direction):
        return self.rates[(order_book_id, direction)]


class Board(object):
    def __init__(self):
        self.prices = {}
        self.get_last_price = self.prices.__getitem__


class DayBars(object):
    def __init__(self):
        self.settle = {}

    def get_settle_price(self, instrument, dt):
        return self.settle[instrument.order_book_id]


def make_env():
    env = Environment()
    env.data_proxy, env.broker = Proxy(), Broker()
    env.price_board, env.data_source = Board(), DayBars()
    env.calendar_dt = env.trading_dt = datetime.datetime(2021, 3, 1, 21, 0)
    return env


def make_steps(n, seed=7):
    """Fills that keep each contract's book small: opens while a side is light, closes of
    every kind otherwise, never more than the side holds. Returns (order_book_id, trade,
    price) steps, with ("roll", None, None) at each day end."""
    rnd = random.Random(seed)
    # Quantity per contract and side of the tranches: [carried, today].
    held = {k: {SIDE.BUY: [0, 0], SIDE.SELL: [0, 0]} for k in CONTRACTS}
    price = {k: 4000.0 for k in CONTRACTS}
    steps = []
    for i in range(n):
        if i % 40 == 39:
            steps.append(("roll", None, None))
            for sides in held.values():
                for book in sides.values():
                    book[:] = [book[0] + book[1], 0]
        obid = rnd.choice(list(CONTRACTS))
        price[obid] = round(price[obid] + rnd.choice([-2.0, -1.0, 0.0, 1.0, 2.0]), 1)
        tranche_side = rnd.choice([SIDE.BUY, SIDE.SELL])
        book = held[obid][tranche_side]
        quantity = rnd.randint(1, 4)
        effect = rnd.choice([POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY,
                             POSITION_EFFECT.CLOSE_ONLY_TODAY])
        if effect == POSITION_EFFECT.CLOSE_ONLY_TODAY and book[1] == 0:
            effect = POSITION_EFFECT.CLOSE
        if sum(book) < 6 or rnd.random() < 0.4:
            effect, side = POSITION_EFFECT.OPEN, tranche_side
            book[1] += quantity
        else:
            # A buy closes short tranches, a sell long ones.
            side = SIDE.SELL if tranche_side == SIDE.BUY else SIDE.BUY
            if effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
                quantity = min(quantity, book[1])
                book[1] -= quantity
            else:
                quantity = min(quantity, sum(book))
                first = 0 if obid == "XC2105" else 1
                taken = min(quantity, book[first])
                book[first] -= taken
                book[1 - first] -= quantity - taken
        t = Trade.__from_create__(i, price[obid], quantity, side, effect, obid,
                                  commission=round(quantity * 1.3, 2), tax=0.0)
        steps.append((obid, t, price[obid]))
    return steps


def run(cls, env, steps, reads=True):
    """Applies the steps to fresh holdings of `cls`; returns what was read after each (only
    the returned cash without `reads`)."""
    holdings = {k: cls(k) for k in CONTRACTS}
    out = []
    append = out.append
    prices, settle = env.price_board.prices, env.data_source.settle
    for obid, trade, price in steps:
        if obid == "roll":
            for k, h in holdings.items():
                settle[k] = prices[k]
                h.apply_settlement()
                h.init_position_state()
                h.end_settlement()
            continue
        prices[obid] = price
        h = holdings[obid]
        append(h.apply_trade(trade))
        if not reads:
            continue
        append(h.margin)
        append(h.holding_pnl)
        append(h.profit_rate)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fills", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    # Over-closes and missing prices would warn; the steps make neither.
    logging.getLogger("zmquant.user_system_log").setLevel(logging.ERROR)
    env = make_env()
    steps = make_steps(args.fills)

    native, plain = run(FuturesHolding, env, steps), run(PyFuturesHolding, env, steps)
    assert len(native) == len(plain)
    for a, b in zip(native, plain):
        assert a == b or (math.isnan(a) and math.isnan(b)), (a, b)
    print("answers equal: %d values over %d fills" % (len(native), args.fills))

    for reads, title in ((True, "fill and settlement reads"), (False, "apply_trade alone")):
        best = {FuturesHolding: float("inf"), PyFuturesHolding: float("inf")}
        for _ in range(args.repeat):
            for cls in (FuturesHolding, PyFuturesHolding):
                start = time.perf_counter()
                run(cls, env, steps, reads)
                best[cls] = min(best[cls], time.perf_counter() - start)
        per = {cls: t / args.fills * 1e6 for cls, t in best.items()}
        print("%s: FuturesHolding %.2f us, plain Python %.2f us per fill, %.2fx" % (
            title, per[FuturesHolding], per[PyFuturesHolding],
            per[PyFuturesHolding] / per[FuturesHolding]))


if __name__ == "__main__":
    main()
