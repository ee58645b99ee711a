import threading
import time

import pandas as pd
import pytest

from corvane.mod.tradeapi.api.credit_trading import CreditTrading
from corvane.mod.tradeapi.api.stock_trading import TradeAPI
from corvane.mod.tradeapi.sdk.utils import NameDict
from corvane.utils.exception import TradeException

TRADE_EXC = "corvane.utils.exception.TradeException: "


def last_line(exc):
    return str(exc).rstrip().splitlines()[-1]


def wait_for(predicate, timeout=5):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.005)


# ---- instruction orders ----


def instruction(**fields):
    entry = {
        "security": "600000",
        "instructionid": "I1",
        "orderid": "O1",
        "qty": 100,
        "side": 1,
        "price": 10.5,
        "pricetype": 0,
        "date": "2023-01-05",
        "time": "09:30:00",
        "statusmsg": "已成",
        "qtycancel": 0,
        "qtytrade": 100,
        "avgpx": 10.5,
        "msg": "ok",
        "fund_token": "T0",
    }
    entry.update(fields)
    return entry


@pytest.mark.parametrize(
    "args, params",
    [
        ({}, {"instructionid": None}),
        ({"start_time": "2023-01-05"}, {"instructionid": None}),
        ({"order_id": "I9", "end_time": "2023-01-06"}, {"instructionid": "I9"}),
        (
            {"start_time": "2023-01-05", "end_time": pd.Timestamp("2023-01-06 15:00")},
            {
                "instructionid": None,
                "startdate": "2023-01-05 00:00:00",
                "enddate": "2023-01-06 15:00:00",
            },
        ),
    ],
)
def test_instruction_request(desk, logs, args, params):
    desk.answer(151553, result={"orders": []})
    assert TradeAPI("A1").get_orders(**args) == []
    (sent,) = desk.requests(151553)
    expected = {"action": "query", "instructionid": None, "fund_token": "T0", "type": 1}
    expected.update(params)
    assert (sent["method"], list(sent["params"].items())) == (
        "new_instmanage",
        list(expected.items()),
    )
    extra = dict(expected, fund_token="***")
    assert logs() == [
        (
            "INFO",
            "get_orders_success",
            {"status": "success", "ReqType": 151553, "method": "new_instmanage", "params": extra},
        )
    ]


def test_instructions_of_the_account_only(desk):
    entries = [
        instruction(),
        instruction(instructionid="I2", fund_token="T2"),
        instruction(instructionid="I3", pricetype=3, side=2, date="", statusmsg=None),
    ]
    del entries[2]["msg"]
    desk.answer(151553, result={"orders": entries})
    first, third = TradeAPI("A1").get_orders()
    assert type(first) is NameDict
    assert list(first.items()) == [
        ("symbol", "600000.SH"),
        ("order_id", "I1"),
        ("secondary_order_id", "O1"),
        ("amount", 100),
        ("side", "SALE"),
        ("price", 10.5),
        ("price_type", "限价单"),
        ("datetime", pd.Timestamp("2023-01-05 09:30:00")),
        ("status", "已成"),
        ("cancel_amount", 0),
        ("trade_amount", 100),
        ("trade_price", 10.5),
        ("message", "ok"),
    ]
    assert (third.order_id, third.price_type, third.side, third.status, third.message) == (
        "I3",
        "市价单",
        2,
        None,
        None,
    )
    assert third.datetime == pd.Timestamp("09:30:00")
    assert len(desk.requests(594177)) == 1


@pytest.mark.parametrize("pricetype", [1, "0"])
def test_unknown_price_type(desk, pricetype):
    desk.answer(151553, result={"orders": [instruction(pricetype=pricetype)]})
    assert TradeAPI("A1").get_orders()[0].price_type is None


@pytest.mark.parametrize(
    "reply, tail",
    [
        ({"msg": "abc"}, "abc"),
        ({"result": {}, "msg": ""}, "参数输入有误"),
        ({"result": None}, "参数输入有误"),
    ],
)
def test_failed_instruction_query(desk, logs, reply, tail):
    desk.answer(151553, **reply)
    with pytest.raises(TradeException) as e:
        TradeAPI("A1").get_orders()
    assert str(e.value).startswith("委托查询失败: Traceback")
    assert last_line(e.value) == TRADE_EXC + "委托查询失败: " + tail
    assert [(lvl, msg) for lvl, msg, _ in logs()] == [("ERROR", "get_orders_fail")]


@pytest.mark.parametrize(
    "entry, error",
    [
        ({k: v for k, v in instruction().items() if k != "fund_token"}, "KeyError: 'fund_token'"),
        ({k: v for k, v in instruction().items() if k != "qtycancel"}, "KeyError: 'qtycancel'"),
    ],
)
def test_bad_instruction_fails_the_query(desk, logs, entry, error):
    desk.answer(151553, result={"orders": [instruction(), entry]})
    with pytest.raises(TradeException) as e:
        TradeAPI("A1").get_orders()
    assert last_line(e.value) == error
    assert [msg for _, msg, _ in logs()] == ["get_orders_success", "get_orders_fail"]


def test_unparsable_times_fail_before_the_query(desk, logs):
    api = TradeAPI("A1")
    with pytest.raises(ValueError):
        api.get_orders(start_time="not a time", end_time="nor this")
    assert desk.requests(151553) == []
    assert logs() == []


# ---- order pushes ----


def pushed(**fields):
    record = {
        "SecurityID": "600000",
        "SecurityName": "浦发银行",
        "OrderID": "O1",
        "OrderQty": 100,
        "Side": 0,
        "OrderPrice": 10.5,
        "OrderType": 0,
        "OrderDate": "20230105",
        "OrderEntryTime": "09:30:00",
        "OrderStatusMsg": "已报",
        "TradeVolume": 0,
        "AvgPx": 0,
    }
    record.update(fields)
    return {"params": record}


class Inbox(object):
    def __init__(self, fail_on=()):
        self.records = []
        self.fail_on = fail_on

    def __call__(self, record):
        self.records.append(record)
        if record.secondary_order_id in self.fail_on:
            raise ValueError("callback failed")

    def ids(self):
        return [r.secondary_order_id for r in self.records]


def test_pushed_order_reaches_the_callback(desk):
    desk.answer(1601, result=False)
    inbox = Inbox()
    assert TradeAPI("A1").register_push(inbox) is None
    (sent,) = desk.requests(1601)
    assert "method" not in sent
    assert list(sent["params"].items()) == [
        ("action", "subscribe"),
        ("Subkey", "entrustret"),
        ("fund_token", "T0"),
    ]
    desk.push(pushed())
    desk.push(pushed(OrderID="O2", OrderDate="", Side=3))
    wait_for(lambda: len(inbox.records) == 2)
    first, second = inbox.records
    assert type(first) is NameDict
    assert list(first.items()) == [
        ("symbol", "600000.SH"),
        ("name", "浦发银行"),
        ("secondary_order_id", "O1"),
        ("amount", 100),
        ("side", "BUY"),
        ("price", 10.5),
        ("price_type", 0),
        ("datetime", pd.Timestamp("2023-01-05 09:30:00")),
        ("status", "已报"),
        ("trade_amount", 0),
        ("trade_price", 0),
    ]
    assert (second.side, second.datetime) == (3, pd.Timestamp("09:30:00"))


def test_bad_push_or_failing_callback_loses_only_that_push(desk, logs):
    desk.answer(1601)
    inbox = Inbox(fail_on=("O2",))
    TradeAPI("A1").register_push(inbox)
    bad = pushed(OrderID="O1")
    del bad["params"]["OrderType"]
    for body in (bad, {"no params": 1}, pushed(OrderID="O2"), pushed(OrderID="O3")):
        desk.push(body)
    wait_for(lambda: len(inbox.records) == 2)
    assert inbox.ids() == ["O2", "O3"]
    assert [msg for _, msg, _ in logs()].count("push_callback_fail") == 3


def test_registration_without_callback_drops_pushes(desk, logs):
    desk.answer(1601)
    api = TradeAPI("A1")
    api.register_push()
    desk.push(pushed())
    inbox = Inbox()
    api.register_push(inbox)
    desk.push(pushed(OrderID="O2"))
    wait_for(lambda: inbox.records)
    assert inbox.ids() == ["O2"]
    assert logs() == []


def test_pushes_go_to_the_registration_of_their_account(desk, logs):
    desk.answer(1601)
    before = threading.active_count()
    stock_a, stock_b, credit_a = Inbox(), Inbox(), Inbox()
    older_a = Inbox()
    api_a = TradeAPI("A1")
    api_a.register_push(older_a)
    api_a.register_push(stock_a)
    TradeAPI("B2").register_push(stock_b)
    CreditTrading("A1").register_push(credit_a)
    assert threading.active_count() == before + 4  # one thread per registration
    assert [r["params"]["fund_token"] for r in desk.requests(1601)] == ["T0", "T0", "TB", "T2"]

    def token(t, order_id):
        body = pushed(OrderID=order_id)
        body["params"]["fund_token"] = t
        return body

    desk.push(token("T0", "a1"))
    desk.push(token("TB", "b1"))
    desk.push(token("T2", "c1"))
    body = pushed(OrderID="a2")
    body["fund_token"] = "T0"  # named beside the record
    desk.push(body)
    desk.push(pushed(OrderID="any"))  # names no account: the newest registration
    desk.push(token("T?", "lost"))
    wait_for(lambda: credit_a.records and "push_ignore" in [m for _, m, _ in logs()])
    wait_for(lambda: len(stock_a.records) == 2)
    assert stock_a.ids() == ["a1", "a2"]
    assert stock_b.ids() == ["b1"]
    assert credit_a.ids() == ["c1", "any"]
    assert older_a.records == []


@pytest.mark.parametrize(
    "reply, message",
    [
        ({"error": {"message": ""}}, "委托推送注册失败({id}): 参数输入有误"),
        ({"error": {"message": "x"}, "result": True}, "委托推送注册失败({id}): x"),
    ],
)
def test_refused_registration(desk, logs, reply, message):
    desk.answer(1601, **reply)
    before = threading.active_count()
    with pytest.raises(TradeException) as e:
        TradeAPI("A1").register_push(Inbox())
    assert str(e.value) == message.format(id=desk.requests(1601)[0]["id"])
    assert threading.active_count() == before
    assert logs() == []


def test_refusal_without_id(scripted):
    client = scripted(
        {"result": {"Accounts": [{"AccountID": "A1", "TradeType": "0", "fund_token": "T"}]}},
        {"error": {"message": "x"}},
    )
    with pytest.raises(TradeException, match=r"^委托推送注册失败\(None\): x$"):
        TradeAPI("A1").register_push()
    assert client.sent[-1]["params"]["fund_token"] == "T"


def test_callback_may_query_while_the_caller_queries(desk):
    # The callback runs on the client's push thread and shares the one connection with the
    # caller's thread; neither may take the other's reply.
    desk.answer(1601)
    desk.rows(1203, [])
    desk.rows(1202, [])
    api = TradeAPI("A1")
    seen = []
    api.register_push(lambda record: seen.append(api.positions))
    for i in range(8):
        desk.push(pushed(OrderID=str(i)))
        assert api.get_tradelogs() == []
    wait_for(lambda: len(seen) == 8)
    assert seen == [{}] * 8
