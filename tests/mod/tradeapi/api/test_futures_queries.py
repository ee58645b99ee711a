import datetime

import pandas as pd
import pytest

from gateway_server import Part, call_within

from corvane.mod.tradeapi.sdk.utils import NameDict
from corvane.utils.exception import TradeException

TRADE_EXC = "corvane.utils.exception.TradeException: "
EMPTY = Part({}, error_code=16, error_text="查询结果为空".encode())
ASSET = {
    "available": 1000.5,
    "curr_margin": 200,
    "market_value": 0,
    "commission": 1.2,
    "frozen_cash": 3,
    "position_profit": 5,
    "close_profit": 7,
}


def fail(text=b"", value=None):
    return Part(value if value is not None else {}, error_code=4, error_text=text)


def query(api, name, *args, **kwargs):
    value = getattr(api, name)
    return call_within(value, *args, **kwargs) if callable(value) else value


def last_line(exc):
    return str(exc).rstrip().splitlines()[-1]


def position(instrument="rb2105", direction=2, lots=3, cost=3500, **changes):
    row = {
        "instrument_id": instrument,
        "posi_direction": direction,
        "position": lots,
        "today_position": 1,
        "open_volume": 1,
        "close_volume": 0,
        "use_margin": 100,
        "frozen_margin": 0,
        "average_position_cost": cost,
        "position_profit": 10,
    }
    row.update(changes)
    return row


def fill(**changes):
    row = {
        "instrument_id": "rb2105",
        "order_no": "1001",
        "volume": 2,
        "offset_flag": "0",
        "direction": 1,
        "price": 3500.0,
        "trade_date": "20240105",
        "trade_time": "09:30:00",
        "commission": 1.5,
    }
    row.update(changes)
    return {k: v for k, v in row.items() if v is not Ellipsis}


def transfer(**changes):
    row = {
        "future_serial": 77,
        "trade_direction": "1",
        "results": "0",
        "trade_amount": 5000.0,
        "bank_name": "工商银行",
        "currency_id": "CNY",
        "trade_date": "20240105",
        "trade_time": "10:15:00",
    }
    row.update(changes)
    return {k: v for k, v in row.items() if v is not Ellipsis}


def order_row(**changes):
    row = {
        "instrument_id": "rb2105",
        "order_no": "1001",
        "volume_total_original": 2,
        "direction": 2,
        "limit_price": 3500.0,
        "order_price_type": 1,
        "insert_date": "20240105",
        "insert_time": "09:30:01",
        "order_status": "3",
        "volume_traded": 1,
        "message": "已报",
    }
    row.update(changes)
    return {k: v for k, v in row.items() if v is not Ellipsis}


def today(time):
    return pd.Timestamp(time)


# Streamed queries: attribute, RPC method, log stem, failure text, a good row.
STREAMED = [
    ("positions", "query_position", "positions", "账号持仓查询失败", position()),
    ("get_tradelogs", "query_trade", "tradelogs", "账号成交查询失败", fill()),
    ("get_transfers", "query_transfer_serial", "transfers", "银证转账查询失败", transfer()),
    ("get_orders", "query_order", "orders", "账号委托查询失败", order_row()),
    ("secondary_orders", "query_order", "orders", "账号委托查询失败", order_row()),
]


# --- funds ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({}, [1000.5, 200, 0, 1200.5, 1.2, 3, 5, 7]),
        ({"close_profit": None}, [1000.5, 200, 0, 1200.5, 1.2, 3, 5, None]),
        ({"available": 10, "curr_margin": 2, "close_profit": "x"}, [10, 2, 0, 12, 1.2, 3, 5, "x"]),
    ],
)
def test_funds(futures, journal, changes, expected):
    row = {k: v for k, v in dict(ASSET, **changes).items() if v is not None}
    futures.script("query_asset", Part(row))
    funds = query(futures.connect(), "portfolio")
    assert isinstance(funds, NameDict)
    assert list(funds.items()) == list(
        zip(
            [
                "available_cash",
                "margin",
                "market_value",
                "total_value",
                "transaction_cost",
                "frozen_cash",
                "pnl",
                "realized_pnl",
            ],
            expected,
        )
    )
    assert futures.sent() == [("query_asset", {"investor_key": 123456})]
    assert journal() == [("system_log", "INFO", "portfolio_success", {"status": "success"})]


@pytest.mark.parametrize(
    "reply, tail, logged",
    [
        (
            Part(dict(ASSET, commission=...)),
            "KeyError: 'commission'",
            ["portfolio_success", "portfolio_fail"],
        ),
        (Part(dict(ASSET, available="10")), "TypeError", ["portfolio_success", "portfolio_fail"]),
        (
            fail("账户未登录".encode()),
            TRADE_EXC + "账号资金查询失败: 账户未登录",
            ["portfolio_fail"],
        ),
        (fail(), TRADE_EXC + "账号资金查询失败: 参数输入有误", ["portfolio_fail"]),
    ],
)
def test_failed_funds(futures, journal, reply, tail, logged):
    if isinstance(reply.value, dict):
        reply.value = {k: v for k, v in reply.value.items() if v is not Ellipsis}
    futures.script("query_asset", reply)
    with pytest.raises(TradeException) as caught:
        query(futures.connect(), "portfolio")
    assert str(caught.value).startswith("账号资金查询失败: Traceback")
    assert last_line(caught.value).startswith(tail)
    assert [r[2] for r in journal()] == logged
    assert journal()[-1][1:] == ("ERROR", "portfolio_fail", {"status": "fail"})


# --- positions ----------------------------------------------------------------------------


def test_positions_merge_per_instrument(futures, journal):
    futures.script(
        "query_position",
        Part(position("rb2105", 3, lots=1, cost=3400, position_profit=-2)),
        Part(position("RB2105", 2, lots=3, cost=3500)),
        Part(position("rb2105", 2, lots=1, cost=3600, today_position=0)),
        Part(position("ag2106", 2, lots=5, cost=5000)),
    )
    out = query(futures.connect(), "positions")
    assert type(out) is dict and list(out) == ["RB2105", "AG2106"]
    rb = out["RB2105"]
    assert isinstance(rb, NameDict)
    assert list(rb.items()) == [
        ("symbol", "RB2105"),
        ("amount", 5),
        ("open_amount", 3),
        ("close_amount", 0),
        ("short_amount", 1),
        ("short_today_amount", 1),
        ("short_margin", 100),
        ("short_frozen_margin", 0),
        ("short_avg_price", 3400),
        ("short_pnl", -2),
        ("long_amount", 4),
        ("long_today_amount", 1),
        ("long_margin", 200),
        ("long_frozen_margin", 0),
        ("long_avg_price", 3525.0),
        ("long_pnl", 20),
    ]
    assert list(out["AG2106"])[4:] == [
        "long_amount",
        "long_today_amount",
        "long_margin",
        "long_frozen_margin",
        "long_avg_price",
        "long_pnl",
    ]
    assert out["AG2106"].long_avg_price == 5000
    assert futures.sent() == [("query_position", {"investor_key": 123456})]
    assert journal() == [("system_log", "INFO", "positions_success", {"status": "success"})]


@pytest.mark.parametrize(
    "rows, fields",
    [
        ([position(direction=1)], {"short_amount": 3, "short_avg_price": 3500}),
        ([position(direction="2")], {"short_amount": 3}),  # text is no long code
        # One row passes through as received, a closed one too.
        ([position(lots=0, cost=3500)], {"long_amount": 0, "long_avg_price": 3500}),
        ([position(lots=1.5, cost=3501)], {"long_amount": 1.5, "long_avg_price": 3501}),
        ([position(lots=2, cost=3500.5)], {"long_avg_price": 3500.5}),
        # Rows all closed today add up; otherwise the lots weight the rows.
        ([position(lots=0, cost=3500), position(lots=0, cost=3600)],
         {"long_amount": 0, "long_avg_price": 7100}),
        ([position(lots=2, cost=3500), position(lots=0, cost=9999)], {"long_avg_price": 3500.0}),
    ],
)
def test_position_sides_and_average_prices(futures, rows, fields):
    futures.script("query_position", *[Part(r) for r in rows])
    rec = query(futures.connect(), "positions")["RB2105"]
    assert {k: (rec[k], type(rec[k])) for k in fields} == {
        k: (v, type(v)) for k, v in fields.items()}


# --- fills, transfers, orders ---------------------------------------------------------------


@pytest.mark.parametrize(
    "changes, side, stamp",
    [
        ({}, "BUY", pd.Timestamp("2024-01-05 09:30:00")),
        ({"direction": 2, "trade_date": ...}, "SALE", "today"),
        ({"direction": 3, "trade_date": ""}, 3, "today"),
        ({"direction": "1", "trade_date": None}, "1", "today"),
    ],
)
def test_fills(futures, journal, changes, side, stamp):
    futures.script(
        "query_trade", Part(fill(**changes)), Part(fill(order_no="1002", instrument_id="IF2106"))
    )
    first, second = query(futures.connect(), "get_tradelogs")
    assert list(first.items()) == [
        ("symbol", "RB2105"),
        ("secondary_order_id", "1001"),
        ("amount", 2),
        ("offset_flag", "0"),
        ("side", side),
        ("trade_price", 3500.0),
        ("datetime", today("09:30:00") if stamp == "today" else stamp),
        ("commission", 1.5),
    ]
    assert (second.symbol, second.secondary_order_id) == ("IF2106", "1002")
    assert futures.sent() == [("query_trade", {"investor_key": 123456})]
    assert journal()[-1][2] == "tradelogs_success"


def test_transfers(futures, journal):
    futures.script(
        "query_transfer_serial", Part(transfer()), Part(transfer(trade_date=..., future_serial=78))
    )
    first, second = query(futures.connect(), "get_transfers")
    assert list(first.items()) == [
        ("transfer_id", 77),
        ("transfer_type", "1"),
        ("transfer_status", "0"),
        ("cash", 5000.0),
        ("bank_name", "工商银行"),
        ("currency", "CNY"),
        ("total_cash", 5000.0),
        ("datetime", pd.Timestamp("2024-01-05 10:15:00")),
    ]
    assert (second.transfer_id, second.datetime) == (78, today("10:15:00"))
    assert journal() == [("system_log", "INFO", "transfers_success", {"status": "success"})]


@pytest.mark.parametrize(
    "args, dates",
    [
        (("2024-01-02", "2024-01-31"), {"start_date": "20240102", "end_date": "20240131"}),
        (
            (pd.Timestamp("2024-01-02 13:00"), datetime.date(2024, 2, 1)),
            {"start_date": "20240102", "end_date": "20240201"},
        ),
        (("20240102", None), {}),
        ((None, "20240131"), {}),
        (("", ""), {}),
    ],
)
def test_transfer_dates(futures, journal, args, dates):
    futures.script("query_transfer_serial", Part(transfer()))
    query(futures.connect(), "get_transfers", *args)
    assert futures.sent() == [("query_transfer_serial", dict({"investor_key": 123456}, **dates))]
    assert journal()[-1][3] == dict({"status": "success"}, **dates)


def test_unreadable_transfer_date_fails_before_asking(futures, journal):
    api = futures.connect()
    with pytest.raises(ValueError):
        api.get_transfers("not a date", "2024-01-31")
    assert futures.sent() == [] and journal() == []


@pytest.mark.parametrize(
    "changes, fields",
    [
        (
            {},
            {
                "side": "SALE",
                "price_type": 1,
                "datetime": pd.Timestamp("2024-01-05 09:30:01"),
                "message": "已报",
            },
        ),
        (
            {"direction": 1, "order_price_type": ..., "message": ...},
            {"side": "BUY", "price_type": None, "message": None},
        ),
        ({"direction": 3, "insert_date": ...}, {"side": 3, "datetime": "today"}),
        ({"direction": 5, "insert_date": ""}, {"side": "REDEEM", "datetime": "today"}),
    ],
)
def test_orders(futures, journal, changes, fields):
    futures.script("query_order", Part(order_row(**changes)))
    (rec,) = query(futures.connect(), "get_orders")
    assert list(rec) == [
        "symbol",
        "secondary_order_id",
        "amount",
        "side",
        "price",
        "price_type",
        "datetime",
        "status",
        "trade_amount",
        "message",
    ]
    assert (
        rec.symbol,
        rec.secondary_order_id,
        rec.amount,
        rec.price,
        rec.status,
        rec.trade_amount,
    ) == ("RB2105", "1001", 2, 3500.0, "3", 1)
    if fields.get("datetime") == "today":
        fields["datetime"] = today("09:30:01")
    assert {k: rec[k] for k in fields} == fields
    assert futures.sent() == [("query_order", {"investor_key": 123456})]
    assert journal() == [("system_log", "INFO", "orders_success", {"status": "success"})]


@pytest.mark.parametrize(
    "order_id, expected",
    [
        (None, ["1001", "1002", "1001", 1003]),
        ("", ["1001", "1002", "1001", 1003]),
        (0, ["1001", "1002", "1001", 1003]),
        ("1001", ["1001", "1001"]),
        (1003, [1003]),
        (1001, []),  # a number never equals a text order number
        ("9999", []),
    ],
)
def test_orders_by_number(futures, order_id, expected):
    futures.script(
        "query_order",
        *[
            Part(order_row(order_no=n, message=i))
            for i, n in enumerate(["1001", "1002", "1001", 1003])
        ],
    )
    records = query(futures.connect(), "get_orders", order_id=order_id)
    assert [r.secondary_order_id for r in records] == expected
    if order_id == "1001":
        assert [r.message for r in records] == [0, 2]


def test_secondary_orders_ask_every_time(futures):
    futures.script("query_order", Part(order_row()))
    api = futures.connect()
    assert (
        query(api, "secondary_orders") == query(api, "secondary_orders") == query(api, "get_orders")
    )
    assert len(futures.sent("query_order")) == 3


# --- every streamed query ---------------------------------------------------------------------


@pytest.mark.parametrize("name, method, stem, text, row", STREAMED)
def test_empty_result_is_no_error(futures, journal, name, method, stem, text, row):
    futures.script(method, EMPTY)
    out = query(futures.connect(), name)
    assert out == ({} if name == "positions" else [])
    assert journal() == [("system_log", "INFO", stem + "_success", {"status": "success"})]


def _drop(gateway, row):
    def answer(request):
        gateway.reply(request.meta.context_id, Part(row, is_last=False))
        gateway.drop()
        return []

    return answer


@pytest.mark.parametrize("name, method, stem, text, row", STREAMED)
@pytest.mark.parametrize(
    "failing, tail",
    [
        (lambda g, row: [Part(row), fail("系统繁忙".encode()), Part(row)], "{text}: 系统繁忙"),
        (lambda g, row: [Part(row), EMPTY, fail()], "{text}: 参数输入有误"),
        (lambda g, row: [Part(row), Part({"instrument_id": "x"})], "KeyError"),
        (lambda g, row: _drop(g, row), "RuntimeError: 服务端连接断开。"),
    ],
)
def test_failed_stream_returns_nothing(
    futures, journal, name, method, stem, text, row, failing, tail
):
    parts = failing(futures.gateway, row)
    futures.script(method, *parts) if isinstance(parts, list) else futures.script(method, parts)
    api = futures.connect()
    with pytest.raises(TradeException) as caught:
        query(api, name)
    assert str(caught.value).startswith(text + ": Traceback")
    tail = tail.format(text=text)
    assert (
        last_line(caught.value).endswith(tail) if ":" in tail else tail in last_line(caught.value)
    )
    assert journal() == [("system_log", "ERROR", stem + "_fail", {"status": "fail"})]


# --- cancels ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "reply, cancelled",
    [
        (Part({"order": {"order_no": "1001"}}), "1001"),
        (Part({"order": {"order_no": "1001A"}}), "1001A"),
        (Part({"order": {"order_no": ""}}), "1001"),
        (Part({"order": {}}), "1001"),
        (Part({"order": None}), "1001"),
        (Part({}), "1001"),
    ],
)
def test_cancel(futures, journal, reply, cancelled):
    futures.script("cancel_order", reply)
    out = query(futures.connect(), "cancel_order", "1001")
    assert isinstance(out, NameDict) and list(out.items()) == [("order_id", cancelled)]
    assert futures.sent() == [("cancel_order", {"investor_key": 123456, "order_no": "1001"})]
    (user, system) = journal()
    assert user[:2] == ("user_log", "INFO")
    assert user[2].startswith("Order %s 撤单成功, 撤单时间 %s" % (cancelled, datetime.date.today()))
    assert system == (
        "system_log",
        "INFO",
        "cancel_success",
        {"status": "success", "order_no": "1001"},
    )


@pytest.mark.parametrize(
    "reply, tail",
    [
        (lambda g: fail("已成交".encode()), TRADE_EXC + "撤单失败: 已成交"),
        (lambda g: fail(), TRADE_EXC + "撤单失败: 参数输入有误"),
        (lambda g: Part([1]), "AttributeError"),
        (lambda g: lambda request: g.drop() or [], "RuntimeError: 服务端连接断开。"),
    ],
)
def test_failed_cancel(futures, journal, reply, tail):
    futures.script("cancel_order", reply(futures.gateway))
    with pytest.raises(TradeException) as caught:
        query(futures.connect(), "cancel_order", order_id=1001)
    assert str(caught.value).startswith("撤单失败: Traceback")
    assert last_line(caught.value).startswith(tail)
    assert futures.sent() == [("cancel_order", {"investor_key": 123456, "order_no": 1001})]
    assert journal() == [
        ("system_log", "ERROR", "cancel_fail", {"status": "fail", "order_no": 1001})
    ]


class Interrupting(object):
    """A system log whose success records raise KeyboardInterrupt; failures are kept."""

    def __init__(self):
        self.failures = []

    def info(self, tag, extra=None):
        raise KeyboardInterrupt

    def error(self, tag, extra=None):
        self.failures.append(tag)


@pytest.mark.parametrize(
    "name, method, reply",
    [
        ("portfolio", "query_asset", Part(ASSET)),
        ("positions", "query_position", Part(position())),
        ("cancel_order", "cancel_order", Part({"order": {"order_no": "1"}})),
    ],
)
def test_interrupt_passes_through_without_record(futures, monkeypatch, name, method, reply):
    from corvane.mod.tradeapi.api import futures_trading

    log = Interrupting()
    monkeypatch.setattr(futures_trading, "system_log", log)
    futures.script(method, reply)
    api = futures.connect()
    with pytest.raises(KeyboardInterrupt):
        query(api, name, *(["1"] if name == "cancel_order" else []))
    assert log.failures == []
