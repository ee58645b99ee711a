"""The stock account queries' reply handling against the same steps written in Python.

    .venv/bin/python bench/tradeapi_records_bench.py [--rows N] [--repeat R]

Both contenders answer the same replies from an in-process client (no socket, so only the
request building, the logging call and the record building are timed): positions, fills and
orders of N rows each. The answers are checked equal before timing."""

import argparse
import enum
import re
import time
import traceback

import pandas as pd

from corvane.mod.tradeapi.api import stock_trading
from corvane.mod.tradeapi.api.stock_trading import MARKET, SIDE, TradeAPI, TraderRPC
from corvane.mod.tradeapi.sdk.utils import NameDict
from corvane.utils.exception import TradeException
from corvane.utils.logger import system_log


class Client(object):
    def __init__(self, replies):
        self.replies = replies

    def call_rpc_json(self, args):
        if args["ReqType"] == 594177:
            return {
                "id": "1",
                "result": {"Accounts": [{"AccountID": "A1", "TradeType": "0", "fund_token": "T0"}]},
            }
        return self.replies[args["ReqType"]]


def make_replies(n):
    codes = ["600000", "000001", "430047", "204001", "688001"]
    positions, fills, orders = [], [], []
    for i in range(n):
        code = "%s" % (int(codes[i % 5]) + i // 5)
        code = code.zfill(6)
        positions.append(
            {
                "SecurityID": code,
                "SecurityName": "浦发银行",
                "ActualAmt": 100 + i,
                "FrozenQty": 0,
                "AvailableStockBalance": 100,
                "MarketValue": 1234.5,
                "CostPrice": 10.25 + i % 7,
                "MarketPrice": 11.5,
                "NetMoney": 0 if i % 2 else 3.14159,
            }
        )
        fills.append(
            {
                "SecurityID": code,
                "SecurityName": "浦发银行",
                "OrderID": str(i),
                "TradeVolume": 100,
                "Side": i % 3,
                "AvgPx": 10.5,
                "SettleDate": "20230105",
                "TransactTime": "09:30:%02d" % (i % 60),
                "Commission": 5,
            }
        )
        orders.append(
            {
                "SecurityID": code,
                "SecurityName": "浦发银行",
                "OrderID": str(i),
                "OrderQty": 100,
                "Side": 1,
                "OrderPrice": 10.5,
                "OrderTypeMsg": "限价",
                "OrderDate": "20230105",
                "OrderTime": "10:00:00",
                "OrderStatusMsg": "已报",
                "TradeVolume": 0,
                "AvgPx": 0,
            }
        )
    return {
        1202: {"id": "2", "result": {"Array": positions}},
        1203: {"id": "3", "result": {"Array": fills}},
        1204: {"id": "4", "result": {"Array": orders}},
    }


# ---- the same steps in Python ----


class PyMarket(object):
    re_revert = MARKET.re_revert

    @classmethod
    def revert(cls, symbol):
        for pattern, value in cls.re_revert.items():
            if re.match(pattern, symbol):
                return value


class PySideMixin(object):
    @classmethod
    def revert(cls, num):
        try:
            return cls(num).name
        except ValueError:
            return num


PySide = enum.Enum("PySide", [(m.name, m.value) for m in SIDE], type=PySideMixin)


def py_symbol(row):
    market = PyMarket.revert(row["SecurityID"])
    return "{}{}".format(row["SecurityID"], ".%s" % market if market else "")


def py_stamp(date, time_):
    date = "" if date is None else date
    return pd.Timestamp("{}{}{}".format(date, " " if date else date, time_))


def py_request(api, req_type, fun_id, text, stem, build):
    params = {
        "ReqType": req_type,
        "method": "stockjvk",
        "params": {"FunID": fun_id, "fund_token": api._get_account_token()},
    }
    try:
        reply = api._trader_rpc.call_rpc_json(params)
        if reply.get("result"):
            extra = dict(params, params=dict(params["params"], fund_token="***"))
            system_log.info(stem + "_success", extra=dict({"status": "success"}, **extra))
            return build(reply["result"])
        raise TradeException("%s(%s): failed" % (text, reply.get("id")))
    except Exception:
        raise TradeException(text + ": %s" % traceback.format_exc())


def py_positions(api):
    def build(result):
        out = {}
        for row in result.get("Array", []):
            net = row.get("NetMoney")
            p, c, q = row["MarketPrice"], row["CostPrice"], row["ActualAmt"]
            rec = NameDict(
                {
                    "symbol": py_symbol(row),
                    "name": row["SecurityName"],
                    "amount": q,
                    "frozen_amount": row["FrozenQty"],
                    "available_amount": row["AvailableStockBalance"],
                    "market_value": row["MarketValue"],
                    "cost_basis": c,
                    "last_price": p,
                    "pnl": round(net, 4) if net else round((p - c) * q, 4),
                    "profit_rate": round((p - c) / c, 4) if c else None,
                }
            )
            out[rec["symbol"]] = rec
        return out

    return py_request(api, 1202, 500015, "账号持仓查询失败", "positions", build)


def py_fills(api):
    def build(result):
        return [
            NameDict(
                {
                    "symbol": py_symbol(row),
                    "name": row["SecurityName"],
                    "secondary_order_id": row["OrderID"],
                    "amount": row["TradeVolume"],
                    "side": PySide.revert(row["Side"]),
                    "trade_price": row["AvgPx"],
                    "datetime": py_stamp(row.get("SettleDate", ""), row["TransactTime"]),
                    "commission": row["Commission"],
                }
            )
            for row in result.get("Array", [])
        ]

    return py_request(api, 1203, 500014, "账号成交查询失败", "tradelogs", build)


def py_orders(api):
    def build(result):
        return [
            NameDict(
                {
                    "symbol": py_symbol(row),
                    "name": row["SecurityName"],
                    "secondary_order_id": row["OrderID"],
                    "amount": row["OrderQty"],
                    "side": PySide.revert(row["Side"]),
                    "price": row["OrderPrice"],
                    "price_type": row["OrderTypeMsg"],
                    "datetime": py_stamp(row.get("OrderDate", ""), row["OrderTime"]),
                    "status": row.get("OrderStatusMsg"),
                    "trade_amount": row["TradeVolume"],
                    "trade_price": row["AvgPx"],
                }
            )
            for row in result.get("Array", [])
        ]

    return py_request(api, 1204, 500013, "账号委托查询失败", "orders", build)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    TraderRPC._instance = Client(make_replies(args.rows))
    api = TradeAPI("A1")
    # the order query's limiter is not what is measured
    orders = stock_trading.TradeAPI.secondary_orders.__wrapped__
    contenders = [
        ("positions", lambda: api.positions, lambda: py_positions(api)),
        ("fills", lambda: api.get_tradelogs(), lambda: py_fills(api)),
        ("orders", lambda: orders(api), lambda: py_orders(api)),
    ]
    print("| query | rows | C++ us/row | Python us/row | ratio |")
    print("|---|---|---|---|---|")
    for name, ours, theirs in contenders:
        assert ours() == theirs(), name
        a, b = 0.0, 0.0
        for _ in range(3):  # alternate, keeping the best of each
            a = min(a or 1e9, best(ours, args.repeat))
            b = min(b or 1e9, best(theirs, args.repeat))
        print(
            "| %s | %d | %.2f | %.2f | %.2fx |"
            % (name, args.rows, a / args.rows * 1e6, b / args.rows * 1e6, b / a)
        )


if __name__ == "__main__":
    main()
