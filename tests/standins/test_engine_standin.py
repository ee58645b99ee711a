"""The engine stand-in behaves the way corvane's modules rely on."""
import zmquant.const as zc
from zmquant.environment import Environment
from zmquant.events import EVENT, Event, EventBus


def test_custom_enum_cross_equality_is_by_name():
    assert zc.POSITION_EFFECT.OPEN == zc.POSITION_EFFECT["OPEN"]
    assert zc.SIDE.__members__["BUY"] is zc.SIDE.BUY
    assert zc.SIDE.BUY != zc.SIDE.SELL


def test_prepend_listener_runs_first():
    bus, order = EventBus(), []
    bus.add_listener(EVENT.TRADE, lambda e: order.append("added"))
    bus.prepend_listener(EVENT.TRADE, lambda e: order.append("first"))
    bus.prepend_listener(EVENT.TRADE, lambda e: order.append("later prepended"))
    bus.publish_event(Event(EVENT.TRADE, trade="t"))
    assert order == ["later prepended", "first", "added"]


def test_environment_singleton():
    assert Environment._env is None or isinstance(Environment._env, Environment)
    env = Environment()
    try:
        assert Environment.get_instance() is env
    finally:
        Environment.del_instance()
    assert Environment._env is None
