"""The engine's entry (stand-in): one back-test run over the local data source, or one step
of a live run.

One event loop: per trading day PRE_BEFORE_TRADING, BEFORE_TRADING, POST_BEFORE_TRADING; per
bar PRE_BAR, BAR, POST_BAR; then AFTER_TRADING, PRE_SETTLEMENT, SETTLEMENT, POST_SETTLEMENT.
The portfolio and the benchmark book put their handlers in front; the accounts, the broker,
the mods and the strategy follow in the order they were registered.

A live run (`base.resume_mode` with `base.current_dt`) is one step of a trading day at
`current_dt`, over the state the previous steps persisted: the day's first step publishes
the before-trading events, a step at a bar time the bar events (for "1m" a trading minute of
the universe, for "1d" the day's first step from 09:30 on), and the day's first step from
15:00 on the settlement events, after its bar. A day left unsettled is settled before the
next one begins."""
import datetime
import os
import sys

import pandas as pd

from zmquant.broker import SimulationBroker
from zmquant.config import RunConfig, account_key, parse_config
from zmquant.const import DEFAULT_ACCOUNT_TYPE, EXIT_CODE
from zmquant.environment import Environment
from zmquant.events import EVENT, Event
from zmquant.live import (CONTEXT_KEY, LIVE_DAY_KEY, LiveDay, commit_step, dump_context,
                          load_context, recover_step)
from zmquant.mod import ModHandler
from zmquant.strategy import Strategy
from zmquant.utils.disk_persist_provider import DiskPersistProvider
from zmquant.utils.exception import ZMUserError

_POSITION_MODELS = {
    "STOCK": ("corvane.mod.stock.position_model.stock_holding", "StockHolding"),
    "FUTURE": ("corvane.mod.stock.position_model.futures_holding", "FuturesHolding"),
    "OPTION": ("corvane.mod.stock.position_model.option_holding", "OptionHolding"),
}
_ACCOUNT_MODELS = {
    "STOCK": ("corvane.mod.stock.account_model.stock_account", "StockAccount"),
    "FUTURE": ("corvane.mod.stock.account_model.future_account", "FutureAccount"),
    "OPTION": ("corvane.mod.stock.account_model.option_account", "OptionAccount"),
}
BEFORE_TRADING_TIME = datetime.time(9, 0)
DAILY_BAR_TIME = datetime.time(15, 0)
# A live daily run trades at its first step from the open on.
LIVE_DAILY_BAR_TIME = datetime.time(9, 30)


def _class(where):
    import importlib

    return getattr(importlib.import_module(where[0]), where[1])


def _bar_times(env, day):
    """The bar times of one trading day: the close for daily runs, every trading minute of
    the universe for minute runs."""
    if env.config.base.frequency == "1d":
        return [datetime.datetime.combine(day, DAILY_BAR_TIME)]
    minutes = set()
    for order_book_id in env.universe:
        instrument = env.get_instrument(order_book_id)
        minutes.update(env.data_source.get_trading_minutes_for(instrument, pd.Timestamp(day)))
    return [pd.Timestamp(m).to_pydatetime() for m in sorted(minutes)]


class _Progress(object):
    """A progress bar on a terminal, a plain line per month otherwise (None: choose by the
    output), or nothing."""

    def __init__(self, days, show, stream):
        self._bar = None
        self._stream = stream
        self._total = len(days)
        self._show = show
        if show is None:
            isatty = getattr(stream, "isatty", None)
            self._show = "bar" if isatty is not None and isatty() else "lines"
        if self._show == "bar" or self._show is True:
            from tqdm import tqdm

            self._bar = tqdm(total=self._total, unit="day", file=stream)

    def step(self, i, day, next_day, portfolio):
        if self._bar is not None:
            self._bar.update(1)
            self._bar.set_postfix_str("%s %.2f" % (day, portfolio.total_value), refresh=False)
        elif self._show == "lines" and (next_day is None or next_day.month != day.month):
            self._stream.write("%s  day %d/%d  total value %.2f  unit net value %.4f\n" % (
                day, i + 1, self._total, portfolio.total_value, portfolio.unit_net_value))
            self._stream.flush()

    def close(self):
        if self._bar is not None:
            self._bar.close()


def set_up_trading(env):
    """The data source, the quote board, the bar map, the simulation broker, the position and
    account models, the accounts and the portfolio of `env`, from its configuration."""
    from corvane.mod.stock.bar import BarMap
    from corvane.mod.stock.data.local_data_source import LocalDataSource
    from corvane.mod.stock.data.quote_board import QuoteBoard
    from corvane.mod.stock.portfolio import Portfolio
    from zmquant.data.data_proxy import DataProxy
    from zmquant.model.base_position import Positions

    config = env.config
    base = config.base
    env.data_source = LocalDataSource()
    env.data_proxy = DataProxy(env.data_source)
    env.set_bar_dict(BarMap(env.data_proxy, base.frequency))
    env.price_board = QuoteBoard()
    env.broker = SimulationBroker(env, config.mod.sys_simulation)
    for key in _POSITION_MODELS:
        env.set_position_model(key, _class(_POSITION_MODELS[key]))
        env.set_account_model(key, _class(_ACCOUNT_MODELS[key]))
    accounts = {}
    for name, cash in base.accounts.items():
        key = account_key(name)
        account = env.get_account_model(key)(cash, Positions(env.get_position_model(key)))
        account.register_event()
        accounts[key] = account
    env.portfolio = Portfolio(base.start_date, 1.0, sum(base.accounts.values()), accounts)


class Engine(object):
    def __init__(self, config, source_code):
        self.config = config
        self.source_code = source_code
        self.env = None
        self.mod_handler = ModHandler()
        base = config.base
        # One step of a live trading day, at this time; None for a back-test.
        self.current_dt = None
        if base.resume_mode and base.current_dt is not None:
            self.current_dt = pd.Timestamp(base.current_dt).to_pydatetime()
        self.live_day = None

    @property
    def live(self):
        return self.current_dt is not None

    # set-up

    def _set_up(self):
        from corvane.mod.stock.account_model.benchmark_book import BenchmarkBook
        from zmquant.model.base_position import Positions

        base = self.config.base
        if base.start_date is None or base.end_date is None:
            raise ValueError("the run needs a start_date and an end_date")
        env = self.env = Environment(self.config)
        set_up_trading(env)
        total_cash = sum(base.accounts.values())
        if base.benchmark:
            if env.data_proxy.instruments(base.benchmark) is None:
                raise ZMUserError("unknown benchmark: %r" % (base.benchmark,))
            book = BenchmarkBook(total_cash, Positions(env.get_position_model("STOCK")))
            book.register_event()
            env.benchmark_account = book
        bus = env.event_bus
        bus.prepend_listener(EVENT.SETTLEMENT, self._refresh_prices)
        bus.add_listener(EVENT.BEFORE_TRADING, self._refresh_prices)
        bus.add_listener(EVENT.BEFORE_TRADING, self._corporate_actions)
        bus.add_listener(EVENT.POST_BEFORE_TRADING, self._refresh_prices)
        if self.live:
            # Empty on a day the data does not trade: the step then publishes nothing.
            day = self.current_dt.date()
            self.trading_dates = env.data_proxy.get_trading_dates(day, day)
            return
        self.trading_dates = env.data_proxy.get_trading_dates(base.start_date, base.end_date)
        if not self.trading_dates:
            raise ZMUserError("no trading day between %s and %s in the data"
                              % (base.start_date, base.end_date))

    def _persist_path(self):
        # A live run keeps its state beside its trade log.
        realtime = self.config.mod.realtime
        if realtime is not None and realtime.enabled:
            return realtime.persist_path
        return self.config.base.persist_path

    def _persist(self):
        # The state a later run or a paper-account reader restores (normal exit only).
        path = self._persist_path()
        if not (self.config.base.persist and path):
            return
        env = self.env
        values = [("portfolio", env.portfolio.get_state()),
                  ("broker", env.broker.get_state_conf())]
        if self.live:
            self.live_day.universe = sorted(env.universe)
            values += [(LIVE_DAY_KEY, self.live_day.dumps()),
                       (CONTEXT_KEY, dump_context(env.user_strategy.context))]
            # The step's state and its fills' log lines, durable together.
            realtime = env.mod_dict.get("realtime")
            take = getattr(realtime, "take_log_lines", None)
            commit_step(path, values, take() if take is not None else None)
            return
        provider = DiskPersistProvider(path)
        for key, value in values:
            provider.store(key, value)

    def _resume(self, strategy):
        """Restores what the earlier steps of a live run persisted. Answers whether the
        strategy's init runs: when nothing was persisted yet, or when the run asks for it;
        otherwise the context and the universe init made are restored instead."""
        env = self.env
        path = self._persist_path()
        if path:
            recover_step(path)
        provider = DiskPersistProvider(path) if path else None
        load = provider.load if provider is not None else (lambda key: None)
        portfolio = load("portfolio")
        if portfolio is not None:
            env.portfolio.set_state(portfolio)
            self._continue_trade_ids()
        broker = load("broker")
        if broker is not None:
            env.broker.set_state_conf(broker)
        day = load(LIVE_DAY_KEY)
        self.live_day = LiveDay() if day is None else LiveDay.loads(day)
        if portfolio is None or self.config.extra.force_run_init_when_pt_resume:
            return True
        env.universe.update(self.live_day.universe)
        context = load(CONTEXT_KEY)
        if context is not None:
            load_context(strategy.context, context)
        return False

    def _continue_trade_ids(self):
        # The restored accounts skip fills whose ids they applied already; those ids may come
        # from another process, so new fills are numbered after them.
        from corvane.mod.stock.trade import Trade
        from zmquant.utils import id_gen

        used = [i for account in self.env.portfolio.accounts.values()
                for i in getattr(account, "_backward_trade_set", ())]
        if used:
            following = Trade.trade_id_gen()
            Trade._trade_id_gen = id_gen(max(following, max(used) + 1))

    def _stock_accounts(self):
        account = self.env.portfolio.accounts.get(DEFAULT_ACCOUNT_TYPE.STOCK.name)
        return [a for a in (account, self.env.benchmark_account) if a is not None]

    def _refresh_prices(self, event):
        # Stock holdings keep the close at settlement and before trading, and forget it when
        # trading starts (their valuation then follows the price board).
        for account in self._stock_accounts():
            for position in list(account.positions.values()):
                position.update_last_price(event)

    def _corporate_actions(self, event):
        env = self.env
        account = env.portfolio.accounts.get(DEFAULT_ACCOUNT_TYPE.STOCK.name)
        if account is None:
            return
        today = env.calendar_dt.date()
        for order_book_id, position in list(account.positions.items()):
            if not position.quantity:
                continue
            # The dividend is per share held before the day's split.
            dividend = env.data_proxy.get_dividend_by_ex_date(order_book_id, today)
            if dividend is not None and getattr(dividend, "amount", 0):
                account.receive_dividend(order_book_id, dividend.amount)
            ratio = env.data_proxy.get_split_by_ex_date(order_book_id, today)
            if ratio:
                position.split_(ratio)

    def _bind_run_services(self, strategy):
        # The run services' strategy API and order / trade callbacks, where they are built.
        import importlib

        for name in ("corvane.mod.zelmo.api.api_shared", "corvane.mod.realtime.live_sync_api"):
            try:
                strategy.add_api(importlib.import_module(name))
            except ImportError:
                pass
        try:
            from corvane.mod.zelmo.event_hooks import EventHooks
        except ImportError:
            return
        EventHooks(self.env).register_event()

    # the loop

    def _publish(self, event_type, **kwargs):
        self.env.event_bus.publish_event(Event(event_type, **kwargs))

    # The phases of a trading day, as both loops publish them.

    def _before_trading(self):
        self._publish(EVENT.PRE_BEFORE_TRADING)
        self._publish(EVENT.BEFORE_TRADING)
        self._publish(EVENT.POST_BEFORE_TRADING)

    def _bar(self, dt):
        env = self.env
        env.calendar_dt = env.trading_dt = dt
        bar_dict = env.bar_dict
        bar_dict.update_dt(dt)
        self._publish(EVENT.PRE_BAR, bar_dict=bar_dict)
        self._publish(EVENT.BAR, bar_dict=bar_dict)
        self._publish(EVENT.POST_BAR, bar_dict=bar_dict)

    def _settlement(self, day):
        env = self.env
        env.calendar_dt = env.trading_dt = datetime.datetime.combine(day, DAILY_BAR_TIME)
        self._publish(EVENT.AFTER_TRADING)
        self._publish(EVENT.PRE_SETTLEMENT)
        self._publish(EVENT.SETTLEMENT)
        self._publish(EVENT.POST_SETTLEMENT)

    def _run_days(self, progress):
        env = self.env
        days = self.trading_dates
        for i, day in enumerate(days):
            env.calendar_dt = env.trading_dt = datetime.datetime.combine(day, BEFORE_TRADING_TIME)
            self._before_trading()
            for dt in _bar_times(env, day):
                self._bar(dt)
            self._settlement(day)
            progress.step(i, day, days[i + 1] if i + 1 < len(days) else None, env.portfolio)

    def _is_live_bar(self, now):
        last = self.live_day.last_bar
        if self.config.base.frequency == "1d":
            return last is None and now.time() >= LIVE_DAILY_BAR_TIME
        return (last is None or now > last) and now in _bar_times(self.env, now.date())

    def _settle(self, day):
        # A live day's close: the bars are read at 15:00, whatever step settles it.
        self.env.bar_dict.update_dt(datetime.datetime.combine(day, DAILY_BAR_TIME))
        self._settlement(day)

    def _run_live_step(self):
        env = self.env
        now = self.current_dt
        marks = self.live_day
        if not self.trading_dates:
            return
        day = now.date()
        if marks.day != day:
            if marks.day is not None and marks.day < day and marks.begun and not marks.settled:
                self._settle(marks.day)
            marks.start(day)
        env.calendar_dt = env.trading_dt = now
        if not marks.begun:
            self._before_trading()
            marks.begun = True
        if marks.settled:
            return
        if self._is_live_bar(now):
            self._bar(now)
            marks.last_bar = now
        if now.time() >= DAILY_BAR_TIME:
            self._settle(day)
            marks.settled = True

    def run(self, show_progress=None, stream=None):
        """Runs the strategy through the configured days. Returns the mods' results by mod
        name; raises ZMUserError for an error of the strategy."""
        code, error = EXIT_CODE.EXIT_SUCCESS, None
        started = False
        try:
            self._set_up()
            env = self.env
            self.mod_handler.set_env(env)
            self.mod_handler.start_up()
            started = True
            self._publish(EVENT.POST_SYSTEM_INIT)
            strategy = Strategy(self.source_code, self.config.base.strategy_file)
            env.user_strategy = strategy
            self._bind_run_services(strategy)
            bus = env.event_bus
            bus.add_listener(EVENT.BEFORE_TRADING, strategy.before_trading)
            bus.add_listener(EVENT.BAR, strategy.handle_bar)
            bus.add_listener(EVENT.AFTER_TRADING, strategy.after_trading)
            if self.live:
                env.calendar_dt = env.trading_dt = self.current_dt
                run_init = self._resume(strategy)
            else:
                run_init = True
                env.calendar_dt = env.trading_dt = datetime.datetime.combine(
                    self.trading_dates[0], BEFORE_TRADING_TIME)
            if run_init:
                strategy.init()
            self._publish(EVENT.POST_USER_INIT)
            self._publish(EVENT.PRE_STRATEGY_RUN)
            if self.live:
                self._run_live_step()
            else:
                progress = _Progress(self.trading_dates, show_progress, stream or sys.stderr)
                try:
                    self._run_days(progress)
                finally:
                    progress.close()
        except ZMUserError as e:
            code, error = EXIT_CODE.EXIT_USER_ERROR, e
        except BaseException as e:
            code, error = EXIT_CODE.EXIT_INTERNAL_ERROR, e
        if error is None:
            try:
                self._persist()
            except BaseException as e:
                code, error = EXIT_CODE.EXIT_INTERNAL_ERROR, e
        results = {}
        if started:
            # Benchmark prices of the research functions come from this run's data source
            # while the mods tear down.
            from corvane.mod.zelmo.research import research_data

            end = self.config.base.end_date
            previous = research_data.set_price_source(
                lambda code: self.env.data_proxy.daily_closes(code, end))
            try:
                results = self.mod_handler.tear_down(code, error)
            finally:
                research_data.set_price_source(previous)
        if error is not None:
            raise error
        return results


def run(config, source_code=None, show_progress=None, stream=None):
    """Runs one back-test, or one step of a live run. `config` is a configuration dict
    (merged into the defaults) or a parsed configuration; `source_code` the strategy's text
    (None: read from `base.strategy_file`). Answers the analyser's result dict, or None when
    no analyser ran or it wrote nothing. A strategy error raises ZMUserError naming the
    strategy line."""
    if not isinstance(config, RunConfig):
        config = parse_config(config)
    if source_code is None:
        path = config.base.strategy_file
        if not os.path.exists(path):
            raise ZMUserError("strategy file not found: %s" % path)
        with open(path, encoding="utf-8") as f:
            source_code = f.read()
    results = Engine(config, source_code).run(show_progress, stream)
    return results.get("analyser")


def main(config, source_code=None, **kwargs):
    return run(config, source_code, **kwargs)
