"""Option holding: the C++ class against the same model written in Python.

Run by hand: .venv/bin/python bench/option_holding_bench.py

Both classes run against one fake engine environment (instrument lookup, price board, data
source and proxy, broker without open orders). Every measured operation is first checked to
give equal answers on both classes.
"""
import datetime
import math
import timeit
import types

from corvane.mod.stock.position_model.option_holding import OptionHolding
from corvane.mod.stock.trade import Trade
from zmquant.const import DEFAULT_ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from zmquant.environment import Environment
from zmquant.model.base_position import BasePosition

OBID = "10002345.SH"
DAY = datetime.datetime(2020, 6, 22, 14, 0)


class PyOptionHolding(BasePosition):
    """The same model in Python, member by member."""

    __abandon_properties__ = []

    def __init__(self, order_book_id):
        super(PyOptionHolding, self).__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_avg_open_price = 0.0
        self._sell_avg_open_price = 0.0
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._history_buy_holding_list = []
        self._history_sell_holding_list = []
        self._is_settled = False
        self._is_pre_before_trading = False
        self._is_before_trading = False
        self._settle_price = self.NaN
        self._buy_realized_pnl_before_settle = 0.0
        self._sell_realized_pnl_before_settle = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0
        self._buy_avg_holding_price_before_settle = 0.0
        self._sell_avg_holding_price_before_settle = 0.0
        self._old_buy_pnl = 0.0
        self._old_sell_pnl = 0.0

    def get_state(self):
        return {
            "order_book_id": self._order_book_id,
            "last_price": self.last_price,
            "buy_old_holding_list": list(self._buy_old_holding_list),
            "sell_old_holding_list": list(self._sell_old_holding_list),
            "buy_today_holding_list": list(self._buy_today_holding_list),
            "sell_today_holding_list": list(self._sell_today_holding_list),
            "buy_avg_open_price": self._buy_avg_open_price,
            "sell_avg_open_price": self._sell_avg_open_price,
            "buy_transaction_cost": self._buy_transaction_cost,
            "sell_transaction_cost": self._sell_transaction_cost,
            "history_buy_holding_list": list(self._history_buy_holding_list),
            "history_sell_holding_list": list(self._history_sell_holding_list),
            "is_settled": self._is_settled,
            "is_pre_before_trading": self._is_pre_before_trading,
            "is_before_trading": self._is_before_trading,
            "buy_realized_pnl_before_settle": self._buy_realized_pnl_before_settle,
            "sell_realized_pnl_before_settle": self._sell_realized_pnl_before_settle,
            "buy_realized_pnl": self._buy_realized_pnl,
            "sell_realized_pnl": self._sell_realized_pnl,
            "buy_avg_holding_price_before_settle": self._buy_avg_holding_price_before_settle,
            "sell_avg_holding_price_before_settle": self._sell_avg_holding_price_before_settle,
            "old_buy_pnl": self._old_buy_pnl,
            "old_sell_pnl": self._old_sell_pnl,
        }

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.OPTION.name

    @property
    def transaction_cost(self):
        return self._buy_transaction_cost + self._sell_transaction_cost

    @property
    def open_orders(self):
        return Environment.get_instance().broker.get_open_orders(self.order_book_id)

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def _buy_holding_cost(self):
        cost = 0
        for price, quantity in self.buy_holding_list:
            cost += price * quantity * self.contract_multiplier
        return cost

    @property
    def _sell_holding_cost(self):
        cost = 0
        for price, quantity in self.sell_holding_list:
            cost += price * quantity * self.contract_multiplier
        return cost

    @property
    def buy_margin(self):
        return self._buy_holding_cost

    @property
    def sell_margin(self):
        return self._sell_holding_cost

    @property
    def margin(self):
        return self.buy_margin + self.sell_margin

    @property
    def buy_old_quantity(self):
        return sum(quantity for _, quantity in self._buy_old_holding_list)

    @property
    def sell_old_quantity(self):
        return sum(quantity for _, quantity in self._sell_old_holding_list)

    @property
    def buy_today_quantity(self):
        return sum(quantity for _, quantity in self._buy_today_holding_list)

    @property
    def sell_today_quantity(self):
        return sum(quantity for _, quantity in self._sell_today_holding_list)

    @property
    def buy_quantity(self):
        return self.buy_old_quantity + self.buy_today_quantity

    @property
    def sell_quantity(self):
        return self.sell_old_quantity + self.sell_today_quantity

    def _close_order_quantity(self, side):
        quantity = 0
        for order in self.open_orders:
            if order.side == side:
                effect = order.offset_flag
                if effect == POSITION_EFFECT.CLOSE or effect == POSITION_EFFECT.CLOSE_TODAY:
                    quantity += order.unfilled_quantity
        return quantity

    @property
    def buy_close_order_quantity(self):
        return self._close_order_quantity(SIDE.BUY)

    @property
    def sell_close_order_quantity(self):
        return self._close_order_quantity(SIDE.SELL)

    @property
    def closable_buy_quantity(self):
        return self.buy_quantity - self.sell_close_order_quantity

    @property
    def closable_sell_quantity(self):
        return self.sell_quantity - self.buy_close_order_quantity

    @property
    def buy_avg_holding_price(self):
        if self.buy_quantity == 0:
            return 0
        return self._buy_holding_cost / self.contract_multiplier / self.buy_quantity

    @property
    def sell_avg_holding_price(self):
        if self.sell_quantity == 0:
            return 0
        return self._sell_holding_cost / self.contract_multiplier / self.sell_quantity

    @property
    def buy_realized_pnl(self):
        return self._buy_realized_pnl_before_settle if self._is_settled else self._buy_realized_pnl

    @property
    def sell_realized_pnl(self):
        if self._is_settled:
            return self._sell_realized_pnl_before_settle
        return self._sell_realized_pnl

    @property
    def realtime_daily_pnl(self):
        return ((self.last_price - self.buy_avg_holding_price) * self.buy_quantity
                * self.contract_multiplier
                + (self.sell_avg_holding_price - self.last_price) * self.sell_quantity
                * self.contract_multiplier) + self._buy_realized_pnl + self._sell_realized_pnl

    @property
    def buy_avg_holding_price_before_settle(self):
        if self._is_settled:
            return self._buy_avg_holding_price_before_settle
        return self.buy_avg_holding_price

    @property
    def sell_avg_holding_price_before_settle(self):
        if self._is_settled:
            return self._sell_avg_holding_price_before_settle
        return self.sell_avg_holding_price

    @property
    def buy_holding_pnl(self):
        return ((self.last_price - self.buy_avg_holding_price_before_settle) * self.buy_quantity
                * self.contract_multiplier)

    @property
    def sell_holding_pnl(self):
        return ((self.sell_avg_holding_price_before_settle - self.last_price) * self.sell_quantity
                * self.contract_multiplier)

    @property
    def buy_daily_pnl(self):
        return self.buy_holding_pnl + self.buy_realized_pnl

    @property
    def sell_daily_pnl(self):
        return self.sell_holding_pnl + self.sell_realized_pnl

    @property
    def buy_pnl(self):
        if self._is_settled:
            return self._old_buy_pnl
        return self._old_buy_pnl + self.buy_daily_pnl

    @property
    def sell_pnl(self):
        if self._is_settled:
            return self._old_sell_pnl
        return self._old_sell_pnl + self.sell_daily_pnl

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def buy_avg_open_price(self):
        return self._buy_avg_open_price

    @property
    def sell_avg_open_price(self):
        return self._sell_avg_open_price

    @property
    def market_value(self):
        return (self.buy_quantity - self.sell_quantity) * self.last_price * self.contract_multiplier

    @property
    def buy_market_value(self):
        return self.buy_quantity * self.last_price * self.contract_multiplier

    @property
    def sell_market_value(self):
        return self.sell_quantity * self.last_price * self.contract_multiplier

    @property
    def last_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        if self._is_settled:
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, env.calendar_dt)
        if self._is_pre_before_trading:
            pre_trade_dt = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._last_price == self._last_price:
                return self._last_price
            return env.data_source.get_settle_price(instrument, pre_trade_dt)
        if self._is_before_trading:
            pre_trade_dt = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, pre_trade_dt)
        if self._last_price == self._last_price:
            return self._last_price
        return env.price_board.get_open_price(self._order_book_id)

    @property
    def prev_settle_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        return env.data_source.get_pre_settle_price(instrument, env.calendar_dt)

    @property
    def markup(self):
        change = self.last_price - self.prev_settle_price
        prev = self.prev_settle_price
        if prev == 0:
            return self.NaN
        return change / prev

    def record_holding_price(self):
        self._buy_avg_holding_price_before_settle = self.buy_avg_holding_price
        self._sell_avg_holding_price_before_settle = self.sell_avg_holding_price

    def update_last_price(self):
        price = Environment.get_instance().price_board.get_open_price(self._order_book_id)
        if price == price:
            self._last_price = price

    def _margin_of(self, quantity, price):
        return quantity * self.contract_multiplier * price

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    def _close_holding(self, trade):
        left_quantity = trade.last_quantity
        delta = 0
        if trade.side == SIDE.BUY:
            old_name, today_name = "_sell_old_holding_list", "_sell_today_holding_list"
        else:
            old_name, today_name = "_buy_old_holding_list", "_buy_today_holding_list"
        old_list = getattr(self, old_name)
        if old_list:
            old_price, old_quantity = old_list.pop()
            if old_quantity > left_quantity:
                consumed_quantity = left_quantity
                setattr(self, old_name, [(old_price, old_quantity - left_quantity)])
            else:
                consumed_quantity = old_quantity
            left_quantity -= consumed_quantity
            delta += self._cal_realized_pnl(old_price, trade.last_price, trade.side,
                                            consumed_quantity)
        while True:
            if left_quantity <= 0:
                break
            today = getattr(self, today_name)
            if not today:
                break
            oldest_price, oldest_quantity = today.pop()
            if oldest_quantity > left_quantity:
                consumed_quantity = left_quantity
                today.append((oldest_price, oldest_quantity - left_quantity))
            else:
                consumed_quantity = oldest_quantity
            left_quantity -= consumed_quantity
            delta += self._cal_realized_pnl(oldest_price, trade.last_price, trade.side,
                                            consumed_quantity)
        return delta

    def apply_trade(self, trade):
        trade_quantity = trade.last_quantity
        avg_commission = trade.commission / trade_quantity
        if trade.side == SIDE.BUY:
            if trade.position_effect == POSITION_EFFECT.OPEN:
                self._buy_avg_open_price = (
                    (self._buy_avg_open_price * self.buy_quantity
                     + trade_quantity * trade.last_price)
                    / (self.buy_quantity + trade_quantity))
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (trade.last_price, trade_quantity))
                self._history_buy_holding_list.insert(0, (
                    trade.last_price, trade_quantity, Environment.get_instance().trading_dt,
                    avg_commission))
                return -1 * self._margin_of(trade_quantity, trade.last_price)
            old_margin = self.margin
            self._sell_transaction_cost += trade.transaction_cost
            delta_realized_pnl = self._close_holding(trade)
            self._sell_realized_pnl += delta_realized_pnl
            return old_margin - self.margin
        if trade.position_effect == POSITION_EFFECT.OPEN:
            self._sell_avg_open_price = (
                (self._sell_avg_open_price * self.sell_quantity
                 + trade_quantity * trade.last_price)
                / (self.sell_quantity + trade_quantity))
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (trade.last_price, trade_quantity))
            self._history_sell_holding_list.insert(0, (
                trade.last_price, trade_quantity, Environment.get_instance().trading_dt,
                avg_commission))
            return -1 * self._margin_of(trade_quantity, trade.last_price)
        old_margin = self.margin
        self._buy_transaction_cost += trade.transaction_cost
        delta_realized_pnl = self._close_holding(trade)
        self._buy_realized_pnl += delta_realized_pnl
        return old_margin - self.margin

    def apply_settlement(self):
        self._buy_realized_pnl_before_settle = self._buy_realized_pnl
        self._sell_realized_pnl_before_settle = self._sell_realized_pnl
        self._old_buy_pnl += self.buy_daily_pnl
        self._old_sell_pnl += self.sell_daily_pnl
        env = Environment.get_instance()
        settle_price = env.data_proxy.get_settle_price(self.order_book_id, env.calendar_dt)
        self._buy_old_holding_list = [(settle_price, self.buy_quantity)]
        self._sell_old_holding_list = [(settle_price, self.sell_quantity)]
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0

    def output_json(self):
        markup = self.markup
        buy_row = {
            "symbol_ty": "CUSTOM", "asset_code": self.order_book_id,
            "profit_and_loss": self.buy_pnl, "avg_price": self.buy_avg_open_price,
            "close_price": self.last_price, "pos_amount": self.buy_quantity,
            "pos_value": self.buy_quantity * self.last_price * self.contract_multiplier,
            "pos_type": "OPTION", "pos_direction": "LONG", "margin": self.buy_margin,
            "markup": markup,
        }
        sell_row = {
            "symbol_ty": "CUSTOM", "asset_code": self.order_book_id,
            "profit_and_loss": self.sell_pnl, "avg_price": self.sell_avg_open_price,
            "close_price": self.last_price, "pos_amount": self.sell_quantity,
            "pos_value": self.sell_quantity * self.last_price * self.contract_multiplier,
            "pos_type": "OPTION", "pos_direction": "SHORT", "margin": self.sell_margin,
            "markup": markup,
        }
        return [row for row in (buy_row, sell_row) if row["pos_amount"] != 0]


def install_env():
    instrument = types.SimpleNamespace(order_book_id=OBID, contract_multiplier=10000)
    env = types.SimpleNamespace(
        calendar_dt=DAY,
        trading_dt=DAY,
        get_instrument=lambda order_book_id: instrument,
        price_board=types.SimpleNamespace(get_open_price=lambda order_book_id: 0.55),
        data_source=types.SimpleNamespace(get_pre_settle_price=lambda instrument, dt: 0.5,
                                          get_settle_price=lambda instrument, dt: 0.6,
                                          get_pre_trade_date=lambda dt: dt),
        data_proxy=types.SimpleNamespace(get_settle_price=lambda order_book_id, dt: 0.6),
        broker=types.SimpleNamespace(get_open_orders=lambda order_book_id: []),
    )
    Environment._env = env
    return env


def fill(side, effect, quantity, price):
    return Trade.__from_create__(1, price, quantity, side, effect, OBID, commission=1.5)


def trading_day(cls):
    """A day of a small account: opens on both sides, a settlement, then closes."""
    h = cls(OBID)
    for price in (0.5, 0.52, 0.48):
        h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.OPEN, 2, price))
        h.apply_trade(fill(SIDE.SELL, POSITION_EFFECT.OPEN, 1, price))
    h.update_last_price()
    h.record_holding_price()
    h.apply_settlement()
    h.apply_trade(fill(SIDE.SELL, POSITION_EFFECT.CLOSE, 3, 0.6))
    h.apply_trade(fill(SIDE.BUY, POSITION_EFFECT.OPEN, 1, 0.61))
    return h


def equal(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


def main():
    install_env()
    cpp, py = trading_day(OptionHolding), trading_day(PyOptionHolding)
    reads = ["buy_quantity", "margin", "market_value", "pnl", "realtime_daily_pnl", "last_price",
             "buy_avg_holding_price", "markup", "closable_buy_quantity"]
    for name in reads:
        assert equal(getattr(cpp, name), getattr(py, name)), name
    assert cpp.output_json() == py.output_json()
    assert cpp.get_state() == py.get_state()

    cases = [("read %s" % name, "h.%s" % name) for name in reads]
    cases += [("output_json()", "h.output_json()"), ("get_state()", "h.get_state()")]
    open_fill = fill(SIDE.BUY, POSITION_EFFECT.OPEN, 1, 0.5)
    close_fill = fill(SIDE.SELL, POSITION_EFFECT.CLOSE, 1, 0.55)
    cases.append(("apply_trade open+close", "h.apply_trade(o); h.apply_trade(c)"))

    print("%-32s %12s %12s %8s" % ("operation", "Python µs", "C++ µs", "ratio"))
    for label, stmt in cases:
        times = []
        for cls in (PyOptionHolding, OptionHolding):
            h = trading_day(cls)
            ns = {"h": h, "o": open_fill, "c": close_fill}
            number = 20000
            best = min(timeit.repeat(stmt, globals=ns, number=number, repeat=5))
            times.append(best / number * 1e6)
        print("%-32s %12.2f %12.2f %7.2fx" % (label, times[0], times[1], times[0] / times[1]))


if __name__ == "__main__":
    main()
