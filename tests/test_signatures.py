"""inspect.signature of compiled callables reads as that of a def with the same parameters."""
import inspect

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
