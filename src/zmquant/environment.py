"""The engine environment singleton (stand-in)."""
from zmquant.const import DEFAULT_ACCOUNT_TYPE
from zmquant.events import EventBus

# Instrument type texts kept in the futures and option accounts; every other type is a stock
# account's (the instrument record's own `account_type` wins when it has one).
_FUTURE_TYPES = frozenset(["FUTURE", "Future", "BondFuture"])
_OPTION_TYPES = frozenset(["Option"])


class Environment(object):
    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = config
        self.event_bus = EventBus()
        self.calendar_dt = None
        self.trading_dt = None
        self.record_dict = {}
        # Collaborators the engine sets up at start-up; tests put fakes here.
        self.data_proxy = None
        self.data_source = None
        self.price_board = None
        self.broker = None
        self.portfolio = None
        self.bar_dict = None
        self._account_model_dict = {}
        self._position_model_dict = {}
        # Set by the engine's run: the instruments the bar map lists, the strategy, the mods,
        # the benchmark book.
        self.universe = set()
        self.user_strategy = None
        self.mod_dict = {}
        self.benchmark_account = None
        self.plot_store = None
        self._order_relay = None

    @classmethod
    def get_instance(cls):
        return cls._env

    @classmethod
    def del_instance(cls):
        cls._env = None

    def get_universe(self):
        return self.universe

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict

    def get_user_strategy(self):
        return self.user_strategy

    def get_plot_store(self):
        return self.plot_store

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)

    def get_account_type(self, order_book_id):
        """The account key ("STOCK", "FUTURE", "OPTION") of the instrument's account."""
        instrument = self.get_instrument(order_book_id)
        account_type = getattr(instrument, "account_type", None)
        if account_type:
            return getattr(account_type, "name", account_type)
        type_ = getattr(instrument, "type", None)
        if type_ in _FUTURE_TYPES:
            return DEFAULT_ACCOUNT_TYPE.FUTURE.name
        if type_ in _OPTION_TYPES:
            return DEFAULT_ACCOUNT_TYPE.OPTION.name
        return DEFAULT_ACCOUNT_TYPE.STOCK.name

    def set_account_model(self, account_type, account_model):
        self._account_model_dict[account_type] = account_model

    def get_account_model(self, account_type):
        return self._account_model_dict[account_type]

    def set_position_model(self, account_type, position_model):
        self._position_model_dict[account_type] = position_model

    def get_position_model(self, account_type):
        return self._position_model_dict[account_type]
