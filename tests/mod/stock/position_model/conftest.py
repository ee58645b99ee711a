"""A current engine environment with fake price board, data source and data proxy."""
import datetime
import types

import pytest

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from zmquant.environment import Environment

NAN = float("nan")


class PriceBoard(object):
    """Last and close prices by id (NaN when absent); notes each call."""

    def __init__(self):
        self.last, self.close, self.calls = {}, {}, []

    def get_last_price(self, order_book_id):
        self.calls.append(("last", order_book_id))
        return self.last.get(order_book_id, NAN)

    def get_close_price(self, order_book_id):
        self.calls.append(("close", order_book_id))
        return self.close.get(order_book_id, NAN)


class DataSource(object):
    def __init__(self):
        self.pre_close, self.calls = {}, []

    def get_pre_close_price(self, instrument, dt):
        self.calls.append(("pre_close", instrument.order_book_id, dt))
        return self.pre_close.get(instrument.order_book_id, NAN)


class DataProxy(object):
    def __init__(self, records):
        self.records = records
        self.dividends, self.splits = {}, {}

    def instruments(self, order_book_id):
        return self.records[order_book_id]

    def get_dividend_by_book_date(self, order_book_id, date):
        return self.dividends.get((order_book_id, date))

    def get_split_by_ex_date(self, order_book_id, date):
        return self.splits.get((order_book_id, date))


def instrument(order_book_id, type_):
    return Instrument({"order_book_id": order_book_id, "type": type_})


@pytest.fixture
def env(monkeypatch):
    env = Environment()
    monkeypatch.setattr(Environment, "_env", env)
    env.calendar_dt = datetime.datetime(2021, 1, 4, 14, 0)
    env.trading_dt = datetime.datetime(2021, 1, 4, 14, 0)
    env.price_board = PriceBoard()
    env.data_source = DataSource()
    env.data_proxy = DataProxy({
        "000001.SZ": instrument("000001.SZ", INSTRUMENT_TYPE.CS.value),
        "113050.SH": instrument("113050.SH", INSTRUMENT_TYPE.CBOND.value),
        "000300.SH": instrument("000300.SH", INSTRUMENT_TYPE.INDX.value),
    })
    env.portfolio = types.SimpleNamespace(accounts={})
    return env
