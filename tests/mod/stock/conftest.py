import datetime
import types

import pytest

from zmquant.environment import Environment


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
