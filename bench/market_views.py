"""Reads of bar and tick properties, the strategy's hot path, against plain Python.

Run by hand after a build: .venv/bin/python bench/market_views.py
"""
import timeit
import types

from corvane.mod.stock.bar import BarObject
from corvane.mod.stock.model import INST_TYPE_IN_OPTION_ACCOUNT, Instrument
from corvane.mod.stock.tick import TickObject
from zmquant.environment import Environment

Environment._env = types.SimpleNamespace(
    config=types.SimpleNamespace(base=types.SimpleNamespace(frequency="1m")))
INSTRUMENT = Instrument({"order_book_id": "000001.SZ", "type": "CS"})
RECORD = {"open": 10.0, "close": 10.5, "high_limit": 11.0, "is_st": 0, "volume": 100.0}


class PyBar(object):
    """The same reads written in Python, for scale."""

    def __init__(self, instrument, data):
        self._instrument, self._data = instrument, data

    @property
    def close(self):
        return self._data["close"]

    @property
    def open(self):
        return self._data["open"]

    @property
    def last(self):
        if self._instrument.enum_type in INST_TYPE_IN_OPTION_ACCOUNT:
            return self.open
        if Environment.get_instance().config.base.frequency == "1d":
            return self.open
        return self.close

    @property
    def high_limit(self):
        v = self._data["high_limit"]
        return float("nan") if v == 0 else v


def per_call_us(fn, number=200000):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def main():
    bar, py_bar = BarObject(INSTRUMENT, RECORD), PyBar(INSTRUMENT, RECORD)
    tick = TickObject("000001.SZ", dict(RECORD, a1_p=10.51))
    for name in ["close", "last", "high_limit"]:
        print("bar.%-12s %.3f us   (python %.3f us)" % (
            name, per_call_us(lambda: getattr(bar, name)),
            per_call_us(lambda: getattr(py_bar, name))))
    for name in ["close", "a1", "high_limit"]:
        print("tick.%-11s %.3f us" % (name, per_call_us(lambda: getattr(tick, name))))


if __name__ == "__main__":
    main()
