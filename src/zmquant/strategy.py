"""The strategy of a run (stand-in): its source compiled under its file name, the order and
data functions it calls, and its four entry points."""
import linecache
import traceback

from zmquant.const import EXECUTION_PHASE, POSITION_EFFECT, SIDE
from zmquant.environment import Environment
from zmquant.execution_context import ExecutionContext
from zmquant.utils.exception import ZMUserError, is_user_exc
from zmquant.utils.logger import user_log

__all__ = []


class StrategyContext(object):
    """The `context` handed to the strategy: its own attributes plus the run's views."""

    @property
    def portfolio(self):
        return Environment.get_instance().portfolio

    @property
    def now(self):
        return Environment.get_instance().calendar_dt

    @property
    def stock_account(self):
        return self.portfolio.stock_account

    @property
    def future_account(self):
        return self.portfolio.future_account

    @property
    def option_account(self):
        return self.portfolio.option_account

    def __repr__(self):
        return "StrategyContext(%s)" % ", ".join(sorted(vars(self)))


def export_as_api(func):
    __all__.append(func.__name__)
    return func


def _instrument(id_or_symbol):
    instrument = Environment.get_instance().data_proxy.instruments(id_or_symbol)
    if instrument is None:
        raise ZMUserError("unknown order book id or symbol: %r" % (id_or_symbol,))
    return instrument


def _style(price, style):
    from corvane.mod.stock.order import cal_style

    return cal_style(price, style)


def _submit(order_book_id, quantity, side, price, style, position_effect=None):
    env = Environment.get_instance()
    return env.broker.submit_order(order_book_id, quantity, side, _style(price, style),
                                   position_effect)


@export_as_api
def order_shares(id_or_ins, amount, price=None, style=None):
    """Buys (amount > 0) or sells (amount < 0) shares of a stock, in whole lots."""
    instrument = _instrument(id_or_ins)
    lot = instrument.round_lot or 1
    quantity = int(abs(amount) // lot * lot)
    if amount < 0 and quantity < abs(amount):
        # A remainder below one lot may be sold with the rest of the holding.
        position = Environment.get_instance().portfolio.stock_account.positions.get(
            instrument.order_book_id)
        if position is not None and abs(amount) == position.sellable:
            quantity = int(abs(amount))
    if quantity == 0:
        return None
    return _submit(instrument.order_book_id, quantity, SIDE.BUY if amount > 0 else SIDE.SELL,
                   price, style)


@export_as_api
def order_lots(id_or_ins, amount, price=None, style=None):
    instrument = _instrument(id_or_ins)
    return order_shares(instrument.order_book_id, amount * (instrument.round_lot or 1), price,
                        style)


@export_as_api
def order_value(id_or_ins, cash_amount, price=None, style=None):
    """Buys (or sells, for a negative amount) the shares that `cash_amount` pays for at the
    current price."""
    env = Environment.get_instance()
    instrument = _instrument(id_or_ins)
    last = price or env.bar_dict[instrument.order_book_id].close
    if not last or last != last:
        raise ZMUserError("no price for %s on %s" % (instrument.order_book_id,
                                                      env.calendar_dt.date()))
    return order_shares(instrument.order_book_id, cash_amount / last, price, style)


@export_as_api
def order_target_value(id_or_ins, cash_amount, price=None, style=None):
    env = Environment.get_instance()
    instrument = _instrument(id_or_ins)
    position = env.portfolio.stock_account.positions.get(instrument.order_book_id)
    held = position.market_value if position is not None and position.quantity else 0
    if cash_amount == 0 and position is not None and position.quantity:
        return order_shares(instrument.order_book_id, -position.sellable, price, style)
    return order_value(instrument.order_book_id, cash_amount - held, price, style)


@export_as_api
def order_target_percent(id_or_ins, percent, price=None, style=None):
    """Holds `percent` (0 to 1) of the stock account's value in the stock."""
    if not 0 <= percent <= 1:
        raise ZMUserError("percent must lie between 0 and 1, not %r" % (percent,))
    account = Environment.get_instance().portfolio.stock_account
    return order_target_value(id_or_ins, account.total_value * percent, price, style)


_CONTRACT_TYPES = ("FUTURE", "Future", "BondFuture", "Option")


def _contract(id_or_ins, amount, side, effect, price, style):
    """An order to open or close futures or option contracts."""
    instrument = _instrument(id_or_ins)
    if instrument.type not in _CONTRACT_TYPES:
        raise ZMUserError("%s is not a futures or option contract" % instrument.order_book_id)
    if amount <= 0 or int(amount) != amount:
        raise ZMUserError("futures and option orders take a positive whole number of lots, "
                          "not %r" % (amount,))
    return _submit(instrument.order_book_id, int(amount), side, price, style, effect)


@export_as_api
def buy_open(id_or_ins, amount, price=None, style=None):
    return _contract(id_or_ins, amount, SIDE.BUY, POSITION_EFFECT.OPEN, price, style)


@export_as_api
def sell_close(id_or_ins, amount, price=None, style=None):
    return _contract(id_or_ins, amount, SIDE.SELL, POSITION_EFFECT.CLOSE, price, style)


@export_as_api
def sell_open(id_or_ins, amount, price=None, style=None):
    return _contract(id_or_ins, amount, SIDE.SELL, POSITION_EFFECT.OPEN, price, style)


@export_as_api
def buy_close(id_or_ins, amount, price=None, style=None):
    return _contract(id_or_ins, amount, SIDE.BUY, POSITION_EFFECT.CLOSE, price, style)


@export_as_api
def history_bars(id_or_ins, bar_count, frequency, fields):
    """The last `bar_count` values of `fields` up to the current bar (included)."""
    env = Environment.get_instance()
    instrument = _instrument(id_or_ins)
    return env.data_proxy.history_bars(instrument.order_book_id, bar_count, frequency, fields,
                                       env.calendar_dt)


@export_as_api
def get_dominant_future(underlying_symbol):
    env = Environment.get_instance()
    return env.data_proxy.get_dominant_future(underlying_symbol, env.calendar_dt)


@export_as_api
def update_universe(id_or_ins):
    env = Environment.get_instance()
    ids = [id_or_ins] if isinstance(id_or_ins, str) else list(id_or_ins)
    env.universe.update(_instrument(i).order_book_id for i in ids)


subscribe = update_universe
__all__.append("subscribe")
logger = user_log
__all__.append("logger")


class Strategy(object):
    """The user's code: `init`, `before_trading`, `handle_bar` and `after_trading`, each
    optional, called in their engine phases. Any error they raise leaves as a ZMUserError
    naming the strategy line."""

    def __init__(self, source_code, strategy_file):
        self.file = strategy_file
        self.context = StrategyContext()
        self.scope = {"__name__": "__strategy__", "__file__": strategy_file}
        self.scope.update((name, globals()[name]) for name in __all__)
        # Tracebacks and messages show the source lines even when the file is not on disk.
        lines = source_code.splitlines(True)
        linecache.cache[strategy_file] = (len(source_code), None, lines, strategy_file)
        try:
            code = compile(source_code, strategy_file, "exec")
        except SyntaxError as e:
            raise ZMUserError('%s, line %s: %s: %s\n    %s' % (
                strategy_file, e.lineno, type(e).__name__, e.msg,
                (e.text or "").strip())) from None
        self._call(lambda: exec(code, self.scope))

    @property
    def user_context(self):
        return self.context

    def add_api(self, module):
        """Makes the names of a strategy API module's `__all__` callable from the strategy."""
        self.scope.update((name, getattr(module, name)) for name in module.__all__)

    def _entry(self, name):
        func = self.scope.get(name)
        return func if callable(func) else None

    def _call(self, func):
        try:
            return func()
        except ZMUserError as e:
            raise self._user_error(e) from None
        except Exception as e:
            raise self._user_error(e) from e

    def _user_error(self, exc):
        """The error as the user should read it: the strategy line it came from, then the
        error's own type and text."""
        frames = [f for f in traceback.extract_tb(exc.__traceback__) if f.filename == self.file]
        text = str(exc) if isinstance(exc, ZMUserError) or is_user_exc(exc) else (
            "%s: %s" % (type(exc).__name__, exc))
        if not frames:
            return ZMUserError(text)
        f = frames[-1]
        return ZMUserError('%s, line %s, in %s: %s\n    %s' % (
            f.filename, f.lineno, f.name, text, (f.line or "").strip()))

    def _run(self, name, phase, *args):
        func = self._entry(name)
        if func is None:
            return
        ExecutionContext.set_phase(phase)
        try:
            self._call(lambda: func(self.context, *args))
        finally:
            ExecutionContext.set_phase(EXECUTION_PHASE.GLOBAL)

    def init(self):
        self._run("init", EXECUTION_PHASE.ON_INIT)

    def before_trading(self, event):
        self._run("before_trading", EXECUTION_PHASE.BEFORE_TRADING)

    def handle_bar(self, event):
        self._run("handle_bar", EXECUTION_PHASE.ON_BAR, event.bar_dict)

    def after_trading(self, event):
        self._run("after_trading", EXECUTION_PHASE.AFTER_TRADING)
