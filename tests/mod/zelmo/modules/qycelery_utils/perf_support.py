"""Shared fixtures of the performance calculator's tests."""
import pandas as pd

from corvane.mod.zelmo.modules.qycelery_utils import PerfMetrics as PM

# Six trading days (a weekend between the third and the fourth) and the days around them.
DAYS = ["20210106", "20210107", "20210108", "20210111", "20210112", "20210113"]
CALENDAR = ["20210104", "20210105"] + DAYS + ["20210114", "20210115"]

# Daily returns 0.02, -0.03, 0.05, -0.01, 0.03 against benchmark ratios 0.01, -0.02, 0.03,
# -0.01, 0.02: beta 66/43, 1.5 on the up days and 2.0 on the down days.
VALUES = [100.0, 102.0, 98.94, 103.887, 102.84813, 105.9335739]
CLOSES = [1000.0, 1010.0, 989.8, 1019.494, 1009.29906, 1029.4850412]


def pairs(values, days=DAYS):
    return list(zip(days, values))


def frame(closes, days=DAYS):
    return pd.DataFrame({"close": closes}, index=pd.to_datetime(days))


class Recorder:
    """A logger that keeps what it was told."""

    def __init__(self):
        self.warns = []
        self.infos = []

    def warn(self, text):
        self.warns.append(text)

    def info(self, text):
        self.infos.append(text)


class PriceApi:
    """A price function over frames by code, recording its calls."""

    def __init__(self, frames):
        self.frames = frames
        self.calls = []

    def __call__(self, symbol, start_date=None, end_date=None, fields=None, fq=None):
        self.calls.append(dict(symbol=symbol, start_date=start_date, end_date=end_date,
                               fields=fields, fq=fq))
        return self.frames.get(symbol, pd.DataFrame({"close": []}))


def calculator(cls=None, frames=None):
    calc = (cls or PM.PerfMetrics)()
    calc.logger = Recorder()
    calc.hq_api = PriceApi(frames if frames is not None else {"000300.SH": frame(CLOSES)})
    return calc


def set_benchmark(calc, closes=CLOSES, days=DAYS):
    """Current-code fields as a load of these closes leaves them."""
    calc.date_list = list(days)
    calc.market_price_list = list(zip(days, closes))
    calc.market_price_dict = dict(calc.market_price_list)
    ratios = [(d, (c - p) * 1.0 / p) for d, p, c in zip(days[1:], closes, closes[1:])]
    calc.market_ratio_list = ratios
    calc.market_ratio_dict = dict(ratios)
