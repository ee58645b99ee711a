import pandas as pd
import pytest

from corvane.mod.tradeapi.api.credit_trading import CreditTrading
from corvane.mod.tradeapi.sdk.utils import NameDict
from corvane.utils.exception import TradeException

TRADE_EXC = "corvane.utils.exception.TradeException: "

CREDIT_QUERIES = [
    ("portfolio", 1205, 501001, "账号资金查询失败", "portfolio"),
    ("positions", 1206, 501002, "账号持仓查询失败", "positions"),
    ("get_tradelogs", 1208, 501004, "账号成交查询失败", "tradelogs"),
    ("secondary_orders", 1204, 500013, "账号委托查询失败", "orders"),
    ("get_stocks", 1435, 501005, "标的查询失败", "stocks"),
]


def query(api, name):
    value = getattr(api, name)
    return value() if callable(value) else value


def last_line(exc):
    return str(exc).rstrip().splitlines()[-1]


def test_construction_sends_nothing(desk):
    api = CreditTrading(account_id="A1")
    assert (api.account_id, api.timeout, api._trade_type, api._account_token) == (
        "A1",
        6,
        "2",
        None,
    )
    assert [r["ReqType"] for r in desk.requests()] == [594176]


@pytest.mark.parametrize("name, req_type, fun_id, text, stem", CREDIT_QUERIES)
def test_requests_run_on_the_credit_token(desk, logs, name, req_type, fun_id, text, stem):
    desk.answer(
        req_type,
        result={"Array": [{"EnableBalance": 1, "FundAsset": 2}]}
        if name == "portfolio"
        else {"Array": []},
    )
    query(CreditTrading("A1"), name)
    (sent,) = desk.requests(req_type)
    assert sent["method"] == "stockjvk"
    assert list(sent["params"].items()) == [("FunID", fun_id), ("fund_token", "T2")]
    assert logs() == [
        (
            "INFO",
            stem + "_success",
            {
                "status": "success",
                "ReqType": req_type,
                "method": "stockjvk",
                "params": {"FunID": fun_id, "fund_token": "***"},
            },
        )
    ]


@pytest.mark.parametrize("name, req_type, fun_id, text, stem", CREDIT_QUERIES)
def test_failed_reply(desk, logs, name, req_type, fun_id, text, stem):
    desk.answer(req_type, result={}, error={"message": "x"})
    with pytest.raises(TradeException) as e:
        query(CreditTrading("A1"), name)
    reply_id = desk.requests(req_type)[0]["id"]
    assert str(e.value).startswith(text + ": Traceback")
    assert last_line(e.value) == "%s%s(%s): x" % (TRADE_EXC, text, reply_id)
    assert [(lvl, msg) for lvl, msg, _ in logs()] == [("ERROR", stem + "_fail")]


def test_credit_entry_is_required(desk):
    desk.accounts = [{"AccountID": "A1", "TradeType": "0", "fund_token": "T0"}]
    with pytest.raises(TradeException, match=r"^获取账户\(\d+\)：失败\(该账户不存在!\)\.$"):
        CreditTrading("A1").get_stocks()


FUNDS_FIELDS = [
    "available_cash",
    "market_value",
    "total_value",
    "frozen_cash",
    "finance_debt",
    "stock_debt",
    "total_debt",
    "net_assets",
    "finance_available",
    "available_margin",
]


@pytest.mark.parametrize(
    "row, values",
    [
        ({"EnableBalance": 5, "FundAsset": 9}, [5, 0, 9, 0, 0, 0, 0, 0, 0, 0]),
        (
            {"EnableBalance": 5, "FundAsset": 9, "MarketValue": None},
            [5, None, 9, 0, 0, 0, 0, 0, 0, 0],
        ),
        (
            {
                "EnableBalance": 5.5,
                "MarketValue": 1,
                "FundAsset": 9,
                "FrozenBalance": 2,
                "FinCompactalance": 3,
                "SloCompactBalance": 4,
                "TotalDebit": 7,
                "WT_ZJ_JZC": 2.5,
                "FinEnableQuota": 8,
                "AvailableMargin": 6,
            },
            [5.5, 1, 9, 2, 3, 4, 7, 2.5, 8, 6],
        ),
    ],
)
def test_funds(desk, row, values):
    desk.rows(1205, [row])
    funds = CreditTrading("A1").portfolio
    assert type(funds) is NameDict
    assert list(funds.items()) == list(zip(FUNDS_FIELDS, values))


@pytest.mark.parametrize(
    "row, error",
    [
        ({"FundAsset": 9}, "KeyError: 'EnableBalance'"),
        (None, "IndexError"),
    ],
)
def test_bad_funds_reply(desk, logs, row, error):
    desk.rows(1205, [] if row is None else [row])
    with pytest.raises(TradeException) as e:
        CreditTrading("A1").portfolio
    assert str(e.value).startswith("账号资金查询失败: Traceback")
    assert last_line(e.value).startswith(error)
    assert [msg for _, msg, _ in logs()] == ["portfolio_success", "portfolio_fail"]


def position_row(code, **fields):
    row = {
        "SecurityID": code,
        "Symbol": "浦发银行",
        "ActualAmt": 1000,
        "FrozenAmt": 100,
        "AvailableAmt": 900,
        "OutMainCntryUIndex": 11000,
        "AvgPx": 10,
        "LastPx": 11,
    }
    row.update(fields)
    return row


@pytest.mark.parametrize(
    "row, symbol, pnl, rate",
    [
        (position_row("600000"), "600000.SH", 1000, 0.1),
        (position_row("000001", NetMoney=12.345678), "000001.SZ", 12.3457, 0.1),
        (position_row("430047", NetMoney=None), "430047.BJ", 1000, 0.1),
        (position_row("204001", NetMoney=0, AvgPx=0), "204001", 11000, None),
    ],
)
def test_position_record(desk, row, symbol, pnl, rate):
    desk.rows(1206, [row])
    rec = CreditTrading("A1").positions[symbol]
    assert list(rec.items()) == [
        ("symbol", symbol),
        ("name", "浦发银行"),
        ("amount", 1000),
        ("frozen_amount", 100),
        ("available_amount", 900),
        ("market_value", 11000),
        ("cost_basis", row["AvgPx"]),
        ("last_price", 11),
        ("pnl", pnl),
        ("profit_rate", rate),
    ]


def test_positions_keep_the_later_row_and_fail_on_numeric_codes(desk, logs):
    desk.rows(
        1206, [position_row("600000"), position_row("000001"), position_row("600000", ActualAmt=7)]
    )
    positions = CreditTrading("A1").positions
    assert list(positions) == ["600000.SH", "000001.SZ"]
    assert positions["600000.SH"].amount == 7
    desk.rows(1206, [position_row(600000)])
    with pytest.raises(TradeException) as e:
        CreditTrading("A1").positions
    assert last_line(e.value).startswith("TypeError")


def test_fills_have_no_commission(desk):
    row = {
        "SecurityID": "510300",
        "Symbol": "300ETF",
        "OrderID": "O1",
        "TradeVolume": 100,
        "Side": 6,
        "AvgPx": 4.1,
        "SettleDate": "20230105",
        "TransactTime": "09:31:00",
        "Commission": 1,
    }
    bare = dict(row, Side=12, SettleDate="")
    del bare["Commission"]
    desk.rows(1208, [row, bare])
    first, second = CreditTrading("A1").get_tradelogs()
    assert list(first.items()) == [
        ("symbol", "510300.SH"),
        ("name", "300ETF"),
        ("secondary_order_id", "O1"),
        ("amount", 100),
        ("side", "FINANCE_BUY"),
        ("trade_price", 4.1),
        ("datetime", pd.Timestamp("2023-01-05 09:31:00")),
    ]
    assert (second.side, second.datetime) == (12, pd.Timestamp("09:31:00"))


def test_orders(desk):
    row = {
        "SecurityID": "000001",
        "Symbol": "平安银行",
        "OrderID": "O2",
        "OrderQty": 200,
        "Side": 8,
        "Price": 12.3,
        "OrderTypeMsg": "限价",
        "TradeDate": "2023-01-05",
        "OrderEntryTime": "10:00:00",
        "OrderStatusMsg": "已报",
        "TradeVolume": 0,
        "AvgPx": 0,
    }
    bare = {
        k: v for k, v in row.items() if k not in ("OrderTypeMsg", "OrderStatusMsg", "TradeDate")
    }
    desk.rows(1204, [row, bare])
    first, second = CreditTrading("A1").secondary_orders()
    assert list(first.items()) == [
        ("symbol", "000001.SZ"),
        ("name", "平安银行"),
        ("secondary_order_id", "O2"),
        ("amount", 200),
        ("side", "SALE_REPAY"),
        ("price", 12.3),
        ("price_type", "限价"),
        ("datetime", pd.Timestamp("2023-01-05 10:00:00")),
        ("status", "已报"),
        ("trade_amount", 0),
        ("trade_price", 0),
    ]
    assert (second.price_type, second.status, second.datetime) == (
        None,
        None,
        pd.Timestamp("10:00:00"),
    )


def test_eligible_securities(desk):
    desk.rows(
        1435,
        [
            {"SecurityID": "600000", "Symbol": "浦发银行", "MarketName": "上海A股"},
            {"SecurityID": "600000", "Symbol": "浦发银行", "MarketName": "上海A股"},
            {"SecurityID": "204001", "Symbol": "GC001", "MarketName": "上海"},
        ],
    )
    stocks = CreditTrading("A1").get_stocks()
    assert [list(s.items()) for s in stocks] == [
        [("symbol", "600000.SH"), ("name", "浦发银行"), ("market", "上海A股")],
        [("symbol", "600000.SH"), ("name", "浦发银行"), ("market", "上海A股")],
        [("symbol", "204001"), ("name", "GC001"), ("market", "上海")],
    ]
    # not rate limited
    assert len(CreditTrading("A1").get_stocks()) == 3
    assert len(desk.requests(1435)) == 2
