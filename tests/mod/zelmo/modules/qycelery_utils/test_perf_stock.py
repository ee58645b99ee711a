import pandas as pd
import pytest

from corvane.mod.zelmo.modules.qycelery_utils import PerfMetrics as PM
from corvane.mod.zelmo.modules.qycelery_utils import PerfMetricsZM as ZM
from corvane.mod.zelmo.modules.qycelery_utils import metrics_entry
from perf_support import CLOSES, DAYS, VALUES, Recorder, frame, pairs


class StockPrices:
    """A stock price function: a dict code -> frame, recording the calls."""

    def __init__(self, frames):
        self.frames = frames
        self.calls = []

    def __call__(self, inst_id_list, start_date=None, end_date=None, fields=None, fq="pre"):
        self.calls.append(dict(inst_id_list=inst_id_list, start_date=start_date,
                               end_date=end_date, fields=fields, fq=fq))
        return {code: self.frames.get(code, pd.DataFrame({"close": []})) for code in inst_id_list}


@pytest.fixture
def stock(monkeypatch):
    prices = StockPrices({"000300.SH": frame(CLOSES)})
    monkeypatch.setattr(ZM, "get_price_stock", prices)
    seen = []

    def calendar(market="A"):
        seen.append(market)
        return list(DAYS)

    monkeypatch.setattr(ZM, "getAllTradeDays", calendar)
    calc = metrics_entry.get_perf_metrics()
    calc.logger = Recorder()
    return calc, prices, seen


def test_the_factory_makes_stock_calculators():
    assert list(metrics_entry.Market_Perf_Metrics) == [None, "STOCK", "FUTURES", "STKFUS"]
    for market in [None, "STOCK", "FUTURES", "STKFUS"]:
        calc = metrics_entry.get_perf_metrics(market)
        assert type(calc) is ZM.PerfMetricsSTOCK
    with pytest.raises(KeyError):
        metrics_entry.get_perf_metrics("A")
    a, b = metrics_entry.get_perf_metrics(), metrics_entry.get_perf_metrics(market="STOCK")
    assert a is not b and a.measure_function is not b.measure_function


def test_stock_calculator_fields():
    calc = ZM.PerfMetricsSTOCK()
    assert isinstance(calc, PM.PerfMetrics)
    assert calc.hq_api is ZM.get_price_stock and calc.fq == "pre"
    assert calc.default_index == "000300.SH"
    assert ZM.PerfMetricsSTOCK.__doc__ == "初始化"
    assert ZM.PerfMetricsSTOCK.__module__ == "corvane.mod.zelmo.modules.qycelery_utils.PerfMetricsZM"
    assert calc.measure_function["beta"] == calc.calculateBeta


def test_load_and_batch_through_the_stock_prices(stock):
    calc, prices, seen = stock
    assert calc.load(DAYS[0], DAYS[-1], None) == (True, "load ok")
    assert prices.calls == [dict(inst_id_list=["000300.SH"], start_date=DAYS[0], end_date=DAYS[-1],
                                 fields=["close"], fq="pre")]
    assert seen == ["STOCK"]
    ok, result = calc.batchMeasure(pairs(VALUES), white_list=["beta"])
    assert result["000300.SH"] == {"beta": 1.5349}
    # What the analyser reads directly: the closes through hq_api, without fq.
    closes = calc.hq_api(["000300.SH"], start_date=DAYS[0], end_date=DAYS[-1], fields=["close"])
    assert list(closes["000300.SH"]["close"]) == CLOSES


def test_index_price(stock):
    calc, prices, _ = stock
    series = calc.get_index_price("000300.SH", DAYS[0], DAYS[-1])
    assert list(series) == CLOSES and list(series.index) == list(pd.to_datetime(DAYS))
    empty = calc.get_index_price("999999.SH", DAYS[0], DAYS[-1])
    assert isinstance(empty, pd.Series) and empty.empty
    assert calc.load(DAYS[0], DAYS[-1], "999999.SH") == (False, "getTargetIndexDateData wrong code:999999.SH")


def test_a_period_reaching_today_loads_unadjusted(stock):
    calc, prices, _ = stock
    calc.load(DAYS[0], pd.Timestamp.now().strftime("%Y%m%d"), None)
    assert calc.fq is None and prices.calls[-1]["fq"] is None
    assert calc.get_all_trade_days() == DAYS


def test_the_stock_calendar_is_the_data_sources(sample_data):
    from corvane.mod.stock.data.local_data_source import LocalDataSource
    from corvane.mod.zelmo.modules.qycelery_utils import trade_calendar

    memo = trade_calendar.getAllTradeDays.__wrapped__
    memo.cache_clear()
    try:
        days = ZM.PerfMetricsSTOCK().get_all_trade_days()
    finally:
        memo.cache_clear()
    sessions = LocalDataSource().get_trading_calendar()
    half = [d for d in days if "20200101" <= d <= "20200630"]
    assert len(half) == 117     # the exchange's sessions, not the 128 weekdays
    assert half == [d.strftime("%Y%m%d") for d in sessions
                    if pd.Timestamp("2020-01-01") <= d <= pd.Timestamp("2020-06-30")]
