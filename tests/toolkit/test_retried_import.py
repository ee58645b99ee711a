"""A compiled module whose first import failed part-way and is imported again reads its own,
new namespace, as a Python module re-runs its body in a fresh one. Each case runs in a fresh
child process."""
import subprocess
import sys
import textwrap

import pytest

SETUP = """
import datetime, importlib, importlib.abc, sys, types

class FailOnce(importlib.abc.MetaPathFinder):
    # Fails the first import of one dependency, as a module not importable yet would.
    def __init__(self, name, exc):
        self.name, self.exc = name, exc
    def find_spec(self, fullname, path, target=None):
        if fullname == self.name and self.exc is not None:
            exc, self.exc = self.exc, None
            raise exc
        return None

def retried(module, dependency, exc):
    sys.meta_path.insert(0, FailOnce(dependency, exc))
    try:
        importlib.import_module(module)
    except BaseException as caught:
        assert type(caught) is type(exc), repr(caught)
    else:
        raise AssertionError("the first import succeeded")
    assert module not in sys.modules
    new = importlib.import_module(module)
    from zmquant.environment import Environment
    Environment._env = types.SimpleNamespace(
        calendar_dt=datetime.datetime(2021, 1, 4, 9, 31),
        trading_dt=datetime.datetime(2021, 1, 4, 9, 31, 30),
        get_instrument=lambda obid: types.SimpleNamespace(type="stock"))
    return new, Environment
"""

CHECKS = {
    "corvane.mod.stock.order": """
from zmquant.const import POSITION_EFFECT, SIDE
order = m.Order.__from_create__("000001.SZ", 100, SIDE.BUY, m.cal_style(None, None),
                                POSITION_EFFECT.OPEN)
assert order.datetime == Environment._env.trading_dt
assert type(m.cal_style(None, None)) is m.MarketOrder
assert m.cal_style(9.5, None).get_limit_price() == 9.5
# A write to the new module's globals is seen.
other = types.SimpleNamespace(calendar_dt=1, trading_dt=2)
m.Environment = types.SimpleNamespace(get_instance=lambda: other)
order = m.Order.__from_create__("000001.SZ", 100, SIDE.BUY, m.MarketOrder(), None)
assert order.datetime == 2
""",
    "corvane.mod.stock.trade": """
from zmquant.const import POSITION_EFFECT, SIDE
trade = m.Trade.__from_create__(7, 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.SZ")
assert trade.trading_datetime == Environment._env.trading_dt
other = types.SimpleNamespace(calendar_dt=1, trading_dt=2)
m.Environment = types.SimpleNamespace(get_instance=lambda: other)
trade = m.Trade.__from_create__(7, 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.SZ")
assert (trade.datetime, trade.trading_datetime) == (1, 2)
""",
    "corvane.mod.stock.decider.tax": """
from zmquant.const import SIDE
assert abs(m.StockTax().cal_tax("000001.SZ", 10, 100, SIDE.SELL) - 1.0) < 1e-9
other = types.SimpleNamespace(get_instrument=lambda obid: types.SimpleNamespace(type="ETF"))
m.Environment = types.SimpleNamespace(get_instance=lambda: other)
assert m.StockTax().cal_tax("000001.SZ", 10, 100, SIDE.SELL) == 0
""",
    "corvane.mod.stock.decider.slippage": """
from zmquant.const import SIDE
try:
    m.PriceSlippage(2)
except ValueError as exc:
    assert exc.args == ("invalid slippage rate value: value range is [0, 1)",), exc.args
else:
    raise AssertionError("no error")
assert abs(m.PriceSlippage(0.002).get_trade_price(SIDE.BUY, 10) - 10.01) < 1e-9
m._ = lambda text: "<" + text + ">"
try:
    m.PriceSlippage(2)
except ValueError as exc:
    assert exc.args[0].startswith("<"), exc.args
""",
}

# The dependency whose first import fails: the module's first one, or its last one.
CASES = [
    ("corvane.mod.stock.order", "zmquant.const"),
    ("corvane.mod.stock.order", "zmquant.environment"),
    ("corvane.mod.stock.trade", "zmquant.environment"),
    ("corvane.mod.stock.decider.tax", "zmquant.environment"),
    ("corvane.mod.stock.decider.slippage", "zmquant.const"),
    ("corvane.mod.stock.decider.slippage", "zmquant.utils.i18n"),
]


@pytest.mark.parametrize("error", ["ImportError('not yet')", "KeyboardInterrupt()"])
@pytest.mark.parametrize("module, dependency", CASES)
def test_a_retried_import_reads_the_new_namespace(module, dependency, error):
    code = (SETUP + "m, Environment = retried(%r, %r, %s)\n" % (module, dependency, error)
            + CHECKS[module] + "print('ok')\n")
    try:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the child process hung")
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr[-2000:]
