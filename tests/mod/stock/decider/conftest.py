import types

import pytest

from zmquant.environment import Environment


def make_trade(**fields):
    """A fill as the cost models read it: plain attributes only."""
    base = dict(order_book_id="000001.SZ", side=None, last_price=10.0, last_quantity=100,
                position_effect=None, close_today_amount=0)
    base.update(fields)
    return types.SimpleNamespace(**base)


class Recorder(object):
    """A callable that answers from `answer(*args)` and records its calls."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.answer(*args)


@pytest.fixture
def env():
    """Installs a fake environment; tests fill in what they need."""
    fake = types.SimpleNamespace(data_proxy=types.SimpleNamespace())
    saved = Environment._env
    Environment._env = fake
    yield fake
    Environment._env = saved


class Unequal(object):
    """A side or position effect that is equal to nothing, itself included."""

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__
