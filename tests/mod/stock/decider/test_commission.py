import copy
import types

import numpy as np
import pytest

from corvane.mod.stock.decider import commission
from corvane.mod.stock.model import Instrument, PerShare, PerTrade
from zmquant.const import COMMISSION_TYPE, HEDGE_TYPE, POSITION_EFFECT, SIDE

from .conftest import Recorder, Unequal, make_trade

OPEN, CLOSE = POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE
CLOSE_TODAY, CLOSE_ONLY_TODAY = POSITION_EFFECT.CLOSE_TODAY, POSITION_EFFECT.CLOSE_ONLY_TODAY


class OtherStyle(object):
    """A style of neither PerShare nor PerTrade."""

    def __init__(self, symbol, type):
        self.symbol, self.type, self.values = symbol, type, {}


def style(cls, values=(), symbol="default", type="stock"):
    made = cls(symbol, type)
    made.values.update(values)
    return made


# ---------------------------------------------------------------- stock

@pytest.fixture
def stock_env(env):
    kinds = {"000001.SZ": "CS", "000011.OF": "PublicFund"}
    rates = {True: 0.015, False: 0.005}
    env.data_proxy.instruments = lambda obid: types.SimpleNamespace(type=kinds[obid])
    env.data_proxy.public_fund_commission = Recorder(lambda obid, is_buy: rates[is_buy])
    return env


def fill(price, quantity, obid="000001.SZ", side=SIDE.BUY):
    return make_trade(order_book_id=obid, side=side, last_price=price, last_quantity=quantity)


@pytest.mark.parametrize("account_style, multiplier, price, quantity, expected, kind", [
    # No style: the rate 0.00025 with a minimum of 5 that is returned as it was given.
    (None, 1, 10.0, 100, 5, int),
    (None, 1, 10.0, 100000, 250.0, float),
    (None, 1, 1.0, 20000, 5.0, float),          # equal to the minimum: the computed cost
    (None, 2, 10.0, 100, 5, int),               # the minimum is not multiplied
    (None, 2, 10.0, 100000, 500.0, float),
    # A PerTrade style charges its cost per fill, times the multiplier.
    ((PerTrade, {"cost": 3}), 2, 0.01, 1, 6.0, np.float64),
    ((PerTrade, {"cost": 3}), 2, 10.0, 10 ** 7, 6.0, np.float64),
    ((PerTrade, {"note": "x"}), 2, 10.0, 100000, 10.0, np.float64),  # no cost: the minimum
    ((PerTrade, {}), 1, 10.0, 100000, 250.0, float),  # an empty style is ignored
    # A PerShare style replaces the rate and the minimum.
    ((PerShare, {"cost": 0.0003, "min_trade_cost": 1}), 1, 10.0, 100, 1, int),
    ((PerShare, {"cost": 0.0003, "min_trade_cost": 1}), 1, 10.0, 100000, 300.0, float),
    ((PerShare, {"min_trade_cost": 0}), 1, 10.0, 100, 0.25, float),
    # A style of any other class changes nothing.
    ((OtherStyle, {"cost": 0.1, "min_trade_cost": 0}), 1, 10.0, 100, 5, int),
])
def test_stock_commission(stock_env, account_style, multiplier, price, quantity, expected,
                          kind):
    model = commission.StockCommission(multiplier)
    if account_style:
        model.set_symbol_cal_style(style(*account_style))
    result = model.get_commission(fill(price, quantity))
    assert result == pytest.approx(expected) and type(result) is kind



@pytest.mark.parametrize("multiplier, minimum, rate, price, quantity", [
    (1, 5, None, 10.0, 100000), (3, 5, None, 2 ** 62, 2 ** 10), (1, 5, 1, 2 ** 40, 2 ** 40),
    (1, 5.0, None, 10.0, 20000), (1, 5, None, 2.0, 10000),    # equal to an int minimum
    (np.float64(2), 5, None, 10.0, 100000), (1, np.float64(5.0), None, np.float64(10.0), 100),
    (1, 2 ** 60, 2, 2 ** 30, 2 ** 30), (1, 5, None, float("nan"), 100),
])
def test_stock_commission_numbers_as_plain_python_gives_them(stock_env, multiplier, minimum,
                                                             rate, price, quantity):
    model = commission.StockCommission(multiplier, min_commission=minimum)
    if rate is not None:
        model.rate = rate
    got = model.get_commission(fill(price, quantity))
    cost = price * quantity * model.rate * model.multiplier
    expected = model.min_commission if cost < model.min_commission else cost
    assert type(got) is type(expected) and repr(got) == repr(expected)

def test_per_share_settings_stay_in_force(stock_env):
    model = commission.StockCommission(1)
    model.set_symbol_cal_style(style(PerShare, {"cost": 0.0003, "min_trade_cost": 1}))
    model.get_commission(fill(10.0, 100))
    assert (model.rate, model.min_commission) == (0.0003, 1)
    model.set_symbol_cal_style(style(PerShare))
    assert model.get_commission(fill(10.0, 100)) == 1
    assert model.get_commission(fill(10.0, 100000)) == pytest.approx(300.0)
    # A later style that has only one of the two keys keeps the other.
    model.set_symbol_cal_style(style(PerShare, {"cost": 0.001}))
    assert model.get_commission(fill(10.0, 100)) == 1
    assert model.rate == 0.001


def test_per_share_minimum_is_written_before_the_rate(stock_env):
    class Failing(commission.StockCommission):
        def get_rate(self):
            raise RuntimeError("rate")

    model = Failing(1)
    model.set_symbol_cal_style(style(PerShare, {"cost": 0.0003, "min_trade_cost": 1}))
    with pytest.raises(RuntimeError):
        model.get_commission(fill(10.0, 100))
    # What was written before the failure stays.
    assert (model.min_commission, model.rate) == (1, 0.00025)


def test_style_under_a_stock_symbol_is_not_read(stock_env):
    model = commission.StockCommission(1)
    model.set_symbol_cal_style(style(PerTrade, {"cost": 100}, symbol="000001.SZ"))
    assert model.get_commission(fill(10.0, 100000)) == 250.0
    assert set(model.cal_styles) == {"000001.SZ", "default"}


@pytest.mark.parametrize("side, flag, rate", [
    (SIDE.BUY, True, 0.015 / 1.015),   # the buy rate is taken on the amount including the fee
    (SIDE.SELL, False, 0.005),
    (None, False, 0.005),
])
def test_public_fund_rates(stock_env, side, flag, rate):
    model = commission.StockCommission(2)
    # Neither a style nor the minimum applies to funds.
    model.set_symbol_cal_style(style(PerTrade, {"cost": 100}))
    result = model.get_commission(fill(1.0, 10000, obid="000011.OF", side=side))
    assert result == pytest.approx(1.0 * 10000 * rate * 2)
    assert stock_env.data_proxy.public_fund_commission.calls == [("000011.OF", flag)]
    small = model.get_commission(fill(1.0, 1, obid="000011.OF", side=side))
    assert small < model.min_commission
    # The account-wide entry is made even when the fill turns out to be a fund.
    fresh = commission.StockCommission(1)
    fresh.get_commission(fill(1.0, 1, obid="000011.OF", side=side))
    assert list(fresh.cal_styles) == ["default"]


def test_stock_model_fields_and_lookups():
    model = commission.StockCommission(multiplier=3, min_commission=7)
    assert vars(model)["rate"] == 0.00025 and model.multiplier == 3
    # The map's default is the constructor argument, not the later field.
    model.min_commission = 1
    assert model.commission_map["anything"] == 7
    assert model.get_per_trade_cost() == 1 and model.get_rate() == 0.00025
    assert model.get_min_commission() == 1
    made = model.get_symbol_cal_style()
    assert type(made) is PerShare and model.cal_styles["default"] is made
    assert model.get_symbol_cal_style("default") is made
    replaced = style(PerTrade, {"cost": 2})
    model.set_symbol_cal_style(replaced)
    assert model.get_symbol_cal_style() is replaced
    assert model.get_per_trade_cost() == 6.0 and type(model.get_per_trade_cost()) is np.float64
    assert model.get_min_commission() == 1 and model.get_rate() == 0.00025


# ---------------------------------------------------------------- futures

FEES_BY_MONEY = dict(open_position_fee=0.0001, close_position_fee=0.0002,
                     close_today_position_fee=0.0003)
FEES_PER_LOT = dict(open_position_fee=3, close_position_fee="2.0",
                    close_today_position_fee=6.0)
# Fees read from numpy data: the float conversion still gives plain floats.
NUMPY_FEES_BY_MONEY = {k: np.float64(v) for k, v in FEES_BY_MONEY.items()}
NUMPY_FEES_PER_LOT = dict(open_position_fee=np.int64(3), close_position_fee=np.float32(2.0),
                          close_today_position_fee=np.float64(6.0))


@pytest.fixture
def future_env(env):
    env.instruments = {}

    def add(obid, account_type, fees, variety="RB", multiplier=10):
        env.instruments[obid] = Instrument(dict(
            order_book_id=obid, type="Future", futures_variety_code=variety,
            contract_multiplier=multiplier, account_type=account_type, **fees))

    add("RB2501", "按成交额", FEES_BY_MONEY)
    add("RB2505", COMMISSION_TYPE.BY_MONEY, FEES_BY_MONEY)
    add("RB2510", COMMISSION_TYPE.BY_VOLUME, FEES_PER_LOT)
    add("CU2501", "按手数", FEES_PER_LOT, variety="CU")
    add("RB2507", "按成交额", NUMPY_FEES_BY_MONEY)
    add("RB2512", COMMISSION_TYPE.BY_VOLUME, NUMPY_FEES_PER_LOT)
    env.get_instrument = Recorder(lambda obid: env.instruments[obid])
    return env


def future_fill(obid, effect, quantity=5, today=3, price=4000):
    return make_trade(order_book_id=obid, position_effect=effect, last_price=price,
                      last_quantity=quantity, close_today_amount=today)


@pytest.mark.parametrize("obid", ["RB2501", "RB2505", "RB2507"])
@pytest.mark.parametrize("effect, expected", [
    (OPEN, 4000 * 5 * 10 * 0.0001),
    # Closing only today's lots charges just those 3, at the close-today fee.
    (CLOSE_ONLY_TODAY, 4000 * 3 * 10 * 0.0003),
    (CLOSE, 4000 * 2 * 10 * 0.0002 + 4000 * 3 * 10 * 0.0003),
    (CLOSE_TODAY, 4000 * 2 * 10 * 0.0002 + 4000 * 3 * 10 * 0.0003),
    (None, 4000 * 2 * 10 * 0.0002 + 4000 * 3 * 10 * 0.0003),
])
def test_future_commission_on_value(future_env, obid, effect, expected):
    result = commission.FutureCommission(1).get_commission(future_fill(obid, effect))
    assert result == pytest.approx(expected) and type(result) is float


@pytest.mark.parametrize("obid", ["RB2510", "CU2501", "RB2512"])
@pytest.mark.parametrize("effect, expected", [
    (OPEN, 5 * 3.0),
    (CLOSE_ONLY_TODAY, 2 * 2.0 + 3 * 6.0),
    (CLOSE, 2 * 2.0 + 3 * 6.0),
    (None, 2 * 2.0 + 3 * 6.0),
])
def test_future_commission_per_lot(future_env, obid, effect, expected):
    result = commission.FutureCommission(1).get_commission(future_fill(obid, effect))
    assert result == expected and type(result) is float


def test_future_multiplier_and_hedge_type_are_only_kept(future_env):
    model = commission.FutureCommission(100)
    assert model.hedge_type is HEDGE_TYPE.SPECULATION and model.multiplier == 100
    assert model.get_commission(future_fill("RB2510", OPEN)) == 15.0
    assert commission.FutureCommission(1, HEDGE_TYPE.HEDGE).hedge_type is HEDGE_TYPE.HEDGE


@pytest.mark.parametrize("style_type, values, expected", [
    # A futures style of the variety replaces the instrument's fee.
    ("future", {"symbol": "RB", "open_cost": 0.0002}, 4000 * 5 * 10 * 0.0002),
    ("FUTURE", {"symbol": "RB", "open_position_fee": 0.0002}, 4000 * 5 * 10 * 0.0002),
    ("Future", {"symbol": "RB", "contract_multiplier": 5}, 4000 * 5 * 5 * 0.0001),
    ("future", {"symbol": "RB", "account_type": "按手数", "open_cost": 2}, 5 * 2.0),
    # Another account type, another variety, or no "symbol": the instrument's own fee.
    ("stock", {"symbol": "RB", "open_cost": 0.0002}, 4000 * 5 * 10 * 0.0001),
    ("future", {"symbol": "CU", "open_cost": 0.0002}, 4000 * 5 * 10 * 0.0001),
    ("future", {"open_cost": 0.0002}, 4000 * 5 * 10 * 0.0001),
])
def test_future_style_override(future_env, style_type, values, expected):
    model = commission.FutureCommission(1)
    model.set_symbol_cal_style(style(PerShare, values, symbol="RB", type=style_type))
    before = copy.deepcopy(vars(future_env.instruments["RB2501"]))
    assert model.get_commission(future_fill("RB2501", OPEN)) == pytest.approx(expected)
    # The engine's instrument is never changed; the other fee names land in the style.
    assert vars(future_env.instruments["RB2501"]) == before
    stored = model.get_symbol_cal_style("RB").values
    if "open_cost" in values:
        assert stored["open_position_fee"] == values["open_cost"]
        assert stored["open_cost"] == values["open_cost"]


def test_future_fee_aliases_all_copied(future_env):
    model = commission.FutureCommission(1)
    values = {"symbol": "RB", "close_cost": 0.001, "close_today_cost": 0.002}
    model.set_symbol_cal_style(style(PerShare, values, symbol="RB", type="future"))
    result = model.get_commission(future_fill("RB2501", CLOSE))
    assert result == pytest.approx(4000 * 2 * 10 * 0.001 + 4000 * 3 * 10 * 0.002)
    values = model.get_symbol_cal_style("RB").values
    assert values["close_position_fee"] == 0.001 and values["close_today_position_fee"] == 0.002
    assert "open_position_fee" not in values


def test_future_variety_without_style_gets_a_default(future_env):
    model = commission.FutureCommission(1)
    model.get_commission(future_fill("CU2501", OPEN))
    assert type(model.cal_styles["CU"]) is PerShare and set(model.cal_styles) == {"CU"}


def test_future_override_reads_each_comparison_left_side_first(future_env, monkeypatch):
    log = []

    class Values(dict):
        def get(self, key, default=None):
            log.append("values.get")
            return dict.get(self, key, default)

    class Type(str):
        def upper(self):
            log.append("type.upper")
            return str.upper(self)

    class Variety(Instrument):
        @property
        def futures_variety_code(self):
            log.append("variety")
            return "RB"

    class Future(object):
        @property
        def name(self):
            log.append("FUTURE.name")
            return "FUTURE"

    monkeypatch.setattr(commission, "DEFAULT_ACCOUNT_TYPE",
                        types.SimpleNamespace(FUTURE=Future()))
    fields = dict(vars(future_env.instruments["RB2501"]))
    del fields["futures_variety_code"]
    future_env.instruments["RB2501"] = Variety(fields)
    made = style(PerShare, symbol="RB", type=Type("future"))
    made.values = Values(symbol="RB", open_cost=0.0002)
    model = commission.FutureCommission(1)
    model.set_symbol_cal_style(made)
    result = model.get_commission(future_fill("RB2501", OPEN))
    assert result == pytest.approx(4000 * 5 * 10 * 0.0002)
    # The style's variety is read once to find the style, then as the right side.
    assert log == ["variety", "values.get", "variety", "type.upper", "FUTURE.name"]


def test_future_style_without_item_access_fails_the_override(future_env):
    model = commission.FutureCommission(1)
    model.set_symbol_cal_style(style(OtherStyle, {"symbol": "RB", "open_cost": 0.0002},
                                     symbol="RB", type="future"))
    with pytest.raises(TypeError):
        model.get_commission(future_fill("RB2501", OPEN))


def test_future_fee_that_is_not_a_number(future_env):
    future_env.instruments["RB2501"].open_position_fee = "n/a"
    with pytest.raises(ValueError):
        commission.FutureCommission(1).get_commission(future_fill("RB2501", OPEN))


# ---------------------------------------------------------------- options

@pytest.mark.parametrize("side, effect, expected", [
    (SIDE.SELL, OPEN, 0),            # selling to open is free
    (SIDE.BUY, OPEN, 50),
    (SIDE.SELL, CLOSE, 50),
    (SIDE.BUY, CLOSE, 50),
    (SIDE.SELL, None, 50),
])
def test_option_commission(side, effect, expected):
    model = commission.OptionCommission()
    assert vars(model) == {"cal_styles": {}, "cost": 5}
    trade = make_trade(side=side, position_effect=effect, last_quantity=10, last_price=0.25)
    result = model.get_commission(trade)
    assert result == expected and type(result) is int


def test_option_sides_and_effects_are_compared_by_their_own_equality(monkeypatch):
    # Neither equals itself: a sell to open that is not recognised as one pays.
    side, effect = Unequal(), Unequal()
    monkeypatch.setattr(commission, "SIDE", types.SimpleNamespace(SELL=side))
    monkeypatch.setattr(commission, "POSITION_EFFECT", types.SimpleNamespace(OPEN=effect))
    trade = make_trade(side=side, position_effect=effect, last_quantity=10)
    assert commission.OptionCommission().get_commission(trade) == 50
    monkeypatch.setattr(commission, "SIDE", types.SimpleNamespace(SELL=SIDE.SELL))
    assert commission.OptionCommission().get_commission(trade) == 50


def test_public_fund_buy_is_compared_by_its_own_equality(stock_env, monkeypatch):
    side = Unequal()
    monkeypatch.setattr(commission, "SIDE", types.SimpleNamespace(BUY=side))
    commission.StockCommission(1).get_commission(fill(1.0, 100, obid="000011.OF", side=side))
    # Not taken for a buy: the sell rate is asked for.
    assert stock_env.data_proxy.public_fund_commission.calls == [("000011.OF", False)]


def test_future_effect_is_compared_by_its_own_equality(future_env, monkeypatch):
    effect = Unequal()
    monkeypatch.setattr(commission, "POSITION_EFFECT", types.SimpleNamespace(
        OPEN=effect, CLOSE_ONLY_TODAY=effect))
    # Neither an open nor a close of today's lots only: charged as a close.
    result = commission.FutureCommission(1).get_commission(future_fill("RB2501", effect))
    assert result == pytest.approx(4000 * 2 * 10 * 0.0002 + 4000 * 3 * 10 * 0.0003)


class LoggedFill(object):
    """A fill whose reads of the numbers that price it are logged."""

    def __init__(self, obid, effect, **numbers):
        self.order_book_id, self.position_effect = obid, effect
        self._numbers, self.log = numbers, []

    def __getattr__(self, name):
        if name not in self._numbers:
            raise AttributeError(name)
        self.log.append(name)
        return self._numbers[name]


P, Q, T = "last_price", "last_quantity", "close_today_amount"


@pytest.mark.parametrize("obid, effect, reads", [
    # On value: price, then lots; an open fill never needs its close-today part.
    ("RB2501", OPEN, [P, Q]),
    ("RB2501", CLOSE_ONLY_TODAY, [P, T]),
    ("RB2501", CLOSE, [P, Q, T, P, T]),
    # Per contract: the lots alone.
    ("RB2510", OPEN, [Q]),
    ("RB2510", CLOSE_ONLY_TODAY, [Q, T, T]),
])
def test_future_commission_reads_the_fill_term_by_term(future_env, obid, effect, reads):
    numbers = {P: 4000, Q: 5, T: 3}
    if effect is OPEN:
        del numbers[T]
    trade = LoggedFill(obid, effect, **numbers)
    commission.FutureCommission(1).get_commission(trade)
    assert trade.log == reads
