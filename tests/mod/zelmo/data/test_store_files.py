"""What the data stores of the platform (stand-ins) read from the column store: hostile
containers are refused before any of their content is decoded."""
import os

import bcolz
import numpy as np
import pytest

from corvane.mod.stock.data.stock_bar_data_store import StockBarBcolzStore
from corvane.mod.zelmo import setting
from corvane.mod.zelmo.data.extra_bcolz_store import ExtraBcolzStore
from corvane.mod.zelmo.data.trading_dates_store import TradingDatesStore


class Planted(object):
    """Unpickling it leaves a mark: proof that the container's pickle ran."""

    mark = None

    def __reduce__(self):
        return (open, (Planted.mark, "w"))


@pytest.fixture
def data_root(tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "DATA_PATH", str(tmp_path / "zmdata"))
    Planted.mark = str(tmp_path / "pickle-ran")
    return tmp_path / "zmdata"


STORES = {
    "trading dates": (lambda root: os.path.join(str(root), "stock", "trading_dates.bcolz"),
                      lambda root: TradingDatesStore(
                          os.path.join(str(root), "stock", "trading_dates.bcolz"))
                      .get_trading_calendar()),
    "extra table": (lambda root: os.path.join(str(root), "index_stocks", "000300.SH"),
                    lambda root: ExtraBcolzStore("index_stocks").get_bars("000300.SH")),
    "daily bars": (lambda root: os.path.join(str(root), "daily", "000001.SZ"),
                   lambda root: StockBarBcolzStore("daily").get_bar("000001.SZ", 0)),
}


@pytest.mark.parametrize("store", sorted(STORES))
@pytest.mark.parametrize("kind", ["ctable with an object column", "object carray"])
def test_object_containers_are_refused_unread(data_root, store, kind):
    where, read = STORES[store]
    path = where(data_root)
    os.makedirs(os.path.dirname(path))
    if kind == "object carray":
        bcolz.carray(np.array([Planted()], dtype=object), rootdir=path).flush()
    else:
        table = np.zeros(2, dtype=[("date", "f8"), ("stock_symbols", "O")])
        table["stock_symbols"] = [Planted(), "x"]
        bcolz.ctable(table, rootdir=path).flush()
    with pytest.raises(ValueError, match="Python objects"):
        read(data_root)
    assert not os.path.exists(Planted.mark)


def test_a_container_linked_from_outside_its_folder_is_refused(data_root, tmp_path):
    elsewhere = str(tmp_path / "elsewhere")
    bcolz.carray(np.zeros((1, 17)), rootdir=elsewhere).flush()
    os.makedirs(str(data_root / "daily"))
    os.symlink(elsewhere, str(data_root / "daily" / "000001.SZ"))
    with pytest.raises(ValueError, match="leaves its folder"):
        StockBarBcolzStore("daily").get_bar("000001.SZ", 0)


def test_a_lock_file_linked_elsewhere_is_not_followed(data_root, tmp_path):
    path = str(data_root / "daily" / "000001.SZ")
    os.makedirs(os.path.dirname(path))
    bcolz.carray(np.zeros((1, 17)), rootdir=path).flush()
    outside = str(tmp_path / "made-here")
    os.symlink(outside, path + ".lock")
    with pytest.raises(OSError):
        StockBarBcolzStore("daily").get_bar("000001.SZ", 0)
    assert not os.path.lexists(outside)
