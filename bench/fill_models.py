"""Plain-Python models of the stock fill path, written to the same behaviour as the compiled
modules, for the fill benchmark (bench_fill.py). One small class per module."""
from collections import defaultdict

from corvane.mod.stock.model import PerShare, PerTrade
from zmquant.const import ORDER_STATUS, ORDER_TYPE, SIDE
from zmquant.environment import Environment
from zmquant.utils import id_gen


class MarketOrder(object):
    def get_limit_price(self):
        return None


class LimitOrder(object):
    def __init__(self, limit_price):
        self.limit_price = float(limit_price)

    def get_limit_price(self):
        return self.limit_price


class Order(object):
    """corvane.mod.stock.order.Order"""

    def __init__(self):
        self._order_id = None
        self._secondary_order_id = None
        self._calendar_dt = None
        self._trading_dt = None
        self._quantity = None
        self._order_book_id = None
        self._side = None
        self._position_effect = None
        self._message = None
        self._filled_quantity = None
        self._status = None
        self._frozen_price = None
        self._type = None
        self._avg_price = None
        self._transaction_cost = None

    @classmethod
    def order_id_gen(cls):
        try:
            return next(cls._order_id_gen)
        except Exception:
            cls._order_id_gen = id_gen()
            return next(cls._order_id_gen)

    @classmethod
    def __from_create__(cls, order_book_id, quantity, side, style, position_effect):
        env = Environment.get_instance()
        order = cls()
        order._order_id = order.order_id_gen()
        order._calendar_dt = env.calendar_dt
        order._trading_dt = env.trading_dt
        order._quantity = quantity
        order._order_book_id = order_book_id
        order._side = side
        order._position_effect = position_effect
        order._message = ""
        order._filled_quantity = 0
        order._status = ORDER_STATUS.PENDING_NEW
        if isinstance(style, LimitOrder):
            order._frozen_price = style.get_limit_price()
            order._type = ORDER_TYPE.LIMIT
        else:
            order._frozen_price = 0.0
            order._type = ORDER_TYPE.MARKET
        order._avg_price = 0
        order._transaction_cost = 0
        return order

    @property
    def order_id(self):
        return self._order_id

    @property
    def quantity(self):
        return self._quantity

    @property
    def filled_quantity(self):
        return self._filled_quantity

    @property
    def unfilled_quantity(self):
        return self._quantity - self._filled_quantity

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def side(self):
        return self._side

    @property
    def avg_price(self):
        return self._avg_price

    @property
    def transaction_cost(self):
        return self._transaction_cost

    @property
    def status(self):
        return self._status

    def fill(self, trade):
        self._trading_dt = trade.trading_datetime
        q = trade.last_quantity
        assert self.filled_quantity + q <= self.quantity
        n = self._filled_quantity + q
        self._avg_price = (self._avg_price * self._filled_quantity + trade.last_price * q) / n
        self._transaction_cost += trade.commission + trade.tax
        self._filled_quantity = n
        if self.unfilled_quantity == 0:
            self._status = ORDER_STATUS.FILLED


class Trade(object):
    """corvane.mod.stock.trade.Trade"""

    def __init__(self):
        self._calendar_dt = None
        self._trading_dt = None
        self._price = None
        self._amount = None
        self._order_id = None
        self._commission = None
        self._tax = None
        self._trade_id = None
        self._close_today_amount = None
        self._side = None
        self._position_effect = None
        self._order_book_id = None
        self._frozen_price = None

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = id_gen()
            return next(cls._trade_id_gen)

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id,
                        commission=0.0, tax=0.0, trade_id=None, close_today_amount=0,
                        frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def trading_datetime(self):
        return self._trading_dt

    @property
    def last_price(self):
        return self._price

    @property
    def last_quantity(self):
        return self._amount

    @property
    def commission(self):
        return self._commission

    @property
    def tax(self):
        return self._tax

    @property
    def side(self):
        return self._side


class StockCommission(object):
    """corvane.mod.stock.decider.commission.StockCommission"""

    def __init__(self, multiplier, min_commission=5):
        self.cal_styles = defaultdict(PerShare)
        self.rate = 0.00025
        self.multiplier = multiplier
        self.commission_map = defaultdict(lambda: min_commission)
        self.min_commission = min_commission

    def get_symbol_cal_style(self, symbol="default"):
        return self.cal_styles[symbol]

    def get_per_trade_cost(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerTrade):
            return style.values.get("cost", self.min_commission) * self.multiplier
        return self.min_commission

    def get_rate(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerShare):
            return style.values.get("cost", self.rate)
        return self.rate

    def get_min_commission(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerShare):
            return style.values.get("min_trade_cost", self.min_commission)
        return self.min_commission

    def get_commission(self, trade):
        order_book_id = trade.order_book_id
        env = Environment.get_instance()
        style = self.get_symbol_cal_style()
        proxy = env.data_proxy
        if proxy.instruments(order_book_id).type == "PublicFund":
            raise NotImplementedError("not on the benchmarked path")
        if len(style.values) >= 1:
            if isinstance(style, PerTrade):
                return self.get_per_trade_cost()
            if isinstance(style, PerShare):
                self.min_commission = self.get_min_commission()
                self.rate = self.get_rate()
        cost = trade.last_price * trade.last_quantity * self.rate * self.multiplier
        if cost < self.min_commission:
            return self.min_commission
        return cost


class StockTax(object):
    """corvane.mod.stock.decider.tax.StockTax"""

    def __init__(self, rate=None):
        self.rate = 0.001 if rate is None else rate

    def get_tax(self, trade):
        return self.cal_tax(trade.order_book_id, trade.last_price, trade.last_quantity, trade.side)

    def cal_tax(self, symbol, price, amount, side):
        env = Environment.get_instance()
        instrument = env.get_instrument(symbol)
        if instrument.type != "stock":
            return 0
        cost_money = price * amount
        if side == SIDE.SELL:
            return cost_money * self.rate
        return 0


class StockPriceSlippage(object):
    """corvane.mod.stock.decider.slippage.StockPriceSlippage"""

    def __init__(self, rate=0.002):
        self.rate = 0.002

    def get_trade_price(self, side, price):
        f = 0.5 if side == SIDE.BUY else -0.5
        return price + (price * self.rate) * f


class Bar(object):
    """The plain field reads of corvane.mod.stock.bar.BarObject."""

    def __init__(self, instrument, data):
        self._instrument = instrument
        self._data = data

    @property
    def open(self):
        return self._data["open"]

    @property
    def close(self):
        return self._data["close"]

    @property
    def high(self):
        return self._data["high"]

    @property
    def low(self):
        return self._data["low"]

    @property
    def volume(self):
        return self._data["volume"]


class Probe(object):
    """A no-op method and a stored-value property."""

    def __init__(self, value):
        self._value = value

    def noop(self):
        pass

    @property
    def value(self):
        return self._value
