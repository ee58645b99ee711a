import threading
import time

import pandas as pd
import pytest

from corvane.mod.tradeapi.api import stock_trading
from corvane.mod.tradeapi.api.credit_trading import CreditTrading
from corvane.mod.tradeapi.api.stock_trading import TradeAPI, TraderRPC
from corvane.mod.tradeapi.sdk.utils import NameDict
from corvane.utils.exception import TradeException

MASKED = "***"
TRADE_EXC = "corvane.utils.exception.TradeException: "


def query(api, name):
    value = getattr(api, name)
    return value() if callable(value) else value


def request_log(status, req_type, fun_id):
    return {
        "status": status,
        "ReqType": req_type,
        "method": "stockjvk",
        "params": {"FunID": fun_id, "fund_token": MASKED},
    }


def last_line(exc):
    return str(exc).rstrip().splitlines()[-1]


# ---- the shared client and the fund token ----


def test_objects_share_one_client_and_fetch_tokens_lazily(desk):
    a, b = TradeAPI("A1"), TradeAPI(account_id="B2")
    assert a._trader_rpc is b._trader_rpc is TraderRPC() is TraderRPC._instance
    assert (a.account_id, a.timeout, a._trade_type, a._account_token) == ("A1", 6, "0", None)
    assert desk.requests() == [desk.requests(594176)[0]]  # only the authentication
    assert len(desk.server.connections) == 1


def test_first_creation_makes_one_client(monkeypatch):
    made = []

    def slow_client():
        made.append(1)
        time.sleep(0.05)
        return object()

    monkeypatch.setattr(TraderRPC, "_instance", None)
    monkeypatch.setattr(stock_trading, "LumoraClient", slow_client)
    start = threading.Barrier(6)
    got = []

    def make():
        start.wait()
        got.append(TraderRPC())

    threads = [threading.Thread(target=make) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=5)
    assert len(made) == 1
    assert len(got) == 6 and all(g is got[0] for g in got)


def test_failed_client_creation_is_tried_again(monkeypatch):
    monkeypatch.setattr(TraderRPC, "_instance", None)

    def refuse():
        raise ConnectionRefusedError(111, "refused")

    monkeypatch.setattr(stock_trading, "LumoraClient", refuse)
    with pytest.raises(ConnectionRefusedError):
        TradeAPI("A1")
    assert TraderRPC._instance is None
    monkeypatch.setattr(stock_trading, "LumoraClient", lambda: "client")
    assert TradeAPI("A1")._trader_rpc == "client"


def test_teardown_of_a_half_built_object():
    api = TradeAPI.__new__(TradeAPI)
    api.__del__()
    api.__del__()


@pytest.mark.parametrize(
    "cls, accounts, token",
    [
        (TradeAPI, None, "T0"),
        (CreditTrading, None, "T2"),
        (
            TradeAPI,
            [
                {"AccountID": "A1", "TradeType": "0", "fund_token": "first"},
                {"AccountID": "A1", "TradeType": "0", "fund_token": "second"},
            ],
            "first",
        ),
        # only the matching account's entries need a trade type and a token
        (TradeAPI, [{"AccountID": "Z"}, {"AccountID": "A1", "TradeType": "0", "fund_token": 5}], 5),
    ],
)
def test_fund_token(desk, cls, accounts, token):
    if accounts is not None:
        desk.accounts = accounts
    api = cls("A1")
    assert api._get_account_token() == token
    assert api._get_account_token() == token
    assert len(desk.requests(594177)) == 1
    assert desk.requests(594177)[0]["params"] == {"action": "getOnlineAccount"}
    assert "method" not in desk.requests(594177)[0]
    api._get_account_token(force=True)
    assert len(desk.requests(594177)) == 2


@pytest.mark.parametrize(
    "reply, message",
    [
        (
            {"result": {"Accounts": [{"AccountID": "A1", "TradeType": "2", "fund_token": "T"}]}},
            "获取账户({id})：失败(该账户不存在!).",
        ),
        (
            {"result": {"Accounts": [{"AccountID": "A1", "TradeType": 0, "fund_token": "T"}]}},
            "获取账户({id})：失败(该账户不存在!).",
        ),
        ({"error": {"message": ""}}, "获取账户({id})：失败(该账户不存在!)."),
        ({"result": {}, "error": {"message": "x"}}, "获取账户({id})：失败(x)."),
    ],
)
def test_missing_account(desk, reply, message):
    desk.answer(594177, **reply)
    with pytest.raises(TradeException) as e:
        TradeAPI("A1")._get_account_token()
    assert str(e.value) == message.format(id=desk.requests(594177)[0]["id"])


def test_token_reply_without_id(scripted):
    scripted({"result": {"Accounts": []}})
    with pytest.raises(TradeException, match=r"^获取账户\(None\)：失败\(该账户不存在!\)\.$"):
        TradeAPI("A1")._get_account_token()


def test_account_entry_without_id_fails(desk):
    desk.accounts = [{"TradeType": "0", "fund_token": "T"}]
    with pytest.raises(KeyError):
        TradeAPI("A1")._get_account_token()


# ---- the account request ----

STOCK_QUERIES = [
    ("portfolio", 1201, 500016, "账号资金查询失败", "portfolio"),
    ("positions", 1202, 500015, "账号持仓查询失败", "positions"),
    ("get_tradelogs", 1203, 500014, "账号成交查询失败", "tradelogs"),
    ("secondary_orders", 1204, 500013, "账号委托查询失败", "orders"),
]


def test_funds(desk, logs):
    row = {"AvailableValue": 100.5, "MarketValue": 200, "TotalAssets": 300.5, "FrozenValue": 0}
    desk.rows(1201, [row, {"AvailableValue": 1}])
    funds = TradeAPI("A1").portfolio
    assert type(funds) is NameDict
    assert list(funds.items()) == [
        ("available_cash", 100.5),
        ("market_value", 200),
        ("total_value", 300.5),
        ("frozen_cash", 0),
    ]
    assert funds.available_cash == 100.5
    sent = desk.requests(1201)[0]
    assert sent["method"] == "stockjvk"
    assert list(sent["params"].items()) == [("FunID", 500016), ("fund_token", "T0")]
    # the token is sent to the desktop client but never logged
    assert logs() == [("INFO", "portfolio_success", request_log("success", 1201, 500016))]
    assert list(logs()[0][2]) == ["status", "ReqType", "method", "params"]


@pytest.mark.parametrize("name, req_type, fun_id, text, stem", STOCK_QUERIES)
@pytest.mark.parametrize(
    "reply, tail",
    [
        ({"result": {}, "error": {"message": "x"}}, "x"),
        ({"result": None, "error": {"message": ""}}, "参数输入有误"),
        ({"result": False}, "参数输入有误"),
        ({"error": {"message": None}}, "参数输入有误"),
    ],
)
def test_failed_reply(desk, logs, name, req_type, fun_id, text, stem, reply, tail):
    desk.answer(req_type, **reply)
    with pytest.raises(TradeException) as e:
        query(TradeAPI("A1"), name)
    reply_id = desk.requests(req_type)[0]["id"]
    assert str(e.value).startswith(text + ": Traceback (most recent call last):\n")
    assert last_line(e.value) == "%s%s(%s): %s" % (TRADE_EXC, text, reply_id, tail)
    assert logs() == [("ERROR", stem + "_fail", request_log("fail", req_type, fun_id))]


@pytest.mark.parametrize(
    "name, req_type, rows, error",
    [
        ("portfolio", 1201, [], "IndexError"),
        ("positions", 1202, [{"SecurityID": "600000"}], "KeyError: 'SecurityName'"),
        ("positions", 1202, [{"SecurityID": 600000}], "TypeError"),
        (
            "get_tradelogs",
            1203,
            [
                {
                    "SecurityID": "600000",
                    "SecurityName": "n",
                    "OrderID": 1,
                    "TradeVolume": 1,
                    "Side": 0,
                    "AvgPx": 1,
                    "TransactTime": "xx",
                    "Commission": 0,
                }
            ],
            "Error",
        ),
        (
            "secondary_orders",
            1204,
            [
                {
                    "SecurityID": "600000",
                    "SecurityName": "n",
                    "OrderID": 1,
                    "OrderQty": 1,
                    "Side": 0,
                    "OrderPrice": 1,
                    "OrderTime": "09:30:00",
                    "TradeVolume": 0,
                    "AvgPx": 0,
                }
            ],
            "KeyError: 'OrderTypeMsg'",
        ),
    ],
)
def test_bad_row_fails_the_whole_query(desk, logs, name, req_type, rows, error):
    desk.rows(req_type, rows)
    text = dict((q[0], q[3]) for q in STOCK_QUERIES)[name]
    with pytest.raises(TradeException) as e:
        query(TradeAPI("A1"), name)
    assert str(e.value).startswith(text + ": Traceback")
    assert error in last_line(e.value)
    stem = dict((q[0], q[4]) for q in STOCK_QUERIES)[name]
    assert [(lvl, msg) for lvl, msg, _ in logs()] == [
        ("INFO", stem + "_success"),
        ("ERROR", stem + "_fail"),
    ]


def test_token_failure_reaches_the_caller_unchanged(desk, logs):
    desk.accounts = []
    with pytest.raises(TradeException, match=r"^获取账户\(\d+\)：失败\(该账户不存在!\)\.$"):
        TradeAPI("A1").portfolio
    assert logs() == []
    assert desk.requests(1201) == []


def test_lost_connection(desk, logs):
    api = TradeAPI("A1")
    api._get_account_token()
    desk.server.disconnect()
    with pytest.raises(TradeException) as e:
        api.positions
    assert last_line(e.value) == "RuntimeError: 服务端连接断开。"
    assert [msg for _, msg, _ in logs()] == ["positions_fail"]
    # the token request is not guarded: the client's own error (a lost connection, or the
    # failed send on it) reaches the caller
    with pytest.raises((RuntimeError, OSError)) as e:
        TradeAPI("A1").portfolio
    assert not isinstance(e.value, TradeException)


# ---- positions, fills and orders ----


def position_row(code, **fields):
    row = {
        "SecurityID": code,
        "SecurityName": "浦发银行",
        "ActualAmt": 1000,
        "FrozenQty": 100,
        "AvailableStockBalance": 900,
        "MarketValue": 11000.0,
        "CostPrice": 10,
        "MarketPrice": 11,
    }
    row.update(fields)
    return row


@pytest.mark.parametrize(
    "row, symbol, pnl, rate",
    [
        (position_row("600000"), "600000.SH", 1000, 0.1),
        (position_row("000001", NetMoney=12.345678), "000001.SZ", 12.3457, 0.1),
        (position_row("430047", NetMoney=0), "430047.BJ", 1000, 0.1),
        (position_row("204001", NetMoney=None), "204001", 1000, 0.1),
        (position_row("600000", CostPrice=0), "600000.SH", 11000, None),
        (
            position_row("600000", CostPrice=10.1, MarketPrice=10.33, ActualAmt=300),
            "600000.SH",
            69.0,
            0.0228,
        ),
        (position_row("600000", CostPrice=3, MarketPrice=2, ActualAmt=7), "600000.SH", -7, -0.3333),
    ],
)
def test_position_record(desk, row, symbol, pnl, rate):
    desk.rows(1202, [row])
    positions = TradeAPI("A1").positions
    assert list(positions) == [symbol]
    rec = positions[symbol]
    assert type(rec) is NameDict
    assert list(rec.items()) == [
        ("symbol", symbol),
        ("name", "浦发银行"),
        ("amount", row["ActualAmt"]),
        ("frozen_amount", 100),
        ("available_amount", 900),
        ("market_value", 11000.0),
        ("cost_basis", row["CostPrice"]),
        ("last_price", row["MarketPrice"]),
        ("pnl", pnl),
        ("profit_rate", rate),
    ]
    assert type(rec.pnl) is type(pnl)


def test_positions_keep_the_later_of_two_rows(desk, logs):
    desk.rows(
        1202, [position_row("000001"), position_row("600000"), position_row("000001", ActualAmt=5)]
    )
    positions = TradeAPI("A1").positions
    assert list(positions) == ["000001.SZ", "600000.SH"]
    assert positions["000001.SZ"].amount == 5


@pytest.mark.parametrize(
    "name, req_type, empty",
    [
        ("positions", 1202, {}),
        ("get_tradelogs", 1203, []),
        ("secondary_orders", 1204, []),
    ],
)
@pytest.mark.parametrize("result", [{"Array": []}, {"Other": 1}])
def test_empty_lists(desk, logs, name, req_type, empty, result):
    desk.answer(req_type, result=result)
    assert query(TradeAPI("A1"), name) == empty
    assert [msg for _, msg, _ in logs()] == [
        dict((q[0], q[4]) for q in STOCK_QUERIES)[name] + "_success"
    ]


def fill_row(**fields):
    row = {
        "SecurityID": "600000",
        "SecurityName": "浦发银行",
        "OrderID": "O1",
        "TradeVolume": 100,
        "Side": 0,
        "AvgPx": 10.5,
        "SettleDate": "20230105",
        "TransactTime": "09:30:01",
        "Commission": 5,
    }
    row.update(fields)
    return row


@pytest.mark.parametrize(
    "row, side, stamp",
    [
        (fill_row(), "BUY", "2023-01-05 09:30:01"),
        (fill_row(Side=1, SettleDate=""), "SALE", "09:30:01"),
        (fill_row(Side=2, SettleDate=None), 2, "09:30:01"),
        (
            dict((k, v) for k, v in fill_row(Side=16).items() if k != "SettleDate"),
            "IPO",
            "09:30:01",
        ),
    ],
)
def test_fill_records(desk, row, side, stamp):
    desk.rows(1203, [row, row])
    fills = TradeAPI("A1").get_tradelogs()
    assert len(fills) == 2
    assert list(fills[0].items()) == [
        ("symbol", "600000.SH"),
        ("name", "浦发银行"),
        ("secondary_order_id", "O1"),
        ("amount", 100),
        ("side", side),
        ("trade_price", 10.5),
        ("datetime", pd.Timestamp(stamp)),
        ("commission", 5),
    ]


def order_row(**fields):
    row = {
        "SecurityID": "000001",
        "SecurityName": "平安银行",
        "OrderID": "O2",
        "OrderQty": 200,
        "Side": 1,
        "OrderPrice": 12.3,
        "OrderTypeMsg": "限价",
        "OrderDate": "2023-01-05",
        "OrderTime": "10:00:00",
        "OrderStatusMsg": "已报",
        "TradeVolume": 0,
        "AvgPx": 0,
    }
    row.update(fields)
    return row


@pytest.mark.parametrize(
    "row, stamp, status",
    [
        (order_row(), "2023-01-05 10:00:00", "已报"),
        (
            dict(
                (k, v) for k, v in order_row().items() if k not in ("OrderDate", "OrderStatusMsg")
            ),
            "10:00:00",
            None,
        ),
    ],
)
def test_order_records(desk, row, stamp, status):
    desk.rows(1204, [row])
    (order,) = TradeAPI("A1").secondary_orders()
    assert list(order.items()) == [
        ("symbol", "000001.SZ"),
        ("name", "平安银行"),
        ("secondary_order_id", "O2"),
        ("amount", 200),
        ("side", "SALE"),
        ("price", 12.3),
        ("price_type", "限价"),
        ("datetime", pd.Timestamp(stamp)),
        ("status", status),
        ("trade_amount", 0),
        ("trade_price", 0),
    ]
