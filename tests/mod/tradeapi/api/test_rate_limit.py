import threading
import time

import pytest

from corvane.mod.tradeapi.api import stock_trading
from corvane.mod.tradeapi.api.credit_trading import CreditTrading
from corvane.mod.tradeapi.api.stock_trading import TradeAPI, rate_limit
from corvane.mod.zelmo.utils.ratelimit import RateLimitException

LIMIT = "该查询函数使用最小间隔为3秒，请稍后重试。"
ORDER = {
    "SecurityID": "000001",
    "SecurityName": "n",
    "OrderID": "O",
    "OrderQty": 1,
    "Side": 0,
    "OrderPrice": 1,
    "OrderTypeMsg": "t",
    "OrderTime": "10:00:00",
    "TradeVolume": 0,
    "AvgPx": 0,
    "Symbol": "n",
    "Price": 1,
    "OrderEntryTime": "10:00:00",
}


@pytest.fixture
def orders(desk):
    desk.rows(1204, [ORDER])
    return desk


def sent(desk):
    return len(desk.requests(1204))


def test_second_call_within_the_period_is_refused_for_every_account(orders, clock, logs):
    a, b = TradeAPI("A1"), TradeAPI("B2")
    assert len(a.secondary_orders()) == 1
    clock.now += 2.9
    for api in (a, b):
        with pytest.raises(RateLimitException, match="^" + LIMIT + "$"):
            api.secondary_orders()
    assert sent(orders) == 1
    assert [msg for _, msg, _ in logs()] == ["orders_success"]
    clock.now += 0.1
    assert len(b.secondary_orders()) == 1
    assert sent(orders) == 2


def test_stock_and_credit_limits_are_separate(orders):
    assert len(TradeAPI("A1").secondary_orders()) == 1
    assert len(CreditTrading("A1").secondary_orders()) == 1
    with pytest.raises(RateLimitException):
        CreditTrading("A1").secondary_orders()
    assert sent(orders) == 2


def test_sleep_on_limit_waits_for_the_next_period(orders, clock):
    api = TradeAPI("A1")
    api.secondary_orders()
    clock.now += 1
    assert len(api.secondary_orders(sleep_on_limit=True)) == 1
    assert clock.slept == [pytest.approx(2)]
    assert sent(orders) == 2


def test_fail_fast_choice_is_per_call(orders, clock):
    api = TradeAPI("A1")
    api.secondary_orders()
    # a refused call that asked not to raise sends nothing and returns nothing
    assert api.secondary_orders(raise_on_limit=False) is None
    with pytest.raises(RateLimitException):
        api.secondary_orders()
    # waiting wins over not raising
    assert len(api.secondary_orders(raise_on_limit=False, sleep_on_limit=1)) == 1
    assert sent(orders) == 2


def test_other_keywords_reach_the_query(orders):
    with pytest.raises(TypeError):
        TradeAPI("A1").secondary_orders(page=2)


def test_wrapper_keeps_the_query_name():
    assert TradeAPI.secondary_orders.__name__ == "secondary_orders"
    assert CreditTrading.secondary_orders.__name__ == "secondary_orders"


class GatedLimiter(object):
    """A limiter that holds its first wrapping until released, to see which fail-fast choice
    each wrapping takes."""

    def __init__(self, calls, period, raise_message):
        self.raise_on_limit = True
        self.gate = threading.Event()
        self.first = True
        self.taken = []

    def __call__(self, func):
        if self.first:
            self.first = False
            self.gate.wait(5)
        self.taken.append(self.raise_on_limit)
        return func


def test_concurrent_calls_keep_their_own_choice(monkeypatch):
    made = []

    def limits(**kw):
        made.append(GatedLimiter(**kw))
        return made[-1]

    monkeypatch.setattr(stock_trading, "limits", limits)
    query = rate_limit(calls=1, period=3, raise_message="m")(lambda self: "done")
    (limiter,) = made
    first = threading.Thread(target=query, args=(None,), kwargs={"raise_on_limit": "first"})
    second = threading.Thread(target=query, args=(None,), kwargs={"raise_on_limit": "second"})
    first.start()
    while limiter.first:
        time.sleep(0.001)
    second.start()
    time.sleep(0.05)  # the second call is now waiting to store its choice
    limiter.gate.set()
    first.join(5)
    second.join(5)
    assert limiter.taken == ["first", "second"]


def test_decorator_passes_its_values_to_the_limiter(monkeypatch):
    made = []
    monkeypatch.setattr(stock_trading, "limits", lambda **kw: made.append(kw) or (lambda f: f))
    f = rate_limit()(lambda self, x, y=0: (x, y))
    assert made == [{"calls": 1, "period": 3, "raise_message": None}]
    assert f(None, 1, y=2) == (1, 2)
