"""Engine events and the event bus (stand-in)."""
from enum import Enum


class EVENT(Enum):
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    PRE_STRATEGY_RUN = "pre_strategy_run"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"
    AFTER_TRADING = "after_trading"
    TICK = "tick"
    PRE_SETTLEMENT = "pre_settlement"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"
    TRADE = "trade"
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_PASS = "order_creation_pass"
    ORDER_CREATION_REJECT = "order_creation_reject"
    ORDER_PENDING_CANCEL = "order_pending_cancel"
    ORDER_CANCELLATION_PASS = "order_cancellation_pass"
    ORDER_CANCELLATION_REJECT = "order_cancellation_reject"
    ORDER_UNSOLICITED_UPDATE = "order_unsolicited_update"
    ON_LINE_PROFILER_RESULT = "on_line_profiler_result"


class Event(object):
    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type


class EventBus(object):
    def __init__(self):
        self._listeners = {}

    def add_listener(self, event, listener):
        self._listeners.setdefault(event, []).append(listener)

    def prepend_listener(self, event, listener):
        self._listeners.setdefault(event, []).insert(0, listener)

    def publish_event(self, event):
        for listener in list(self._listeners.get(event.event_type, [])):
            # A handler that answers True stops the event.
            if listener(event):
                break
