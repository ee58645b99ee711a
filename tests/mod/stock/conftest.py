"""Fake engine pieces for the stock models: environments, data proxies, a data source."""
import bisect
import datetime
import types
from unittest import mock

import pandas as pd
import pytest

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from zmquant.const import RUN_TYPE
from zmquant.environment import Environment
from zmquant.execution_context import ExecutionContext


class FakeDataProxy(object):
    def __init__(self):
        self.instruments_by_id = {}

    def instruments(self, order_book_id):
        return self.instruments_by_id[order_book_id]


class FakeBroker(object):
    def __init__(self):
        self.margin_rates = {}
        self.calls = []

    def get_margin_rate(self, order_book_id, direction):
        self.calls.append((order_book_id, direction))
        return self.margin_rates[(order_book_id, direction)]


@pytest.fixture
def engine_env():
    """A fake engine environment installed as the current one for the test."""
    env = types.SimpleNamespace(
        calendar_dt=datetime.datetime(2021, 1, 4, 9, 31),
        trading_dt=datetime.datetime(2021, 1, 4, 9, 31, 30),
        data_proxy=FakeDataProxy(),
        broker=FakeBroker(),
        config=types.SimpleNamespace(base=types.SimpleNamespace(frequency="1m")),
    )
    saved = Environment._env
    Environment._env = env
    yield env
    Environment._env = saved


CALENDAR_DT = datetime.datetime(2021, 1, 4, 9, 31)


def ns(text):
    return pd.Timestamp(text).value


class FakeDataSource(object):
    """Day and minute bars per instrument, answered as the local data source does."""

    def __init__(self):
        self._rows = {}
        self.calls = []

    def add(self, order_book_id, frequency, *rows):
        """Rows are dicts with "trade_date" as a time text or nanoseconds."""
        rows = [dict(r, trade_date=ns(r["trade_date"])) for r in rows]
        stored = self._rows.setdefault((order_book_id, frequency), [])
        stored.extend(rows)
        stored.sort(key=lambda r: r["trade_date"])

    def get_offset_bars(self, order_book_id, index_dt, frequency, offset=0):
        self.calls.append(("get_offset_bars", order_book_id, index_dt, frequency, offset))
        unit = {"d": "1d", "m": "1m"}.get(frequency[-1])
        if unit is None:
            raise NotImplementedError
        rows = self._rows[(order_book_id, unit)]
        at = bisect.bisect_right([r["trade_date"] for r in rows], index_dt) - 1
        at = min(max(at + offset, 0), len(rows) - 1)
        return dict(rows[at])

    def is_st(self, order_book_id, trading_dates):
        self.calls.append(("is_st", order_book_id, trading_dates))
        day = pd.Timestamp(trading_dates).normalize().value
        for row in self._rows.get((order_book_id, "1d"), []):
            if row["trade_date"] == day:
                return row.get("is_st")
        raise KeyError((order_book_id, day))


class FakeEnv(object):
    def __init__(self, frequency, run_type):
        self.config = types.SimpleNamespace(
            base=types.SimpleNamespace(frequency=frequency, run_type=run_type))
        self.calendar_dt = CALENDAR_DT
        self.data_proxy = mock.Mock(name="data_proxy")
        self.data_proxy._data_source = self.data_source = FakeDataSource()
        self.universe = []
        self.universe_calls = 0
        self.bar_dict = None

    def get_universe(self):
        self.universe_calls += 1
        return self.universe


@pytest.fixture
def make_env(monkeypatch):
    """Installs a fresh engine environment of the given run frequency and run type."""

    def make(frequency="1d", run_type=RUN_TYPE.BACKTEST):
        env = FakeEnv(frequency, run_type)
        monkeypatch.setattr(Environment, "_env", env)
        return env

    return make


@pytest.fixture
def set_phase(monkeypatch):
    def set_(phase):
        monkeypatch.setattr(ExecutionContext, "_phase", phase)

    return set_


def stock(order_book_id="000001.SZ", symbol="平安银行"):
    return Instrument({"order_book_id": order_book_id, "symbol": symbol, "type": "CS"})


def future(order_book_id="IF2101", variety="IF"):
    return Instrument({"order_book_id": order_book_id, "symbol": variety + "主力",
                       "type": "futures", "enum_type": INSTRUMENT_TYPE.FUTURES,
                       "underlying_symbol": variety})


def option(order_book_id="10002999.SH"):
    return Instrument({"order_book_id": order_book_id, "symbol": "50ETF购", "type": "Option"})


@pytest.fixture
def instruments():
    return types.SimpleNamespace(stock=stock, future=future, option=option)


class RecordingProxy(object):
    """A data proxy whose operations answer from `answers`; notes each lookup and call."""

    def __init__(self, reads, answers):
        self._reads = reads
        self._answers = answers

    def __getattr__(self, name):
        self._reads.append(name)

        def operation(*args):
            self._reads.append((name,) + args)
            return self._answers[name]

        return operation


class RecordingEnv(object):
    """An environment that notes, in order, the names read from it and from its data proxy."""

    def __init__(self, frequency, **answers):
        self.reads = []
        self._config = types.SimpleNamespace(base=types.SimpleNamespace(frequency=frequency))
        self._proxy = RecordingProxy(self.reads, answers)

    @property
    def config(self):
        self.reads.append("config")
        return self._config

    @property
    def data_proxy(self):
        self.reads.append("data_proxy")
        return self._proxy

    @property
    def calendar_dt(self):
        self.reads.append("calendar_dt")
        return CALENDAR_DT


@pytest.fixture
def recording_env(monkeypatch):
    def make(frequency, **answers):
        env = RecordingEnv(frequency, **answers)
        monkeypatch.setattr(Environment, "_env", env)
        return env

    return make
