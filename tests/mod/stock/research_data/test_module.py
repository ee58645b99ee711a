import pandas as pd
import pytest

EXPORTED = ["get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info",
            "get_future_code", "get_all_securities", "get_dividend_information", "get_option_code",
            "get_tick"]


def test_star_import_binds_the_exported_names(rd):
    space = {}
    exec("from corvane.mod.stock.research_data import *", space)
    assert sorted(k for k in space if k != "__builtins__") == sorted(EXPORTED)
    assert rd.__all__ == EXPORTED


def test_the_proxy_wraps_the_process_data_source(rd):
    from corvane.mod.stock.data.local_data_source import LocalDataSource

    assert rd.data_proxy._data_source is LocalDataSource()


@pytest.mark.parametrize("name", ["get_price_future", "get_future_code", "get_futures_info",
                                  "get_futures_dominate", "get_all_securities",
                                  "get_dividend_information", "get_tick"])
def test_validated_functions_refuse_unreadable_dates(rd, name):
    from zmquant.utils.exception import ZMInvalidArgument

    args = {"get_price_future": ("IF2006", "not a date", None, "1d"),
            "get_dividend_information": ("000001.SZ", "not a date", None),
            "get_tick": ("000001.SZ", "not a date", None, ["current"]),
            "get_all_securities": (None, "not a date")}.get(name, ("IF", "not a date"))
    with pytest.raises(ZMInvalidArgument):
        getattr(rd, name)(*args)
    assert getattr(rd, name).__wrapped__.__name__ == name


def test_outside_names_are_read_at_call_time(rd, monkeypatch):
    seen = []
    monkeypatch.setattr(rd, "get_price", lambda *a, **k: seen.append(a) or "mine")
    assert rd.get_candle_stick_future("A", "20200103", "1d") == "mine"
    monkeypatch.setattr(rd, "FUTURES_DAILY_FIELDS", ["trade_date", "only"])
    from zmquant.utils.exception import ZMInvalidArgument

    with pytest.raises(ZMInvalidArgument) as err:
        rd.get_price_future("IF2006", None, None, "1d", ["close"])
    assert err.value.args == ("Unknown fields: ['close']",)
