"""The engine environment singleton (stand-in)."""
from zmquant.events import EventBus


class Environment(object):
    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = config
        self.event_bus = EventBus()
        self.calendar_dt = None
        self.trading_dt = None
        self.record_dict = {}

    @classmethod
    def get_instance(cls):
        return cls._env

    @classmethod
    def del_instance(cls):
        cls._env = None
