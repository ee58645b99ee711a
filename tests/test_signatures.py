"""inspect.signature of compiled callables reads as that of a def with the same parameters."""
import importlib
import inspect
import re
import types
from pathlib import Path

import pytest

from corvane.mod.stock.data import live_quotes
from corvane.mod.stock.position_model.stock_holding import StockHolding
from corvane.mod.stock import research_data
from corvane.mod.tradeapi.api.futures_trading import FuturesTrading
from corvane.mod.tradeapi.sdk.session import GatewaySession
from corvane.mod.zelmo import simulate
from corvane.mod.zelmo.modules.qycelery_utils.PerfMetrics import PerfMetrics


class Defs(object):
    """The same parameters, written as defs."""

    def _convert_dt(date_obj, binary=0): pass
    def set_start(self, start): pass
    def stock_init(self, *args, **kwargs): pass
    def stock_handle_minute(self, freq="m"): pass
    def keldra_quota(self, freq, **params): pass
    def base(self, **params): pass
    def get_live_quotes(self, start, end, date_type): pass
    def calculateTopPercentIncomeRatio(self, value_list, percent=0.05, measure_dict=None): pass
    def calculateAlpha(self, value_list, market_value_list=None, measure_dict=None): pass
    def batchMeasure(self, value_list, white_list=[], black_list=[], measure_dict=None): pass
    def gen_mod_config(self, base_config, stock_market, capital_base, **kwargs): pass
    def main(*args, **kwargs): pass
    def apply_trade(self, trade): pass
    def order(self, symbol, amount, price=None, **order_params): pass
    def sell_close(self, symbol, amount, price=None, close_today=False, **order_params): pass
    def recv_response(self, context_id): pass
    def get_price_future(symbol_list, start_date, end_date, fre_step, fields=None,
                         skip_paused=False, fq=None, bar_count=0, is_panel=0): pass
    def getter(self): pass


CASES = [
    (live_quotes._convert_dt, Defs._convert_dt),
    (live_quotes.BaseDataRequest.set_start, Defs.set_start),
    (live_quotes.StockBaseDataRequest.__init__, Defs.stock_init),
    (live_quotes.StockBaseDataRequest.handle_minute, Defs.stock_handle_minute),
    (live_quotes.FutureBaseDataRequest.keldra_quota, Defs.keldra_quota),
    (live_quotes.OptionBaseDataRequest.base, Defs.base),
    (live_quotes.LiveQuotes.get_live_quotes, Defs.get_live_quotes),
    (PerfMetrics.calculateTopPercentIncomeRatio, Defs.calculateTopPercentIncomeRatio),
    (PerfMetrics.calculateAlpha, Defs.calculateAlpha),
    (PerfMetrics.batchMeasure, Defs.batchMeasure),
    (simulate.SimulateService.gen_mod_config, Defs.gen_mod_config),
    (simulate.SimulateService.main, Defs.main),
    (StockHolding.apply_trade, Defs.apply_trade),
    (StockHolding.quantity.fget, Defs.getter),
    (FuturesTrading.order, Defs.order),
    (FuturesTrading.sell_close, Defs.sell_close),
    (GatewaySession.recv_response, Defs.recv_response),
    (research_data.get_price_future, Defs.get_price_future),
]


@pytest.mark.parametrize("compiled, written", CASES, ids=[w.__name__ for _, w in CASES])
def test_signature_is_a_defs(compiled, written):
    assert inspect.signature(compiled) == inspect.signature(written)
    assert str(inspect.signature(compiled)) == str(inspect.signature(written))


def test_bound_methods_drop_the_instance():
    request = live_quotes.StockBaseDataRequest.__new__(live_quotes.StockBaseDataRequest)
    assert str(inspect.signature(request.handle_minute)) == "(freq='m')"
    assert str(inspect.signature(live_quotes.StockBaseDataRequest)) == "(*args, **kwargs)"


def test_assigned_signature_wins_and_wrappers_follow_what_they_wrap():
    from corvane import _toolkit_selftest as tk

    def f(a, b=2):
        return a + b

    wrapper = tk.counted(f)
    assert inspect.signature(wrapper) == inspect.signature(f)
    made = tk.counted(lambda x: x)
    del made.__wrapped__
    assert str(inspect.signature(made)) == "(*args, **kwargs)"
    made.__signature__ = inspect.Signature()
    assert str(inspect.signature(made)) == "()"


# ---- every callable of every compiled module answers inspect.signature ----

_CMAKE = Path(__file__).parent.parent / "src" / "corvane" / "modules.cmake"
_MODULES = re.findall(r"corvane_(?:module|proto_schema)\(([\w.]+)", _CMAKE.read_text())


def _class_callables(where, cls, module_name, seen):
    found = [(where, cls)]
    for key, member in vars(cls).items():
        name = "%s.%s" % (where, key)
        if isinstance(member, (classmethod, staticmethod)):
            found.append((name, getattr(cls, key)))
        elif isinstance(member, property):
            found += [("%s.%s" % (name, part), accessor)
                      for part, accessor in (("fget", member.fget), ("fset", member.fset),
                                             ("fdel", member.fdel))
                      if accessor is not None]
        elif isinstance(member, type):
            if member.__module__ == module_name and member not in seen:
                seen.add(member)
                found += _class_callables(name, member, module_name, seen)
        elif callable(member):
            found.append((name, member))
    return found


def _callables(module):
    """(where, callable) of what a module makes public: its functions, its classes with every
    method and property accessor they define, and the bound methods of module-level objects of
    the package's classes (a module's logger, say)."""
    found, seen = [], set()
    for key, value in vars(module).items():
        if key.startswith("_"):
            continue
        owner = getattr(value, "__module__", None)
        if isinstance(value, type):
            if owner == module.__name__ and value not in seen:
                seen.add(value)
                found += _class_callables(key, value, module.__name__, seen)
        elif isinstance(value, types.ModuleType):
            continue
        elif callable(value) and not isinstance(value, type) and owner == module.__name__:
            found.append((key, value))
        elif type(value).__module__.startswith("corvane.") and not callable(value):
            for attr in dir(value):
                if attr.startswith("_"):
                    continue
                try:
                    bound = getattr(value, attr)
                except Exception:
                    continue
                if callable(bound) and not isinstance(bound, type):
                    found.append(("%s.%s" % (key, attr), bound))
    return found


def _no_signature(found):
    bad = []
    for where, obj in found:
        try:
            inspect.signature(obj)
        except Exception as e:  # ValueError, TypeError: both mean no signature
            bad.append((where, "%s: %s" % (type(e).__name__, e)))
    return bad


@pytest.mark.parametrize("name", _MODULES)
def test_every_callable_of_a_module_has_a_signature(name):
    module = importlib.import_module(name)
    found = _callables(module)
    assert _no_signature(found) == []


def test_the_walk_reaches_the_loggers_and_the_benchmark_book():
    from corvane.mod.stock.account_model import benchmark_book
    from corvane.mod.zelmo import stream_output
    from corvane.mod.zelmo.utils import recorder

    walked = {where for where, _ in _callables(recorder)}
    assert {"log.info", "log.warn", "log.error", "in_log.info", "in_log.error"} <= walked
    assert {"log.info", "log.warn", "log.error"} <= {w for w, _ in _callables(stream_output)}
    assert {"BenchmarkBook", "BenchmarkBook._on_bar"} <= {
        w for w, _ in _callables(benchmark_book)}


class Written(object):
    """What the compiled ones stand for, as defs."""

    def backtest(self, msg, *args, **kwargs): pass
    def show(self, *args, **kwargs): pass
    def book(self, total_cash, positions, backward_trade_set=set(), dividend_receivable=None): pass
    def handler(self, event): pass


def _logger(module_name):
    return importlib.import_module(module_name).log


@pytest.mark.parametrize("compiled, written", [
    (lambda: importlib.import_module("corvane.mod.zelmo.utils.recorder").in_log.info,
     Written().backtest),
    (lambda: importlib.import_module("corvane.mod.zelmo.utils.recorder").in_log.error,
     Written().backtest),
    (lambda: _logger("corvane.mod.zelmo.utils.recorder").info, Written().show),
    (lambda: _logger("corvane.mod.zelmo.stream_output").warn, Written().show),
    (lambda: _logger("corvane.mod.stock.utils.zorvik").error, Written().show),
    (lambda: importlib.import_module(
        "corvane.mod.stock.account_model.benchmark_book").BenchmarkBook, Written.book),
    (lambda: importlib.import_module(
        "corvane.mod.stock.account_model.benchmark_book").BenchmarkBook._on_bar,
     Written.handler),
    (lambda: importlib.import_module(
        "corvane.mod.stock.account_model.benchmark_book").BenchmarkBook._on_tick,
     Written.handler),
], ids=["in_log.info", "in_log.error", "log.info", "stream_output.log.warn", "zorvik.log.error",
        "BenchmarkBook", "_on_bar", "_on_tick"])
def test_operations_over_raw_arguments_show_their_parameters(compiled, written):
    got = inspect.signature(compiled())
    if isinstance(compiled(), type):
        # The class drops the instance, as a def's class does.
        assert str(got) == str(inspect.signature(written)).replace("(self, ", "(")
    else:
        assert str(got) == str(inspect.signature(written))
