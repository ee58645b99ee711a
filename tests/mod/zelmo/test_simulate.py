"""Simulation configuration: the per-market tables, the merged configuration handed to the
engine's parser, the bar step and the trading-day check."""
import os

import pandas as pd
import pytest

from corvane.mod.zelmo import simulate
from corvane.mod.zelmo.simulate import SimulateService
from corvane.mod.zelmo.utils.paths import backtest_path
from zmquant.config import RunConfig
from zmquant.events import EVENT


def bundle(name):
    return backtest_path(["zmquant", name])


@pytest.fixture
def parsed(monkeypatch):
    """The parser replaced by one that records what it was handed."""
    calls = []

    def parse(config, **kwargs):
        calls.append((config, kwargs))
        return ("parsed", len(calls))

    monkeypatch.setattr(simulate, "parse_config", parse)
    return calls


@pytest.mark.parametrize("frequency, delta", [
    ("MINUTE", pd.Timedelta(minutes=1)),
    ("DAILY", pd.Timedelta(days=1)),
    ("TICK", pd.Timedelta(days=1)),
    ("minute", pd.Timedelta(days=1)),
    (None, pd.Timedelta(days=1)),
])
def test_time_delta_follows_the_frequency(frequency, delta):
    svc = SimulateService("STOCK", frequency, None, None)
    assert svc.time_delta == delta
    assert not hasattr(svc, "frequency")


def test_fields_and_tables():
    svc = SimulateService("FUND", "DAILY", "s", "e")
    assert (svc.stock_market, svc.start_time, svc.end_time) == ("FUND", "s", "e")
    assert list(svc.map_frequncy.items()) == [("DAILY", "1d"), ("MINUTE", "1m"), ("TICK", "tick")]
    assert list(svc.market_accounts.items()) == [
        ("stock", "stock"), ("futures", "stock"), ("stkfus", "stock"), ("metal", "metal"),
        ("forex", "forex"), ("tick", "stock"), ("fund", "fund")]
    assert list(svc.market_mod_config) == list(svc.market_accounts)
    assert svc.market_mod_config["tick"] == {
        "base": {"data_bundle_path": bundle("tick"), "frequency": "tick", "matching_type": "last"},
        "mod": {"zelmo": {"enabled": True}, "tick": {"enabled": True},
                "memory": {"enabled": False}}}


def test_tables_are_built_afresh_per_service():
    a, b = SimulateService(None, None, None, None), SimulateService(None, None, None, None)
    a.market_mod_config["stock"]["mod"]["zelmo"]["enabled"] = False
    assert b.market_mod_config["stock"]["mod"]["zelmo"]["enabled"] is True


def test_bundle_paths_are_asked_once_per_market_in_table_order(monkeypatch):
    asked = []
    monkeypatch.setattr("corvane.mod.zelmo.utils.paths.backtest_path",
                        lambda parts: asked.append(list(parts)) or "/b/" + parts[1])
    svc = SimulateService(None, None, None, None)
    assert asked == [["zmquant", m] for m in
                     ("stock", "stock", "stock", "metal", "forex", "tick", "fund")]
    assert svc.market_mod_config["metal"]["base"] == {"data_bundle_path": "/b/metal"}


PAPER = {"enabled": True, "daily_collect_trade": False}


@pytest.mark.parametrize("market, account, base, mod", [
    ("stock", "stock", {"data_bundle_path": bundle("stock")},
     {"zelmo": PAPER, "stock_paper": {"enabled": True}}),
    ("futures", "stock", {"data_bundle_path": bundle("stock")},
     {"zelmo": PAPER, "stock_paper": {"enabled": True}}),
    ("stkfus", "stock", {"data_bundle_path": bundle("stock")},
     {"zelmo": PAPER, "stock_paper": {"enabled": True}}),
    ("metal", "metal", {"data_bundle_path": bundle("metal")},
     {"zelmo": PAPER, "metal_paper": {"enabled": True}}),
    ("forex", "forex", {"data_bundle_path": bundle("forex")},
     {"zelmo": dict(PAPER, daily_last_event=EVENT.POST_SETTLEMENT),
      "forex_paper": {"enabled": True}}),
    ("tick", "stock", {"data_bundle_path": bundle("tick"), "frequency": "tick",
                       "matching_type": "last"},
     {"zelmo": {"enabled": True}, "tick": {"enabled": True}, "memory": {"enabled": False}}),
    ("fund", "fund", {"data_bundle_path": bundle("fund")},
     {"zelmo": PAPER, "fund_paper": {"enabled": True}}),
])
def test_gen_mod_config_merges_account_and_market_fragment(parsed, market, account, base, mod):
    svc = SimulateService(None, None, None, None)
    config = {"base": {"frequency": "1d"}, "mod": {"zelmo": {"enable_stream_output": False}}}
    result = svc.gen_mod_config(config, market, 5e5, source_code="src")
    expected_base = dict({"frequency": "1d", "accounts": {account: 5e5}}, **base)
    assert config["base"] == expected_base
    zelmo = dict({"enable_stream_output": False}, **mod["zelmo"])
    assert config["mod"] == dict(mod, zelmo=zelmo)
    assert parsed == [(config, {"source_code": "src"})]
    assert result == ("parsed", 1)


def test_gen_mod_config_never_shares_the_tables(parsed):
    svc = SimulateService(None, None, None, None)
    first = {"base": {}}
    svc.gen_mod_config(first, "stock", 1)
    first["mod"]["zelmo"]["enabled"] = False
    first["base"]["data_bundle_path"] = "elsewhere"
    second = {"base": {}}
    svc.gen_mod_config(second, "stock", 1)
    assert second["mod"]["zelmo"]["enabled"] is True
    assert svc.market_mod_config["stock"]["mod"]["zelmo"] == PAPER
    assert second["base"]["data_bundle_path"] == bundle("stock")


def test_gen_mod_config_with_none_capital_and_no_service_fields(parsed):
    svc = SimulateService(None, None, None, None)
    config = {}
    svc.gen_mod_config(config, "stock", None)
    assert config["base"]["accounts"] == {"stock": None}


@pytest.mark.parametrize("market", ["STOCK", None, "bond"])
def test_gen_mod_config_unknown_market_raises_before_merging(parsed, market):
    config = {"base": {"frequency": "1d"}}
    with pytest.raises(KeyError):
        SimulateService(None, None, None, None).gen_mod_config(config, market, 1)
    assert config == {"base": {"frequency": "1d"}}
    assert parsed == []


def test_gen_mod_config_hands_back_the_engines_parsed_configuration():
    config = {"base": {"start_date": "2024-01-02", "end_date": "2024-01-05", "frequency": "1d"}}
    result = SimulateService(None, None, None, None).gen_mod_config(config, "futures", 2e5)
    assert isinstance(result, RunConfig)
    assert result.base.accounts == {"stock": 2e5}
    assert result.base.data_bundle_path == bundle("stock")
    assert result.mod.stock_paper.enabled is True


def test_gen_mod_config_keeps_what_was_merged_when_the_parser_fails(monkeypatch):
    def refuse(config, **kwargs):
        raise ValueError("bad configuration")

    monkeypatch.setattr(simulate, "parse_config", refuse)
    config = {"base": {"frequency": "1d"}}
    with pytest.raises(ValueError, match="bad configuration"):
        SimulateService(None, None, None, None).gen_mod_config(config, "stock", 7)
    assert config["base"]["accounts"] == {"stock": 7}
    assert config["mod"]["stock_paper"] == {"enabled": True}


@pytest.mark.parametrize("args", [(), (1,), (1, 2, 3, 4, 5)])
def test_constructor_takes_exactly_four_arguments(args):
    with pytest.raises(TypeError):
        SimulateService(*args)


@pytest.mark.parametrize("market", ["STOCK", "FUTURES", "STKFUS", "FUND"])
@pytest.mark.parametrize("day, expected", [("2024-03-05", True), ("2024-03-09", False),
                                           ("2024-03-10", False)])
def test_is_trading_day(weekday_calendar, market, day, expected):
    svc = SimulateService(market, "MINUTE", None, None)
    assert svc._is_trading_day(pd.Timestamp(day)) is expected


def test_is_trading_day_reads_the_calendar_at_every_call(monkeypatch):
    from corvane.mod.zelmo.research import research_data

    svc = SimulateService("STOCK", "DAILY", None, None)
    day = pd.Timestamp("2024-03-09")
    assert not svc._is_trading_day(day)
    monkeypatch.setattr(research_data, "get_all_trade_days", lambda: pd.DatetimeIndex([day]))
    assert svc._is_trading_day(day)


@pytest.mark.parametrize("market", ["stock", "METAL", None])
def test_is_trading_day_unknown_market(market):
    with pytest.raises(KeyError):
        SimulateService(market, None, None, None)._is_trading_day(pd.Timestamp("2024-03-05"))


def test_is_trading_day_without_the_calendar_function(monkeypatch):
    from corvane.mod.zelmo.research import research_data

    monkeypatch.delattr(research_data, "get_all_trade_days")
    with pytest.raises(ImportError, match="cannot import name"):
        SimulateService("STOCK", None, None, None)._is_trading_day(pd.Timestamp("2024-03-05"))


def test_main_passes_the_call_to_the_engine_entry(monkeypatch):
    import zmquant.main

    assert simulate.main is zmquant.main
    calls = []
    monkeypatch.setattr(simulate, "main", lambda *a, **k: calls.append((a, k)) or "done")
    svc = SimulateService(None, None, None, None)
    assert svc.main(1, 2, x=3) == "done"
    assert calls == [((1, 2), {"x": 3})]
