"""Fixtures of the analyser's tests; the stand-in engine lives in analyser_engine.py."""
import os
import sys

import pandas as pd
import pytest

sys.path.append(os.path.dirname(os.path.abspath(__file__)))
import analyser_engine as ae  # noqa: E402
from corvane.mod.zelmo.research import research_data  # noqa: E402
from zmquant.environment import Environment  # noqa: E402


@pytest.fixture
def engine_env():
    yield
    Environment.del_instance()


@pytest.fixture
def stock_run(engine_env):
    """A stock portfolio of one position."""
    row = {"symbol_ty": "CUSTOM", "asset_code": "000001.SZ", "profit_and_loss": 1.5,
           "avg_price": 10.0, "close_price": 10.5, "pos_amount": 100, "pos_value": 1050.0,
           "pos_type": "STOCK", "markup": None}
    account = ae.Account("STOCK", cash=1000.0, positions={"000001.SZ": ae.Position([row])},
                         dividend_receivable=0.0)
    return ae.Engine(ae.Portfolio({"STOCK": account}))




@pytest.fixture
def benchmark_prices(monkeypatch):
    """Daily closes of the default benchmark over the run's days."""
    monkeypatch.setitem(research_data._PRICES, "000300.SH",
                        pd.DataFrame({"close": ae.CLOSES}, index=ae.DAYS))
