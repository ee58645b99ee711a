import os

import bcolz
import pytest

from corvane.mod.zelmo import setting


@pytest.fixture(scope="session")
def ds(sample_data):
    """The process's data source over the sample data set."""
    from corvane.mod.stock.data.local_data_source import LocalDataSource

    return LocalDataSource()


@pytest.fixture(scope="session")
def stored():
    """The rows of a container as the column store holds them: stored(dataset, symbol) gives
    a dict of field to column."""
    from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

    def read(dataset, symbol):
        rows = bcolz.open(os.path.join(setting.DATA_PATH, dataset, symbol), "r")[:]
        return dict(zip(ZmBcolz.name_config[dataset]["fields"], rows.T))

    return read


@pytest.fixture
def fake_store(ds, monkeypatch):
    """Puts an in-memory store under a key of the data source for one test: for the cases
    the sample data cannot show (missing closes, both kinds of split on one day)."""

    def put(key, store):
        monkeypatch.setitem(ds._frequncy_bars, key, store)
        return store

    return put


class DictStore(object):
    """Daily bars by (order book id, instant)."""

    def __init__(self, bars):
        self.bars = bars
        self.asked = []

    def get_bar(self, order_book_id, instant):
        self.asked.append((order_book_id, instant))
        return self.bars.get((order_book_id, instant))
