"""The dividend store stand-in answers from an index made once per container read: the
same answers as a scan of the rows, also after the container changes on disk."""
import os

import bcolz
import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data import dividend_store as m
from corvane.mod.zelmo.data import _store_files


def scan(rows, date_col, field, dt):
    """The first row of the day whose `field` is not 0, by a scan of every row."""
    day = pd.Timestamp(dt).normalize().value
    hit = rows[(rows[:, date_col] == day) & (rows[:, m.FIELDS.index(field)] != 0)]
    return hit[0] if len(hit) else None


def answers(store, symbol, dt):
    return (store.get_dividends_with_ex_date(symbol, dt), store.get_dividend_by_book_date(symbol, dt),
            store.get_splits_with_ex_date(symbol, dt), store.get_stock_dividends_with_ex_date(symbol, dt))


def expected(rows, symbol, dt):
    def dividend(r):
        return None if r is None else m.DividendStore._dividend(symbol, r)

    split = scan(rows, 0, "split_ratio", dt)
    bonus = scan(rows, 0, "dividend_ratio", dt)
    return (dividend(scan(rows, 0, "amount", dt)), dividend(scan(rows, 1, "amount", dt)),
            None if split is None else m.Split(symbol, pd.Timestamp(int(split[0])), float(split[5])),
            None if bonus is None else m.StockDividend(symbol, pd.Timestamp(int(bonus[0])),
                                                       float(bonus[4])))


def day(text):
    return pd.Timestamp(text).value


@pytest.fixture
def dividends(tmp_path, monkeypatch):
    monkeypatch.setattr(m, "data_root", lambda: str(tmp_path))
    monkeypatch.setattr(_store_files, "_CHECK_EVERY", 0.0)

    def write(symbol, rows):
        path = os.path.join(str(tmp_path), m.DATASET, symbol)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        bcolz.carray(np.asarray(rows, dtype=np.float64).reshape(-1, len(m.FIELDS)),
                     rootdir=path, mode="w").flush()
        return np.asarray(rows, dtype=np.float64).reshape(-1, len(m.FIELDS))

    return write


def row(ex, book, amount=0.0, ratio=0.0, split=0.0):
    return [day(ex), day(book), day(ex), amount, ratio, split, 0, 0, 0, 0, 0]


# Two events on one ex date (cash, then bonus shares with a split), a cash row of 0 before a
# real one on the same day, a book date shared by two rows.
ROWS = [row("2020-07-06", "2020-07-03", amount=0.5),
        row("2020-07-06", "2020-07-03", ratio=0.3, split=2.0),
        row("2020-08-03", "2020-07-31", amount=0.0, ratio=0.1),
        row("2020-08-03", "2020-07-31", amount=0.2)]


@pytest.mark.parametrize("dt", [
    pd.Timestamp("2020-07-06"), pd.Timestamp("2020-07-06 14:30"), pd.Timestamp("2020-07-03"),
    pd.Timestamp("2020-08-03 09:31"), pd.Timestamp("2020-07-31"), pd.Timestamp("2020-07-07"),
    "2020-07-06", np.int64(day("2020-08-03")), day("2020-07-03"),
    pd.Timestamp("2020-07-06 01:00", tz="Asia/Shanghai"),
])
def test_answers_equal_a_scan_of_the_rows(dividends, dt):
    rows = dividends("000001.SZ", ROWS)
    store = m.DividendStore()
    assert answers(store, "000001.SZ", dt) == expected(rows, "000001.SZ", dt)
    # Asked again, from the index.
    assert answers(store, "000001.SZ", dt) == expected(rows, "000001.SZ", dt)


def test_a_symbol_without_events_answers_none(dividends):
    store = m.DividendStore()
    assert answers(store, "000002.SZ", pd.Timestamp("2020-07-06")) == (None,) * 4


def test_a_rewritten_container_is_indexed_again(dividends):
    dividends("000001.SZ", ROWS)
    store = m.DividendStore()
    assert store.get_dividends_with_ex_date("000001.SZ", pd.Timestamp("2020-09-01")) is None
    rows = dividends("000001.SZ", ROWS + [row("2020-09-01", "2020-08-31", amount=0.7)])
    for dt in (pd.Timestamp("2020-09-01"), pd.Timestamp("2020-08-31"), pd.Timestamp("2020-07-06")):
        assert answers(store, "000001.SZ", dt) == expected(rows, "000001.SZ", dt)
