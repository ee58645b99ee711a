import datetime

import numpy as np
import pytest

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.trade import Trade
from zmquant.const import POSITION_EFFECT, SIDE
from zmquant.utils.repr import property_repr

ROW_KEYS = ["symbol_ty", "dt", "order_id", "asset_code", "trade_price", "commissions",
            "trade_amount", "trade_value", "operation_type", "cost"]

PROPERTIES = ["order_book_id", "trading_datetime", "datetime", "order_id", "last_price",
              "last_quantity", "commission", "tax", "transaction_cost", "side",
              "position_effect", "exec_id", "frozen_price", "close_today_amount"]


def make(order_id=7, price=10.5, amount=100, side=SIDE.BUY, effect=POSITION_EFFECT.OPEN,
         order_book_id="000001.SZ", **kwargs):
    return Trade.__from_create__(order_id, price, amount, side, effect, order_book_id, **kwargs)


def test_creation_takes_the_environment_times_and_default_costs(engine_env):
    t = make()
    assert (t.datetime, t.trading_datetime) == (engine_env.calendar_dt, engine_env.trading_dt)
    assert (t.order_id, t.last_price, t.last_quantity) == (7, 10.5, 100)
    # The defaults keep their kinds: float costs, integer close-today amount and frozen price.
    for value, kind in [(t.commission, float), (t.tax, float), (t.transaction_cost, float),
                        (t.close_today_amount, int), (t.frozen_price, int)]:
        assert value == 0 and type(value) is kind
    assert list(t.__simple_object__()) == PROPERTIES
    assert repr(t) == property_repr(t)


def test_transaction_cost_is_tax_plus_commission(engine_env):
    assert make(commission=5, tax=1.5).transaction_cost == 6.5

    # It is the sum of the two properties, as the class reports them.
    class Taxed(Trade):
        tax = property(lambda self: 2.5)

    taxed = Taxed.__from_create__(7, 10.0, 100, SIDE.BUY, None, "000001.SZ", commission=1)
    assert taxed.transaction_cost == 3.5


def test_given_trade_id_is_kept_even_when_falsy(engine_env):
    before = Trade.trade_id_gen()
    assert make(trade_id=0).exec_id == 0
    assert make(trade_id="").exec_id == ""
    # Nothing was drawn for them.
    assert make().exec_id == before + 1


def test_state_round_trip(engine_env):
    saved = make(commission=5, tax=1.5, close_today_amount=40, frozen_price=3500,
                 side=SIDE.SELL, effect=POSITION_EFFECT.CLOSE_TODAY, trade_id=42)
    state = saved.get_state()
    assert list(state) == ["order_id", "calendar_dt", "trading_dt", "order_book_id", "price",
                           "amount", "side", "position_effect", "frozen_price", "commission",
                           "tax", "trade_id", "close_today_amount"]
    assert state["side"] == "SELL" and type(state["side"]) is str
    assert state["position_effect"] == "CLOSE_TODAY"

    restored = Trade()
    assert restored.set_state(state) is None
    assert restored.side is SIDE.SELL
    assert restored.position_effect is POSITION_EFFECT.CLOSE_TODAY
    assert restored.__simple_object__() == saved.__simple_object__()
    assert vars(restored) == vars(saved)


def test_none_position_effect_round_trips(engine_env):
    restored = Trade()
    restored.set_state(make(effect=None).get_state())
    assert restored.position_effect is None


@pytest.mark.parametrize("key", ["order_id", "calendar_dt", "trading_dt", "order_book_id",
                                 "price", "amount", "side", "position_effect", "frozen_price",
                                 "commission", "tax", "trade_id", "close_today_amount"])
def test_set_state_requires_every_key(engine_env, key):
    state = make(effect=None).get_state()
    del state[key]
    with pytest.raises(KeyError, match=key):
        Trade().set_state(state)


@pytest.mark.parametrize("key, name", [("side", "LONG"), ("position_effect", "open")])
def test_set_state_rejects_unknown_member_names(engine_env, key, name):
    state = make().get_state()
    state[key] = name
    with pytest.raises(KeyError):
        Trade().set_state(state)


def test_get_state_of_an_empty_trade_fails():
    with pytest.raises(AttributeError):
        Trade().get_state()


STOCK = Instrument({"order_book_id": "000001.SZ", "enum_type": INSTRUMENT_TYPE.CS})
FUTURE = Instrument({"order_book_id": "RB2105", "enum_type": INSTRUMENT_TYPE.FUTURES,
                     "contract_multiplier": 10})
OPTION = Instrument({"order_book_id": "10002000", "enum_type": INSTRUMENT_TYPE.OPTION,
                     "contract_multiplier": 10000})


@pytest.mark.parametrize(
    "instrument, side, amount, price, kwargs, expected",
    [
        # stock buy: integer amount, unsigned value, no cost
        (STOCK, SIDE.BUY, 100, 10.5, {"commission": 5},
         {"commissions": 5, "trade_amount": 100, "trade_value": 1050.0,
          "operation_type": "BUY", "cost": None}),
        # stock sell: signed, value not rounded, cost is the tax's absolute value
        (STOCK, SIDE.SELL, 200, 9.87, {"tax": -1.97},
         {"commissions": 0.0, "trade_amount": -200, "trade_value": -1973.9999999999998,
          "operation_type": "SALE", "cost": 1.97}),
        # a float amount is rounded the host's way (ties to the even digit)
        (STOCK, SIDE.SELL, 0.125, 2.0, {},
         {"trade_amount": -0.12, "trade_value": -0.25, "cost": 0.0}),
        (STOCK, SIDE.BUY, 0.125, 2.0, {}, {"trade_amount": 0.12, "trade_value": 0.25}),
        (STOCK, SIDE.SELL, np.float64(0.125), 2.0, {},
         {"trade_amount": np.float64(-0.12), "trade_value": np.float64(-0.25)}),
        # futures: margin from the frozen price, no contract multiplier anywhere
        (FUTURE, SIDE.BUY, 2, 3510.0, {"frozen_price": 3500},
         {"trade_amount": 2, "trade_value": 7020.0, "margin": 700.0}),
        (FUTURE, SIDE.SELL, 2, 3510.0, {"frozen_price": 3500},
         {"trade_amount": -2, "trade_value": -7020.0, "margin": 840.0}),
        # options: the value carries the contract multiplier, no margin
        (OPTION, SIDE.SELL, 3, 0.25, {}, {"trade_amount": -3, "trade_value": -7500.0}),
        (OPTION, SIDE.BUY, 3, 0.25, {}, {"trade_amount": 3, "trade_value": 7500.0}),
    ],
)
def test_trade_row(engine_env, instrument, side, amount, price, kwargs, expected):
    engine_env.data_proxy.instruments_by_id[instrument.order_book_id] = instrument
    engine_env.broker.margin_rates = {("RB2105", "long"): 0.1, ("RB2105", "short"): 0.12}
    engine_env.trading_dt = datetime.datetime(2021, 1, 5, 14, 0)
    t = make(order_id=7, price=price, amount=amount, side=side,
             order_book_id=instrument.order_book_id, trade_id=99, **kwargs)
    engine_env.trading_dt = datetime.datetime(2021, 1, 6, 9, 0)  # the row keeps the trade's own

    row = t.output_json()

    keys = ROW_KEYS + (["margin"] if instrument is FUTURE else [])
    assert list(row) == keys
    assert row["symbol_ty"] == "CUSTOM"
    assert row["dt"] == datetime.datetime(2021, 1, 5, 14, 0)
    assert row["order_id"] == 99  # the fill's own id, not its order's
    assert row["asset_code"] == instrument.order_book_id
    assert row["trade_price"] == price
    for key, value in expected.items():
        assert row[key] == value, key
        assert type(row[key]) is type(value), key
    if instrument is FUTURE:
        direction = "long" if side is SIDE.BUY else "short"
        assert engine_env.broker.calls == [("RB2105", direction)]
    else:
        assert engine_env.broker.calls == []


def test_trade_row_is_new_at_every_call(engine_env):
    engine_env.data_proxy.instruments_by_id["000001.SZ"] = STOCK
    t = make()
    assert t.output_json() is not t.output_json()


def test_trade_row_propagates_a_missing_instrument(engine_env):
    with pytest.raises(KeyError):
        make(order_book_id="UNKNOWN").output_json()


def test_trade_row_reports_a_missing_account_collection_as_an_import_error(engine_env,
                                                                           monkeypatch):
    import corvane.mod.stock.model as model

    engine_env.data_proxy.instruments_by_id["000001.SZ"] = STOCK
    monkeypatch.delattr(model, "INST_TYPE_IN_OPTION_ACCOUNT")
    with pytest.raises(ImportError, match="cannot import name 'INST_TYPE_IN_OPTION_ACCOUNT'"):
        make().output_json()


class _Spied(object):
    """Instrument whose type and contract multiplier are reads that are logged."""

    def __init__(self, log, enum_type):
        self.log, self._enum_type = log, enum_type

    @property
    def enum_type(self):
        self.log.append("enum_type")
        return self._enum_type

    @property
    def contract_multiplier(self):
        self.log.append("contract_multiplier")
        return 10


class _LoggedLookups(object):
    """Logs the name of each operation looked up on it, then the call itself."""

    def __init__(self, log, **operations):
        self._log, self._operations = log, operations

    def __getattr__(self, name):
        self._log.append(name)
        return self._operations[name]


@pytest.mark.parametrize("enum_type, tail", [
    # futures: the rate is asked (operation first, then its arguments), then quantity times
    # frozen price times the rate
    (INSTRUMENT_TYPE.FUTURES, ["enum_type", "get_margin_rate", "order_book_id", "side", "rate",
                               "last_quantity", "frozen_price"]),
    # options: the type is read again for the second collection; the value is rebuilt left to
    # right, the side compared last
    (INSTRUMENT_TYPE.OPTION, ["enum_type", "enum_type", "last_quantity", "last_price",
                              "contract_multiplier", "side"]),
])
def test_trade_row_reads_in_order(engine_env, enum_type, tail):
    log = []

    class Logged(Trade):
        pass

    for name in ["last_quantity", "last_price", "side", "frozen_price", "tax", "commission",
                 "order_book_id"]:
        prop = getattr(Trade, name)
        setattr(Logged, name, property(lambda self, p=prop, n=name: log.append(n) or p.fget(self)))

    instrument = _Spied(log, enum_type)
    engine_env.broker = _LoggedLookups(
        log, get_margin_rate=lambda order_book_id, direction: log.append("rate") or 0.1)
    engine_env.data_proxy = _LoggedLookups(
        log, instruments=lambda order_book_id: log.append("instrument") or instrument)
    t = Logged.__from_create__(1, 2.0, 3, SIDE.SELL, None, "X", frozen_price=5)
    del log[:]
    t.output_json()
    assert log == [
        "side", "last_quantity",                          # the signed quantity
        "order_book_id", "last_price", "commission",      # "asset_code" .. "commissions"
        "last_quantity", "last_price", "side",            # "trade_value", left to right
        "side", "side", "tax",                            # "operation_type", "cost"
        "instruments", "order_book_id", "instrument",     # the instrument lookup
    ] + tail


FIELDS = ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission",
          "_tax", "_trade_id", "_close_today_amount", "_side", "_position_effect",
          "_order_book_id", "_frozen_price"]


class Plain(Trade):
    pass


class OwnInit(Trade):
    def __init__(self):
        self.before = "set by the subclass"
        super().__init__()


class Watched(Trade):
    def __setattr__(self, name, value):
        super().__setattr__(name, value)


@pytest.mark.parametrize("cls, fields", [
    (Trade, FIELDS),
    (Plain, FIELDS),
    (OwnInit, ["before"] + FIELDS),
    (Watched, FIELDS),
])
@pytest.mark.parametrize("trade_id", [None, 0])
def test_created_fields_in_their_order(engine_env, cls, fields, trade_id):
    # Each field is stored once with its value, in the order of __init__; a subclass's own
    # __init__ still runs.
    t = cls.__from_create__(3, 9.5, 200, SIDE.SELL, POSITION_EFFECT.CLOSE, "000001.SZ",
                            commission=5, tax=np.float64(1.9), trade_id=trade_id,
                            close_today_amount=100, frozen_price=9)
    assert type(t) is cls and list(vars(t)) == fields
    values = dict(vars(t))
    drawn = values.pop("_trade_id")
    assert drawn == 0 if trade_id == 0 else type(drawn) is int
    values.pop("before", None)
    assert values == dict(_calendar_dt=engine_env.calendar_dt, _trading_dt=engine_env.trading_dt,
                          _price=9.5, _amount=200, _order_id=3, _commission=5, _tax=1.9,
                          _close_today_amount=100, _side=SIDE.SELL,
                          _position_effect=POSITION_EFFECT.CLOSE, _order_book_id="000001.SZ",
                          _frozen_price=9)


def test_a_replaced_init_runs(engine_env, monkeypatch):
    monkeypatch.setattr(Trade, "__init__", lambda self: setattr(self, "_first", 1))
    assert list(vars(make())) == ["_first"] + FIELDS
