"""A small stand-in engine for the analyser: environment, portfolio, accounts, positions.

To drive an AnalyserMod: build an Environment holding `portfolio`, `data_proxy`,
`plot_store` and `calendar_dt`, call `start_up(env, mod_config)`, publish POST_USER_INIT once,
then TRADE / ORDER_CREATION_PASS during each day and POST_SETTLEMENT after each day, and
last call `tear_down(EXIT_CODE.EXIT_SUCCESS)`."""
import datetime as dt
from types import SimpleNamespace

import pandas as pd

from corvane.mod.analyser.mod import AnalyserMod
from zmquant.const import EXIT_CODE, RUN_TYPE, SIDE, POSITION_EFFECT
from zmquant.environment import Environment
from zmquant.events import EVENT, Event


class Position:
    """A holding whose output_json answers fresh copies of `rows` (or `rows` itself when it
    is not a list)."""

    def __init__(self, rows):
        self.rows = rows

    def output_json(self):
        if isinstance(self.rows, list):
            return [dict(r) if isinstance(r, dict) else r for r in self.rows]
        return self.rows


class Account:
    def __init__(self, type, cash=1000.0, positions=None, **extra):
        self.type = type
        self.cash = cash
        self.transaction_cost = 0.0
        self.market_value = 0.0
        self.total_value = cash
        self.positions = positions if positions is not None else {}
        for name, value in extra.items():
            setattr(self, name, value)


class Portfolio:
    def __init__(self, accounts, units=1000.0):
        self.accounts = accounts
        self.units = units
        self.static_unit_net_value = 1.0

    @property
    def cash(self):
        return sum(a.cash for a in self.accounts.values())

    @property
    def market_value(self):
        return sum(a.market_value for a in self.accounts.values())

    @property
    def total_value(self):
        return sum(a.total_value for a in self.accounts.values())

    portfolio_value = total_value

    @property
    def unit_net_value(self):
        return self.total_value / self.units

    @property
    def total_returns(self):
        return self.unit_net_value - 1

    @property
    def pnl(self):
        return (self.unit_net_value - 1) * self.units


class DataProxy:
    """Instruments by id (an unknown id gives None) and the weekday before a date."""

    def __init__(self, symbols=None, previous=None):
        self.symbols = symbols or {}
        self.previous = previous
        self.lookups = []

    def instruments(self, order_book_id):
        self.lookups.append(order_book_id)
        symbol = self.symbols.get(order_book_id)
        return None if symbol is None else SimpleNamespace(symbol=symbol)

    def get_previous_trading_date(self, date):
        if self.previous is not None:
            return self.previous(date)
        day = dt.datetime(date.year, date.month, date.day) - dt.timedelta(days=1)
        while day.weekday() >= 5:
            day -= dt.timedelta(days=1)
        return day


class PlotStore:
    def __init__(self, plots):
        self.plots = plots

    def get_plots(self):
        return self.plots


def mod_config(**options):
    values = dict(record=False, plot=False, output_file=None, plot_save_file=None,
                  report_save_path=None)
    values.update(options)
    return SimpleNamespace(**values)


def base_config(**fields):
    values = dict(strategy_file="/strategies/my.strategy.py", start_date=dt.date(2021, 1, 6),
                  end_date=dt.date(2021, 1, 13), run_type=RUN_TYPE.BACKTEST,
                  benchmark="000300.SH", accounts={"stock": 1000.0}, stock_market="STOCK",
                  trading_calendar=[])
    values.update(fields)
    return SimpleNamespace(base=SimpleNamespace(**values))


def make_trade(order_book_id="000001.SZ", price=10.0, quantity=100, side=SIDE.BUY,
               position_effect=POSITION_EFFECT.OPEN, when=dt.datetime(2021, 1, 6, 9, 31),
               exec_id=1, commission=5.0, tax=0.0, order_id=11):
    return SimpleNamespace(datetime=when, trading_datetime=when, order_book_id=order_book_id,
                           side=side, position_effect=position_effect, exec_id=exec_id,
                           tax=tax, commission=commission, transaction_cost=tax + commission,
                           last_quantity=quantity, last_price=price, order_id=order_id)


class Engine:
    """Drives an analyser as the engine core does: start_up, events, tear_down."""

    def __init__(self, portfolio, config=None, symbols=None):
        self.env = Environment(config or base_config())
        self.env.portfolio = portfolio
        self.env.data_proxy = DataProxy(symbols or {"000001.SZ": "PAB", "IF2103": "IF"})
        self.env.plot_store = None
        self.env.calendar_dt = dt.datetime(2021, 1, 6, 15, 0)

    def publish(self, event_type, **fields):
        self.env.event_bus.publish_event(Event(event_type, **fields))

    def init(self):
        self.publish(EVENT.POST_USER_INIT)

    def settle(self, day):
        self.env.calendar_dt = dt.datetime.combine(day, dt.time(15, 0))
        self.publish(EVENT.POST_SETTLEMENT)

    def trade(self, trade):
        self.env.calendar_dt = trade.datetime
        self.publish(EVENT.TRADE, trade=trade)

    def set_plot_store(self, plots):
        store = PlotStore(plots)
        self.env.plot_store = store
        self.env.get_plot_store = lambda: store


SUCCESS = EXIT_CODE.EXIT_SUCCESS


# Six trading days after day 0, with total values and benchmark closes.
DAYS = pd.bdate_range("2021-01-05", "2021-01-13")  # day 0, then six trading days
VALUES = [1000.0, 1020.0, 990.0, 1040.0, 1030.0, 1060.0, 1065.0]
CLOSES = [1000.0, 1010.0, 989.8, 1019.494, 1009.29906, 1029.4850412, 1030.0]
ROW = {"symbol_ty": "CUSTOM", "asset_code": "000001.SZ", "profit_and_loss": 1.5,
       "avg_price": 10.0, "close_price": 10.5, "pos_amount": 100, "pos_value": 1050.0,
       "pos_type": "STOCK", "markup": None}


class Run:
    """An analyser driven through six trading days of a stock account (and optionally a
    futures account), with a fill on the first and the third day."""

    def __init__(self, config=None, futures=False, **options):
        self.stock = Account("STOCK", cash=VALUES[0], dividend_receivable=0.0,
                                positions={"000001.SZ": Position([ROW])})
        accounts = {"STOCK": self.stock}
        if futures:
            accounts["FUTURE"] = Account("FUTURE", cash=0.0, holding_pnl=0.0,
                                            realized_pnl=0.0, daily_pnl=0.0, margin=0.0)
        self.engine = Engine(Portfolio(accounts, units=1000.0), config=config)
        self.mod = AnalyserMod()
        self.mod.start_up(self.engine.env, mod_config(**(options or dict(record=True))))

    def run(self, days=6):
        self.engine.init()
        for i in range(1, days + 1):
            if i in (1, 3):
                self.engine.trade(make_trade(
                    exec_id=i, when=dt.datetime.combine(DAYS[i].date(), dt.time(10 - i, 0))))
            self.stock.cash = self.stock.total_value = VALUES[i]
            self.engine.settle(DAYS[i].date())
        return self

    def tear_down(self, code=SUCCESS):
        return self.mod.tear_down(code)
