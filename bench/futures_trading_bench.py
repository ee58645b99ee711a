"""The futures account API's reply handling and order placement against the same steps
written in Python.

    .venv/bin/python bench/futures_trading_bench.py [--rows N] [--repeat R]

Both contenders talk to the same in-process gateway client (no socket, so only the request
building, the reply checks, the logging calls and the record building are timed): positions,
fills and orders streamed as N parts each, and N limit orders placed one by one. The answers
are checked equal before timing."""

import argparse
import datetime
import enum
import time
import traceback

import pandas as pd

from corvane.mod.tradeapi.api.futures_trading import SIDE, FuturesTrading
from corvane.mod.tradeapi.sdk.utils import NameDict
from corvane.mod.zelmo.research.research_data import get_security_info
from corvane.utils.exception import OrderException, TradeException
from corvane.utils.logger import system_log, user_log


class Meta(object):
    def __init__(self, error_code=0, error_text=b""):
        self.error_code, self.error_text = error_code, error_text


OK = Meta()


class Client(object):
    """Answers every method from a table: a list of rows for streamed queries, one value
    otherwise."""

    def __init__(self, replies):
        self.replies = replies

    def call_rpc(self, method_name, args={}, stream=False, service_name="rpc.trader.futures"):
        reply = self.replies[method_name]
        if stream:
            return [(OK, row) for row in reply]
        return OK, reply

    def make_return(self, meta, result):
        return {
            "success": meta.error_code == 0,
            "msg": meta.error_text.decode("utf-8"),
            "result": result,
        }


def make_replies(n):
    positions, fills, orders = [], [], []
    for i in range(n):
        instrument = "rb%d" % (2101 + i // 4)
        positions.append(
            {
                "instrument_id": instrument,
                "posi_direction": 2 + i % 2,
                "position": 1 + i % 5,
                "today_position": i % 2,
                "open_volume": 1,
                "close_volume": 0,
                "use_margin": 100.5,
                "frozen_margin": 0,
                "average_position_cost": 3500 + i,
                "position_profit": 10.25,
            }
        )
        fills.append(
            {
                "instrument_id": instrument,
                "order_no": str(i),
                "volume": 2,
                "offset_flag": "0",
                "direction": 1 + i % 3,
                "price": 3500.0,
                "trade_date": "20240105",
                "trade_time": "09:30:00",
                "commission": 1.5,
            }
        )
        orders.append(
            {
                "instrument_id": instrument,
                "order_no": str(i),
                "volume_total_original": 2,
                "direction": 1 + i % 2,
                "limit_price": 3500.0,
                "order_price_type": 1,
                "insert_date": "20240105" if i % 2 else "",
                "insert_time": "09:30:01",
                "order_status": "3",
                "volume_traded": 1,
                "message": "已报",
            }
        )
    return {
        "query_position": positions,
        "query_trade": fills,
        "query_order": orders,
        "insert_order": {"order": {"order_no": "1001"}},
    }


# ---- the same steps in Python ----


class PySideMixin(object):
    @classmethod
    def revert(cls, num):
        try:
            return cls(num).name
        except ValueError:
            return num


PySide = enum.Enum("PySide", [(m.name, m.value) for m in SIDE], type=PySideMixin)


def py_stamp(date, time_):
    date = "" if date is None else date
    return pd.Timestamp("{}{}{}".format(date, " " if date else date, time_))


def py_stream(api, method, stem, text, add, finish):
    params = {}
    try:
        for meta, result in api._trader_rpc.call_rpc(method, params, stream=True):
            ret = api._trader_rpc.make_return(meta, result)
            if ret.get("success"):
                add(ret["result"])
            elif ret.get("msg") and "结果为空" in ret["msg"]:
                continue
            else:
                raise TradeException(text % (ret.get("msg") or "参数输入有误"))
        out = finish()
        system_log.info(stem + "_success", extra=dict({"status": "success"}, **params))
        return out
    except Exception:
        system_log.error(stem + "_fail", extra=dict({"status": "fail"}, **params))
        raise TradeException(text % traceback.format_exc())


def py_positions(api):
    out, costs = {}, {}
    bases = [
        ("amount", "position"),
        ("today_amount", "today_position"),
        ("margin", "use_margin"),
        ("frozen_margin", "frozen_margin"),
        ("avg_price", None),
        ("pnl", "position_profit"),
    ]

    def add(row):
        symbol = row["instrument_id"].upper()
        rec = out.get(symbol) or NameDict({})
        rec.symbol = symbol
        rec.amount = rec.get("amount", 0) + row["position"]
        rec.open_amount = rec.get("open_amount", 0) + row["open_volume"]
        rec.close_amount = rec.get("close_amount", 0) + row["close_volume"]
        side = "long" if row["posi_direction"] == 2 else "short"
        for base, key in bases:
            field = "{}_{}".format(side, base)
            if key:
                rec[field] = rec.get(field, 0) + row[key]
            else:
                rec.setdefault(field, None)
                costs[symbol, side] = (
                    costs.get((symbol, side), 0) + row["average_position_cost"] * row["position"]
                )
        out[symbol] = rec

    def finish():
        for (symbol, side), cost in costs.items():
            lots = out[symbol][side + "_amount"]
            out[symbol][side + "_avg_price"] = None if lots == 0 else cost / lots
        return out

    return py_stream(api, "query_position", "positions", "账号持仓查询失败: %s", add, finish)


def py_list(api, method, stem, text, build):
    out = []
    return py_stream(api, method, stem, text, lambda row: out.append(build(row)), lambda: out)


def py_fills(api):
    return py_list(
        api,
        "query_trade",
        "tradelogs",
        "账号成交查询失败: %s",
        lambda row: NameDict(
            {
                "symbol": row["instrument_id"].upper(),
                "secondary_order_id": row["order_no"],
                "amount": row["volume"],
                "offset_flag": row["offset_flag"],
                "side": PySide.revert(row["direction"]),
                "trade_price": row["price"],
                "datetime": py_stamp(row.get("trade_date", ""), row["trade_time"]),
                "commission": row["commission"],
            }
        ),
    )


def py_orders(api):
    return py_list(
        api,
        "query_order",
        "orders",
        "账号委托查询失败: %s",
        lambda row: NameDict(
            {
                "symbol": row["instrument_id"].upper(),
                "secondary_order_id": row["order_no"],
                "amount": row["volume_total_original"],
                "side": PySide.revert(row["direction"]),
                "price": row["limit_price"],
                "price_type": row.get("order_price_type"),
                "datetime": py_stamp(row.get("insert_date", ""), row["insert_time"]),
                "status": row["order_status"],
                "trade_amount": row["volume_traded"],
                "message": row.get("message"),
            }
        ),
    )


def py_order(api, symbol, amount, price=None, **order_params):
    if api.order_policy:
        policy = api.order_policy(symbol, amount, price)
        if policy:
            amount, price = policy.get_vary_amount(), policy.get_vary_price()
    if price and not (-float("inf") < price < float("inf")):
        return api._handle_exception(OrderException("委托失败: 价格输入格式错误 {}".format(price)))
    if amount == 0 or int(abs(amount)) == 0:
        user_log.warn("Symbol {} 委托失败: 委托数量不能为0".format(symbol))
        return None
    dry_run = order_params.pop("dry_run", False)
    order_params.pop("investor_key", None)
    req = {}
    if price:
        req["limit_price"] = float(price)
    req["direction"] = 2 if amount < 0 else 1
    req["order_price_type"] = 1 if price else 4
    req["volume_total_original"] = int(abs(amount))
    req["instrument_id"] = getattr(get_security_info(symbol.upper()), "symbol_hq", "") or symbol
    req["comb_offset_flag"] = "0"
    req["comb_hedge_flag"] = "0"
    req.update(order_params)
    if dry_run:
        return req
    try:
        ret = api._trader_rpc.make_return(*api._trader_rpc.call_rpc("insert_order", req))
        if ret.get("success"):
            order_no = ret["result"]["order"].get("order_no")
            user_log.info(
                "Symbol {} 已委托, 委托时间 {}, 委托编号 {}".format(
                    symbol, datetime.datetime.now(), order_no
                )
            )
            system_log.info(
                "order_success",
                extra=dict(
                    {"status": "success", "order_id": order_no},
                    **{k: v for k, v in req.items() if k not in ("status", "order_id")},
                ),
            )
            return order_no
        return api._handle_exception(
            OrderException(
                "Symbol " + str(symbol) + " 委托失败: " + (ret.get("msg") or "参数输入有误")
            )
        )
    except Exception as e:
        extra = {"status": "fail", "reason": traceback.format_exc()}
        extra.update((k, v) for k, v in req.items() if k not in extra)
        system_log.error("order_fail", extra=extra)
        text = (
            str(e) if isinstance(e, OrderException) else "Symbol {} 委托失败: {}".format(symbol, e)
        )
        return api._handle_exception(OrderException(text))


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
    api = FuturesTrading.__new__(FuturesTrading)
    api.order_policy, api.ignore_order_exception = None, False
    api._trader_rpc = Client(make_replies(args.rows))
    n = args.rows

    def ours_orders_placed():
        return [api.order("rb2105", 2, 3500 + i, time_condition=3) for i in range(n)]

    def theirs_orders_placed():
        return [py_order(api, "rb2105", 2, 3500 + i, time_condition=3) for i in range(n)]

    contenders = [
        ("positions", lambda: api.positions, lambda: py_positions(api)),
        ("fills", lambda: api.get_tradelogs(), lambda: py_fills(api)),
        ("orders", lambda: api.get_orders(), lambda: py_orders(api)),
        ("order placement", ours_orders_placed, theirs_orders_placed),
    ]
    print("| work | rows | C++ us/row | Python us/row | ratio |")
    print("|---|---|---|---|---|")
    for name, ours, theirs in contenders:
        assert ours() == theirs(), name
        a, b = 0.0, 0.0
        for _ in range(3):  # alternate, keeping the best of each
            a = min(a or 1e9, best(ours, args.repeat))
            b = min(b or 1e9, best(theirs, args.repeat))
        print("| %s | %d | %.2f | %.2f | %.2fx |" % (name, n, a / n * 1e6, b / n * 1e6, b / a))


if __name__ == "__main__":
    main()
