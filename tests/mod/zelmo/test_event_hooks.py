"""Engine hooks: the strategy's on_order / on_trade bound to the engine's events, in a fake
environment and in a real back-test of the stand-in engine."""
import textwrap
import types

import pytest

from corvane.mod.zelmo.event_hooks import EventHooks
from zmquant.environment import Environment
from zmquant.events import EVENT, Event, EventBus

ORDER_EVENTS = [EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.ORDER_CREATION_REJECT,
                EVENT.ORDER_PENDING_CANCEL, EVENT.ORDER_CANCELLATION_PASS,
                EVENT.ORDER_CANCELLATION_REJECT, EVENT.ORDER_UNSOLICITED_UPDATE, EVENT.TRADE]


class RecordingBus(EventBus):
    def __init__(self):
        super().__init__()
        self.added = []

    def add_listener(self, event, listener):
        self.added.append(event)
        super().add_listener(event, listener)


class FakeEnv(object):
    def __init__(self, scope):
        self.event_bus = RecordingBus()
        self.strategy = types.SimpleNamespace(scope=scope, user_context="ctx")

    def get_user_strategy(self):
        return self.strategy


def scope_with(calls, on_order=True, on_trade=True):
    scope = {}
    if on_order:
        scope["on_order"] = lambda context, order: calls.append(("order", context, order))
    if on_trade:
        scope["on_trade"] = lambda context, trade: calls.append(("trade", context, trade))
    return scope


def loaded(scope, times=1):
    env = FakeEnv(scope)
    hooks = EventHooks(env)
    for _ in range(times):
        hooks.register_event()
    env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))
    return env


def test_construction_subscribes_nothing():
    env = FakeEnv({})
    hooks = EventHooks(env)
    assert hooks._env is env
    assert env.event_bus.added == []


@pytest.mark.parametrize("on_order, on_trade, listeners", [
    (False, False, []),
    (False, True, [EVENT.TRADE]),
    (True, False, ORDER_EVENTS),
    (True, True, ORDER_EVENTS + [EVENT.TRADE]),
])
def test_load_strategy_binds_the_defined_callbacks(on_order, on_trade, listeners):
    env = loaded(scope_with([], on_order, on_trade))
    assert env.event_bus.added == [EVENT.PRE_STRATEGY_RUN] + listeners


@pytest.mark.parametrize("value", [None, 0, ""])
def test_false_callbacks_are_skipped(value):
    env = loaded({"on_order": value, "on_trade": value})
    assert env.event_bus.added == [EVENT.PRE_STRATEGY_RUN]


def test_a_fill_calls_on_order_with_its_order_then_on_trade():
    calls = []
    env = loaded(scope_with(calls))
    env.event_bus.publish_event(Event(EVENT.TRADE, trade="T", order="O"))
    env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_PASS, order="O2"))
    assert calls == [("order", "ctx", "O"), ("trade", "ctx", "T"), ("order", "ctx", "O2")]


def test_handlers_pass_the_result_through_and_read_the_context_anew():
    env = FakeEnv({"on_order": lambda context, order: (context, order)})
    EventHooks(env).load_strategy(None)
    handler = env.event_bus._listeners[EVENT.ORDER_PENDING_NEW][0]
    assert handler(Event(EVENT.ORDER_PENDING_NEW, order=1)) == ("ctx", 1)
    env.strategy.user_context = "other"
    assert handler(Event(EVENT.ORDER_PENDING_NEW, order=2)) == ("other", 2)
    # One handler object for all eight events.
    assert all(env.event_bus._listeners[e] == [handler] for e in ORDER_EVENTS)


def test_callbacks_are_captured_when_loaded():
    calls = []
    scope = scope_with(calls, on_trade=False)
    env = loaded(scope)
    scope["on_order"] = lambda context, order: calls.append("rebound")
    env.event_bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order="O"))
    assert calls == [("order", "ctx", "O")]


def test_register_event_twice_calls_every_callback_twice():
    calls = []
    env = loaded(scope_with(calls), times=2)
    env.event_bus.publish_event(Event(EVENT.TRADE, trade="T", order="O"))
    assert [c[0] for c in calls] == ["order", "trade", "order", "trade"]


def test_an_uncallable_callback_fails_when_the_event_fires():
    env = loaded({"on_trade": 5})
    with pytest.raises(TypeError):
        env.event_bus.publish_event(Event(EVENT.TRADE, trade="T", order="O"))


@pytest.mark.parametrize("name, attribute", [(None, "hook"), ("", "hook"), ("alias", "alias")])
def test_register_attaches_a_static_method(name, attribute):
    class Hooks(EventHooks):
        pass

    def hook(x):
        return x * 2

    decorated = Hooks.register(name)(hook)
    assert decorated is hook
    assert isinstance(Hooks.__dict__[attribute], staticmethod)
    assert Hooks(None).__getattribute__(attribute)(4) == 8
    assert attribute not in EventHooks.__dict__


def test_register_with_a_name_that_is_not_text():
    with pytest.raises(TypeError):
        EventHooks.register(5)(lambda: None)


@pytest.mark.parametrize("call", [lambda: EventHooks(), lambda: EventHooks(1, 2),
                                  lambda: EventHooks(None).load_strategy()])
def test_argument_counts(call):
    with pytest.raises(TypeError):
        call()


STRATEGY = textwrap.dedent("""\
    def init(context):
        context.seen = []

    def handle_bar(context, bar_dict):
        if not context.seen:
            order_shares("000001.SZ", 300)

    def on_order(context, order):
        context.seen.append(("order", order.order_book_id, str(order.status)))

    def on_trade(context, trade):
        context.seen.append(("trade", trade.order_book_id, trade.last_quantity))
    """)


def test_callbacks_fire_in_a_real_run(tmp_path, sample_data):
    from zmquant.main import run

    config = {"base": {"start_date": "2019-03-01", "end_date": "2019-03-06",
                       "accounts": {"stock": 1000000}},
              "mod": {"analyser": {"enabled": False}}}
    try:
        run(config, STRATEGY, show_progress=False)
        seen = Environment.get_instance().user_strategy.user_context.seen
    finally:
        Environment.del_instance()
    # Pending new, creation pass, then the fill: on_order with the filled order before on_trade.
    assert seen == [("order", "000001.SZ", "ORDER_STATUS.PENDING_NEW"),
                    ("order", "000001.SZ", "ORDER_STATUS.ACTIVE"),
                    ("order", "000001.SZ", "ORDER_STATUS.FILLED"),
                    ("trade", "000001.SZ", 300)]
