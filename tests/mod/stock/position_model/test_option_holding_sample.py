"""The option holding over the 50ETF options of the sample data set: a holding carried through
an option's life with the account's daily hooks, and expiry."""
import math
import os
import types

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data.stock_bar_data_store import StockBarBcolzStore
from corvane.mod.stock.position_model.option_holding import OptionHolding
from corvane.mod.stock.trade import Trade
from corvane.mod.zelmo.data.instrument_store import InstrumentStore
from corvane.mod.zelmo.data.trading_dates_store import TradingDatesStore
from zmquant.const import POSITION_EFFECT, SIDE
from zmquant.environment import Environment


class SampleOptionData(object):
    """The settlement prices and the calendar of the sample data set, asked the way the
    holding asks the data source (by instrument) and the data proxy (by order book id)."""

    def __init__(self, info_path):
        root = os.path.join(info_path, "stock")
        self.bars = StockBarBcolzStore("daily_option")
        self.calendar = TradingDatesStore(os.path.join(root, "trading_dates.bcolz"), "stock") \
            .get_trading_calendar()
        records = InstrumentStore(os.path.join(root, "instruments.pk")).get_all_instruments()
        self.instruments = {i.order_book_id: i for i in records}

    def _field(self, order_book_id, date, name):
        bar = self.bars.get_bar(order_book_id, pd.Timestamp(date).normalize().value)
        return np.nan if bar is None else bar[name]

    def days_of(self, order_book_id):
        return pd.to_datetime(self.bars.get_bars(order_book_id, fields=["date"]), unit="ns")

    # data source
    def get_settle_price(self, instrument, date):
        return self._field(instrument.order_book_id, date, "settle")

    def get_pre_settle_price(self, instrument, date):
        return self._field(instrument.order_book_id, date, "prev_settle")

    def get_pre_trade_date(self, date):
        earlier = self.calendar[self.calendar < pd.Timestamp(date).normalize()]
        return earlier[-1] if len(earlier) else None

    # data proxy
    def settle_by_id(self, order_book_id, dt):
        return self.get_settle_price(self.instruments[order_book_id], dt)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """The sample data set, built for this module in a directory of its own, with the column
    store read from there."""
    from corvane.mod.zelmo import setting
    from corvane.mod.zelmo.data.sample_data import build_sample_data

    summary = build_sample_data(data_path=str(tmp_path_factory.mktemp("option-sample")))
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(setting, "DATA_PATH", summary["data_path"])
        yield summary


@pytest.fixture(scope="module")
def data(sample):
    return SampleOptionData(sample["info_path"])


@pytest.fixture
def env(data):
    e = types.SimpleNamespace(
        calendar_dt=None, trading_dt=None, data_source=data,
        data_proxy=types.SimpleNamespace(get_settle_price=data.settle_by_id),
        price_board=types.SimpleNamespace(get_open_price=lambda oid: e.opens.get(oid, np.nan)),
        broker=types.SimpleNamespace(get_open_orders=lambda oid: []),
        get_instrument=lambda oid: data.instruments[oid], opens={},
    )
    saved = Environment._env
    Environment._env = e
    yield e
    Environment._env = saved


def options(sample, data, kind):
    return [oid for oid in sample["options"] if data.instruments[oid].option_type == kind]


def at(day, hour, minute=0):
    return day + pd.Timedelta(hours=hour, minutes=minute)


def open_both_sides(env, h, data, oid, day):
    env.calendar_dt = env.trading_dt = at(day, 9, 31)
    open_price = data._field(oid, day, "open")
    env.opens[oid] = open_price
    h.update_last_price()
    h.apply_trade(Trade.__from_create__(1, open_price, 3, SIDE.BUY, POSITION_EFFECT.OPEN, oid))
    h.apply_trade(Trade.__from_create__(2, open_price, 2, SIDE.SELL, POSITION_EFFECT.OPEN, oid))
    return open_price


@pytest.mark.parametrize("kind", ["C", "P"])
def test_settlement_roll_over_the_life_of_an_option(sample, data, env, kind):
    oid = options(sample, data, kind)[0]
    days = data.days_of(oid)
    h = OptionHolding(oid)
    entry = open_both_sides(env, h, data, oid, days[0])
    multiplier = data.instruments[oid].contract_multiplier

    for i, day in enumerate(days):
        if i:
            # The next day, as the account drives it before the first bar.
            env.calendar_dt = env.trading_dt = at(day, 8, 50)
            h.start_before_trading()
            assert h.last_price == data._field(oid, days[i - 1], "settle")
            h.end_before_trading()
            h.end_settlement()
            env.calendar_dt = env.trading_dt = at(day, 9, 31)
            env.opens[oid] = data._field(oid, day, "open")
            h.update_last_price()
        env.calendar_dt = env.trading_dt = at(day, 15, 0)
        h.record_holding_price()
        h.start_settlement()
        h.update_settle_price()
        h.apply_settlement()

        settle = data._field(oid, day, "settle")
        assert h._buy_old_holding_list == [(settle, 3)]
        assert h._sell_old_holding_list == [(settle, 2)]
        assert h.margin == pytest.approx(settle * 5 * multiplier)
        assert h.last_price == settle
        # The days' profits add up to the move from the open price to this settlement.
        assert h.buy_pnl == pytest.approx((settle - entry) * 3 * multiplier)
        assert h.sell_pnl == pytest.approx((entry - settle) * 2 * multiplier)
        assert h.realtime_daily_pnl == pytest.approx(0.0, abs=1e-6)
        assert h.markup == pytest.approx(
            (settle - data._field(oid, day, "prev_settle")) / data._field(oid, day, "prev_settle"))

    # Closing everything the day after expiry's settlement frees the settled margin.
    h.end_settlement()
    margin = h.margin
    returned = h.apply_trade(
        Trade.__from_create__(3, 0.01, 3, SIDE.SELL, POSITION_EFFECT.CLOSE, oid))
    returned += h.apply_trade(
        Trade.__from_create__(4, 0.01, 2, SIDE.BUY, POSITION_EFFECT.CLOSE, oid))
    assert returned == pytest.approx(margin)
    assert h.output_json() == []


def test_expiry_over_the_sample_options(sample, data, env):
    expired = 0
    for oid in sample["options"]:
        expiry = pd.Timestamp(data.instruments[oid].expiry_date.date())
        h = OptionHolding(oid)
        days = data.days_of(oid)
        seen = []
        for day in days:
            env.trading_dt = env.calendar_dt = at(day, 14, 30)
            if h.is_expired():
                seen.append(day)
        # An option expires on its last trading day and on no other; the latest series
        # expire after the data set ends.
        assert seen == ([expiry] if expiry <= days[-1] else []), oid
        expired += bool(seen)
    assert expired >= len(sample["options"]) // 2


def test_settlement_of_a_day_without_a_bar_is_carried_as_nan(sample, data, env):
    oid = options(sample, data, "C")[0]
    first = data.days_of(oid)[0]
    h = OptionHolding(oid)
    open_both_sides(env, h, data, oid, first)
    # Before the option lists there is no bar, so no settlement price.
    env.calendar_dt = env.trading_dt = at(data.get_pre_trade_date(first), 15, 0)
    h.update_settle_price()
    assert math.isnan(h._settle_price)
    h.start_settlement()
    assert math.isnan(h.last_price)
    h.apply_settlement()
    assert math.isnan(h.margin) and h.buy_quantity == 3
