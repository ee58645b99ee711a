"""The engine's data proxy stand-in keeps what one step or one day asks many times; asked in
any order, it answers as a new proxy asked once."""
import datetime

import pandas as pd
import pytest

from zmquant.data.data_proxy import DataProxy


@pytest.fixture(scope="module")
def source(sample_data):
    from corvane.mod.stock.data.local_data_source import LocalDataSource

    return LocalDataSource()


def bar_fields(bar):
    return None if bar is None else dict(bar._data)


def test_bars_and_windows_asked_in_turn(source, sample_data):
    proxy = DataProxy(source)
    ex = sample_data["dividends"]["000001.SZ"][-1]
    moments = [datetime.datetime(2020, 6, 1, 15), pd.Timestamp("2020-06-01 15:00"),
               datetime.datetime(2020, 6, 2, 15), "2020-06-02", pd.Timestamp(ex),
               datetime.datetime(2020, 6, 2, 15), pd.Timestamp("2020-12-31 13:01")]
    for dt in moments:
        for symbol in ("000001.SZ", "600000.SH"):
            for frequency in ("1d", "1m"):
                fresh = DataProxy(source)
                assert bar_fields(proxy.get_bar(symbol, dt, frequency)) == bar_fields(
                    fresh.get_bar(symbol, dt, frequency)), (dt, symbol, frequency)
            assert list(proxy.history_bars(symbol, 5, "1d", "close", dt)) == list(
                DataProxy(source).history_bars(symbol, 5, "1d", "close", dt))


def test_corporate_actions_asked_across_days(source, sample_data):
    proxy = DataProxy(source)
    ex = pd.Timestamp(sample_data["dividends"]["000001.SZ"][-1]).date()
    book = DataProxy(source).get_previous_trading_date(ex)
    days = [book, ex, book, ex + datetime.timedelta(days=1), ex, datetime.date(2020, 12, 31)]
    for day in days:
        for symbol in ("000001.SZ", "600000.SH", "000004.SZ"):
            for ask in ("get_dividend_by_book_date", "get_dividend_by_ex_date",
                        "get_split_by_ex_date"):
                for arg in (day, datetime.datetime.combine(day, datetime.time(15))):
                    assert getattr(proxy, ask)(symbol, arg) == getattr(DataProxy(source), ask)(
                        symbol, arg), (day, symbol, ask)
    # The book date's dividend is the one paid on the next trading day.
    assert proxy.get_dividend_by_book_date("000001.SZ", book) is not None
    assert proxy.get_dividend_by_ex_date("000001.SZ", ex) is not None
