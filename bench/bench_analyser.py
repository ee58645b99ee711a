"""Per-event cost of the analyser's listeners and the progress publisher's message (run by
hand: .venv/bin/python bench/bench_analyser.py).

Each C++ operation is timed beside a plain Python version of the same behaviour, after both
answers are checked equal; the best of seven rounds is kept."""
import datetime as dt
import timeit
from collections import defaultdict
from enum import Enum
from types import SimpleNamespace

import numpy as np

from corvane.mod.analyser.mod import AnalyserMod
from corvane.mod.zelmo.stream_output import StreamOutput
from zmquant.const import POSITION_EFFECT, SIDE

FLOATS = (float, np.float64, np.float32, np.float16)


class PyAnalyser(object):
    ACCOUNT_FIELDS_MAP = {"STOCK": ["dividend_receivable"],
                          "FUTURE": ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]}

    def __init__(self, env):
        self._env = env
        self._total_portfolios = []
        self._sub_accounts = defaultdict(list)
        self._positions = defaultdict(list)

    def _collect_daily(self, event, date=None):
        if not date:
            date = self._env.calendar_dt.date()
        self._total_portfolios.append(self._to_portfolio_record(date, self._env.portfolio))
        for name, account in self._env.portfolio.accounts.items():
            self._sub_accounts[name].append(self._to_account_record(date, account))
            for obid, position in account.positions.items():
                self._positions[name] += self._to_position_record(date, obid, position)

    def _symbol(self, obid):
        instrument = self._env.data_proxy.instruments(obid)
        return obid if instrument is None else instrument.symbol

    @staticmethod
    def _safe_convert(value, ndigits=4):
        if isinstance(value, Enum):
            return value.name
        if isinstance(value, FLOATS):
            return round(value, ndigits)
        return value

    def _to_portfolio_record(self, date, p):
        c = self._safe_convert
        return {"date": date, "cash": c(p.cash), "total_value": c(p.total_value),
                "market_value": c(p.market_value), "unit_net_value": c(p.unit_net_value, 6),
                "units": p.units, "static_unit_net_value": c(p.static_unit_net_value)}

    def _to_account_record(self, date, a):
        c = self._safe_convert
        r = {"date": date, "cash": c(a.cash), "transaction_cost": c(a.transaction_cost),
             "market_value": c(a.market_value), "total_value": c(a.total_value)}
        for f in self.ACCOUNT_FIELDS_MAP.get(a.type, []):
            r[f] = c(getattr(a, f))
        return r

    def _to_position_record(self, date, obid, position):
        fields = {"order_book_id": obid, "symbol": self._symbol(obid), "date": date}
        rows = position.output_json()
        if isinstance(rows, list):
            return [dict(row, **fields) for row in rows]
        return [dict(rows, **fields)]

    def _to_trade_record(self, t):
        c = self._safe_convert
        fmt = "%Y-%m-%d %H:%M:%S"
        return {"datetime": t.datetime.strftime(fmt),
                "trading_datetime": t.trading_datetime.strftime(fmt),
                "order_book_id": t.order_book_id, "symbol": self._symbol(t.order_book_id),
                "side": c(t.side), "position_effect": c(t.position_effect),
                "exec_id": t.exec_id, "tax": t.tax, "commission": t.commission,
                "last_quantity": t.last_quantity, "last_price": c(t.last_price),
                "order_id": t.order_id, "transaction_cost": t.transaction_cost}


def py_backtest_data(out):
    data = {"tradelogs": [], "positions": {}}
    data["progress"] = out._process / out._trading_length if out._trading_length != 0 \
        else out._trading_length
    portfolio = out._env.portfolio
    if out._style == "NORMAL":
        data["tradelogs"] = out.trade_log
        data["positions"] = dict((obid, pos.output_json())
                                 for account in portfolio.accounts.values()
                                 for obid, pos in account.positions.items())
    data["portfolio_value"] = portfolio.portfolio_value
    data["ending_cash"] = portfolio.cash
    data["pnl"] = portfolio.pnl
    return data


class Holding(object):
    def __init__(self, obid):
        self.row = {"symbol_ty": "CUSTOM", "asset_code": obid, "profit_and_loss": 12.5,
                    "avg_price": 10.1, "close_price": 10.3, "pos_amount": 1000,
                    "pos_value": 10300.0, "pos_type": "STOCK", "markup": None}

    def output_json(self):
        return [dict(self.row)]


def make_env(positions):
    ids = ["%06d.SZ" % i for i in range(positions)]
    account = SimpleNamespace(type="STOCK", cash=123456.789012, transaction_cost=12.345678,
                              market_value=654321.123456, total_value=777777.912468,
                              dividend_receivable=0.0,
                              positions={obid: Holding(obid) for obid in ids})
    portfolio = SimpleNamespace(accounts={"STOCK": account}, cash=123456.789012,
                                total_value=777777.912468, market_value=654321.123456,
                                unit_net_value=0.777777912468, units=1000000.0,
                                static_unit_net_value=0.7771234, portfolio_value=777777.91,
                                pnl=-222222.09)
    instruments = {obid: SimpleNamespace(symbol="S" + obid[:6]) for obid in ids}
    return SimpleNamespace(portfolio=portfolio, calendar_dt=dt.datetime(2021, 1, 6, 15),
                           data_proxy=SimpleNamespace(instruments=instruments.get))


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=7)) / number * 1e6


def main():
    trade = SimpleNamespace(datetime=dt.datetime(2021, 1, 6, 9, 31, 5),
                            trading_datetime=dt.datetime(2021, 1, 6, 9, 31, 5),
                            order_book_id="000001.SZ", side=SIDE.BUY,
                            position_effect=POSITION_EFFECT.OPEN, exec_id=1, tax=0.0,
                            commission=5.123456, last_quantity=100, last_price=10.123456,
                            order_id=1, transaction_cost=5.123456)
    rows = []
    for positions in (1, 50):
        env = make_env(positions)
        cpp = AnalyserMod()
        cpp._env = env
        ref = PyAnalyser(env)
        cpp._collect_daily(None)
        ref._collect_daily(None)
        assert cpp._total_portfolios == ref._total_portfolios
        assert cpp._sub_accounts == ref._sub_accounts and cpp._positions == ref._positions
        assert cpp._to_trade_record(trade) == ref._to_trade_record(trade)
        n = 2000 if positions > 1 else 20000
        rows.append(("_collect_daily, %d positions" % positions,
                     best(lambda: cpp._collect_daily(None), n),
                     best(lambda: ref._collect_daily(None), n)))
        out = StreamOutput(env, None)
        out._trading_length = 250
        out._process = 10
        assert out.get_backtest_data() == py_backtest_data(out)
        rows.append(("get_backtest_data, %d positions" % positions,
                     best(out.get_backtest_data, n), best(lambda: py_backtest_data(out), n)))
    rows.insert(0, ("_to_trade_record", best(lambda: cpp._to_trade_record(trade), 20000),
                    best(lambda: ref._to_trade_record(trade), 20000)))
    print("| operation | C++ us | Python us | ratio |")
    print("|---|---|---|---|")
    for name, c, p in rows:
        print("| %s | %.2f | %.2f | %.2f |" % (name, c, p, c / p))


if __name__ == "__main__":
    main()
