import pytest

import zmquant.const as engine
from corvane.mod.stock.utils import const


@pytest.mark.parametrize(
    "name, length, first, last",
    [
        ("FUTURES_INDEX_SYMBOL", 0, None, None),
        ("FUTURES_DAILY_FIELDS", 31, "trade_date", "d3_sell_margin"),
        ("FUTURES_MINUTE_FIELDS", 11, "trade_date", "open_interest"),
        ("STOCK_DAILY_FIELDS", 17, "trade_date", "is_st"),
        ("STOCK_MINUTE_FIELDS", 10, "trade_date", "is_paused"),
        ("STOCK_TICK_FIELDS", 12, "trade_date", "turnover_rate"),
        ("FUND_DAILY_FIELDS", 16, "trade_date", "turnover"),
        ("FUND_MINUTE_FIELDS", 10, "trade_date", "is_paused"),
        ("FUND_TICK_FIELDS", 12, "trade_date", "turnover_rate"),
        ("CLOSE_TODAY_CODE", 8, "IF", "IH"),
        ("REPO_DAILY_FIELDS", 10, "trade_date", "turnover"),
        ("REPO_MINUTE_FIELDS", 10, "trade_date", "turnover"),
        ("OPTION_DAILY_FIELDS", 16, "date", "exercise_amount"),
        ("OPTION_MINUTE_FIELDS", 12, "trade_date", "turnover"),
    ],
)
def test_lists(name, length, first, last):
    values = getattr(const, name)
    assert type(values) is list and len(values) == length
    if length:
        assert values[0] == first and values[-1] == last


def test_list_relations_and_independence():
    assert const.FUND_DAILY_FIELDS == const.STOCK_DAILY_FIELDS[:16]
    assert const.FUND_MINUTE_FIELDS == const.STOCK_MINUTE_FIELDS
    assert const.FUND_MINUTE_FIELDS is not const.STOCK_MINUTE_FIELDS
    assert const.REPO_DAILY_FIELDS == const.REPO_MINUTE_FIELDS
    assert const.STOCK_DAILY_FIELDS[6] == "is_paused"
    assert const.CLOSE_TODAY_CODE == ["IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"]
    assert "IC" in const.CLOSE_TODAY_CODE and "AU" not in const.CLOSE_TODAY_CODE
    assert len(set(const.CLOSE_TODAY_CODE)) == 6


def test_position_effect():
    pe = const.POSITION_EFFECT
    assert issubclass(pe, engine.CustomEnum)
    assert const.CustomEnum is engine.CustomEnum
    assert pe.__module__ == "corvane.mod.stock.utils.const" and pe.__qualname__ == "POSITION_EFFECT"
    assert [m.name for m in pe] == ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"]
    assert pe.CLOSE_TODAY.value == "CLOSE_TODAY"
    assert pe.__members__["CLOSE_TODAY"] is pe.CLOSE_TODAY


@pytest.mark.parametrize("name", ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"])
def test_equal_to_engine_member_of_same_name(name):
    ours, theirs = const.POSITION_EFFECT[name], engine.POSITION_EFFECT[name]
    assert ours == theirs and theirs == ours
    assert hash(ours) == hash(theirs)
    assert {ours: 1}[theirs] == 1
    others = [m for m in engine.POSITION_EFFECT if m.name != name]
    assert all(ours != o for o in others)


def test_import_fails_with_import_error_without_custom_enum(run_python):
    code = """
        import sys, types
        import zmquant
        sys.modules["zmquant.const"] = types.ModuleType("zmquant.const")
        try:
            import corvane.mod.stock.utils.const
        except ImportError as e:
            print(type(e).__name__, e.name, e)
        """
    out = run_python(code).stdout.strip()
    assert out == (
        "ImportError zmquant.const cannot import name 'CustomEnum' from 'zmquant.const' "
        "(unknown location)"
    )
