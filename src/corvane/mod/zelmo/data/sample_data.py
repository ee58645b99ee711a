"""A synthetic sample data set for the local stores, deterministic for a seed.

The trading calendar is the Shanghai exchange's (XSHG of `exchange_calendars`); every price,
volume and event is made up, but follows the rules the system applies: prices on the tick
size, close within the day's limit-up / limit-down prices, volumes in whole lots.

    python -m corvane.mod.zelmo.data.sample_data --help
"""
import argparse
import json
import math
import os
import shutil
import sys

import bcolz
import numpy as np
import pandas as pd

NS_MIN = 60 * 10**9
DE_LISTED = "2200-01-01"
STOCK_SESSIONS = (("09:31", "11:30"), ("13:01", "15:00"))
INDEX_FUTURES_SESSIONS = STOCK_SESSIONS
# Night minutes lie on the evening before the trading day they belong to.
REBAR_SESSIONS = (("21:01", "23:00", -1), ("09:01", "10:15"), ("10:31", "11:30"),
                  ("13:31", "15:00"))
TICK_SESSIONS = (("09:30:00", "11:30:00"), ("13:00:00", "15:00:00"))
TICK_EVERY = 3  # seconds


def trading_days(start, end):
    import exchange_calendars as xc

    cal = xc.get_calendar("XSHG", start=pd.Timestamp(start), end=pd.Timestamp(end))
    return pd.DatetimeIndex(cal.sessions_in_range(start, end)).tz_localize(None)


def _round(x, tick):
    return np.round(np.round(np.asarray(x, dtype=float) / tick) * tick, 6)


def _half_up(x, tick):
    # Exchange rounding of limit prices: halves go up.
    return np.round(np.floor(np.asarray(x, dtype=float) / tick + 0.5 + 1e-7) * tick, 6)


def _limit(prev, rate, tick):
    up = _half_up(prev * (1 + rate), tick)
    down = np.maximum(_half_up(prev * (1 - rate), tick), tick)
    return up, down


def _minutes(day, sessions, prev_day=None):
    out = []
    for s in sessions:
        base = day if len(s) == 2 else prev_day
        if base is None:
            continue
        a = pd.Timestamp("%s %s" % (base.date(), s[0]))
        b = pd.Timestamp("%s %s" % (base.date(), s[1]))
        out.append(np.arange(a.value, b.value + 1, NS_MIN, dtype=np.int64))
    return np.concatenate(out) if out else np.empty(0, np.int64)


class _Writer(object):
    """Writes containers under the data path (datasets of the column store and the stores'
    own directories), replacing what was there."""

    def __init__(self, data_path):
        self.data_path = data_path

    def write(self, dataset, symbol, data):
        d = os.path.join(self.data_path, dataset)
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, symbol)
        if os.path.exists(p):
            shutil.rmtree(p)
        if isinstance(data, np.ndarray) and data.dtype.names:
            bcolz.ctable(data, rootdir=p).flush()
        else:
            bcolz.carray(np.ascontiguousarray(data, dtype=np.float64), rootdir=p).flush()


def _fields(dataset):
    from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

    return list(ZmBcolz.name_config[dataset]["fields"])


def _table(dataset, cols, n):
    names = _fields(dataset)
    out = np.zeros((n, len(names)))
    for i, f in enumerate(names):
        if f in cols:
            out[:, i] = cols[f]
    return out


class SampleBuilder(object):
    def __init__(self, info_path, data_path, seed, start, end, n_stocks, minute_days,
                 minute_stocks, tick_days, tick_stocks):
        self.info = info_path
        self.data = data_path
        self.rng = np.random.default_rng(seed)
        self.days = trading_days(start, end)
        if len(self.days) < 30:
            raise ValueError("the sample needs at least 30 trading days")
        self.n_stocks = n_stocks
        self.minute_days = self.days[-min(minute_days, len(self.days)):]
        self.minute_stocks = minute_stocks
        self.tick_days = self.days[-min(tick_days, len(self.days)):]
        self.tick_stocks = tick_stocks
        self.w = _Writer(data_path)
        self.instruments = []
        self.summary = {"stocks": [], "st": None, "suspended": None, "index": "000300.SH",
                        "fund": "510050.SH", "repo": "131810.SZ", "futures": {},
                        "options": [], "minute": [], "tick": [], "dividends": {}}

    # --- instruments --------------------------------------------------------------------
    def _instrument(self, **kw):
        base = {"symbol": kw["order_book_id"], "round_lot": 100, "listed_date":
                str(self.days[0].date()), "de_listed_date": DE_LISTED, "account_type": "STOCK",
                "margin": 1.0, "contract_multiplier": 1, "min_price_change": 0.01,
                "special_type": "Normal", "board_type": "MainBoard"}
        base.update(kw)
        self.instruments.append(base)
        return base

    def stock_ids(self):
        ids = ["000001.SZ", "600000.SH", "600001.SH", "000002.SZ", "300750.SZ"]
        i = 3
        while len(ids) < self.n_stocks:
            ids.append("%06d.SZ" % i if i % 2 else "%06d.SH" % (600000 + i))
            i += 1
        return ids[:max(self.n_stocks, 5)]

    # --- daily series -------------------------------------------------------------------
    def _walk(self, n, start, vol, tick, rate, paused=None, events=None):
        """Raw daily prices: open, high, low, close, prev_close, limits, factor."""
        rng = self.rng
        paused = np.zeros(n, bool) if paused is None else paused
        events = events or {}
        o, h, l, c, pc, up, down, factor = (np.zeros(n) for _ in range(8))
        prev, fac = _round(start, tick)[()], 1.0
        for i in range(n):
            if i in events:
                adj = events[i](prev)
                fac *= prev / adj
                prev = float(_round(adj, tick))
            pc[i] = prev
            up[i], down[i] = _limit(prev, rate, tick)
            if paused[i]:
                o[i] = h[i] = l[i] = c[i] = prev
            else:
                close = min(max(prev * math.exp(rng.normal(0, vol)), down[i]), up[i])
                op = min(max(prev * math.exp(rng.normal(0, vol / 3)), down[i]), up[i])
                hi = min(max(op, close) * (1 + abs(rng.normal(0, vol / 2))), up[i])
                lo = max(min(op, close) * (1 - abs(rng.normal(0, vol / 2))), down[i])
                o[i], h[i], l[i], c[i] = _round([op, hi, lo, close], tick)
                h[i] = max(h[i], o[i], c[i])
                l[i] = min(l[i], o[i], c[i])
            factor[i] = fac
            prev = c[i]
        return dict(open=o, high=h, low=l, close=c, prev_close=pc, high_limit=up,
                    low_limit=down, factor=factor)

    def _volumes(self, n, paused, lot=100, scale=1e5):
        v = np.floor(self.rng.lognormal(math.log(scale), 0.5, n) / lot) * lot
        v[paused] = 0
        return v

    def _stock_daily(self, sym, ST=False, limit=0.1, suspend=None, events=None, dataset="daily",
                     tick=0.01, start=None):
        n = len(self.days)
        paused = np.zeros(n, bool)
        if suspend is not None:
            paused[suspend] = True
        start = start if start is not None else self.rng.uniform(5, 60)
        p = self._walk(n, start, 0.02, tick, 0.05 if ST else limit, paused, events)
        vol = self._volumes(n, paused)
        avg = _round((p["open"] + p["high"] + p["low"] + p["close"]) / 4, tick)
        p.update(trade_date=self.days.values.astype(np.int64), volume=vol, is_paused=paused * 1.0,
                 avg_price=avg, turnover=np.round(vol * avg, 2),
                 quote_rate=np.round((p["close"] / p["prev_close"] - 1) * 100, 4),
                 amp_rate=np.round((p["high"] - p["low"]) / p["prev_close"] * 100, 4),
                 turnover_rate=np.round(vol / 1e8 * 100, 6), is_st=float(ST))
        self.w.write(dataset, sym, _table(dataset, p, n))
        return p

    def _dividend_events(self, sym):
        """A cash dividend each July and, for some stocks, bonus shares or a split."""
        rows, events = [], {}
        for year in sorted(set(self.days.year)):
            july = self.days[(self.days.year == year) & (self.days.month == 7)]
            if len(july) < 5:
                continue
            i = int(np.flatnonzero(self.days == july[3])[0])
            amount = float(_round(self.rng.uniform(0.1, 0.6), 0.01))
            ratio = 0.0
            split = 0.0
            if sym == "000001.SZ" and year % 2 == 0:
                ratio = 0.3
            if sym == "600000.SH" and year % 2 == 1:
                split = 0.5
            book = self.days[i - 1].value
            payable = self.days[min(i + 2, len(self.days) - 1)].value
            rows.append([self.days[i].value, book, payable, amount, ratio, split, 0, 0, 0, 0, 1])

            def adj(prev, amount=amount, ratio=ratio, split=split):
                v = (prev - amount) / (1 + ratio)
                return v * split if split else v

            events[i] = adj
        return rows, events

    def build_stocks(self):
        ids = self.stock_ids()
        n = len(self.days)
        st, susp = "600001.SH", "000002.SZ"
        susp_days = list(range(n // 2, n // 2 + 5))
        self.summary.update(stocks=ids, st=st, suspended=susp,
                            suspended_days=[str(self.days[i].date()) for i in susp_days])
        from corvane.mod.stock.data.dividend_store import DATASET

        for k, sym in enumerate(ids):
            rows, events = self._dividend_events(sym) if k < 4 else ([], {})
            limit = 0.2 if sym.startswith("300") else 0.1
            self._stock_daily(sym, ST=(sym == st), limit=limit,
                              suspend=susp_days if sym == susp else None, events=events)
            if rows:
                self.w.write(DATASET, sym, np.array(rows, dtype=float))
                self.summary["dividends"][sym] = [str(pd.Timestamp(int(r[0])).date())
                                                  for r in rows]
            exch = "XSHG" if sym.endswith(".SH") else "XSHE"
            self._instrument(order_book_id=sym, name="样本%s" % sym[:6], type="CS",
                             exchange=exch, special_type="ST" if sym == st else "Normal",
                             board_type="GEM" if sym.startswith("300") else "MainBoard",
                             abbrev_symbol="YB%s" % sym[:6])
        # One stock listed late, one de-listed early: instruments of a date differ.
        self.instruments[-1]["listed_date"] = str(self.days[n // 3].date())
        self.instruments[-2]["de_listed_date"] = str(self.days[-10].date())
        self.summary.update(listed_late=ids[-1], de_listed_early=ids[-2])

    def build_index_fund_repo(self):
        n = len(self.days)
        self._stock_daily("000300.SH", limit=0.1, start=3800.0)
        self._instrument(order_book_id="000300.SH", name="沪深300", type="INDX",
                         exchange="XSHG", round_lot=1)
        p = self._stock_daily("510050.SH", limit=0.1, dataset="daily_fund", tick=0.001,
                              start=3.0)
        self._instrument(order_book_id="510050.SH", name="50ETF", type="ETF", exchange="XSHG",
                         min_price_change=0.001)
        nav = np.round(p["close"] * (1 + self.rng.normal(0, 0.001, n)), 4)
        self.w.write("fund_net_value", "510050.SH", _table(
            "fund_net_value", dict(date=self.days.values.astype(np.int64), unit_net_value=nav,
                                   acc_net_value=nav + 1.0, pre_net_value=np.r_[nav[0], nav[:-1]],
                                   size=1e9), n))
        rate = np.round(self.rng.uniform(1.0, 4.0, n), 3)
        self.w.write("daily_repo", "131810.SZ", _table(
            "daily_repo", dict(trade_date=self.days.values.astype(np.int64), open=rate,
                               high=rate + 0.2, low=np.maximum(rate - 0.2, 0.005), close=rate,
                               volume=self._volumes(n, np.zeros(n, bool), lot=10),
                               factor=1.0, prev_close=np.r_[rate[0], rate[:-1]]), n))
        self._instrument(order_book_id="131810.SZ", name="R-001", type="Repo", exchange="XSHE",
                         round_lot=10, min_price_change=0.005)

    # --- futures ------------------------------------------------------------------------
    def _expiry(self, year, month, weekday, nth):
        first = pd.Timestamp(year=year, month=month, day=1)
        d = first + pd.Timedelta(days=(weekday - first.weekday()) % 7 + 7 * (nth - 1))
        later = self.days[self.days >= d]
        return later[0] if len(later) else d

    def build_futures(self):
        specs = [("IF", "沪深300股指期货", "CFFEX", 300, 0.2, 0.12, 0.1, 3800.0,
                  INDEX_FUTURES_SESSIONS, 4, 3),
                 ("RB", "螺纹钢", "SHFE", 10, 1.0, 0.1, 0.07, 3600.0, REBAR_SESSIONS, 15, 4)]
        n = len(self.days)
        for code, name, exch, mult, tick, margin, limit, start, sessions, expiry_day, _ in specs:
            months = pd.period_range(self.days[0], self.days[-1] + pd.Timedelta(days=62), freq="M")
            if code == "IF":
                expiries = {m: self._expiry(m.year, m.month, 4, 3) for m in months}
            else:
                expiries = {m: self._expiry(m.year, m.month, 0, 3) for m in months}
            underlying = self._walk(n, start, 0.015, tick, limit)["close"]
            contracts = []
            for m in months:
                exp = expiries[m]
                sym = "%s%02d%02d" % (code, m.year % 100, m.month)
                listed = max(0, int(np.searchsorted(self.days, exp)) - 60)
                last = int(np.searchsorted(self.days, exp, "right")) - 1
                if last < 0 or listed > n - 1 or last < listed:
                    continue
                contracts.append((sym, listed, min(last, n - 1), exp))
            # The dominant contract: the nearest one more than a week from expiry.
            dominant = np.empty(n, dtype=object)
            for i in range(n):
                live = [c for c in contracts
                        if c[1] <= i <= c[2] and (c[3] - self.days[i]).days > 7]
                dominant[i] = live[0][0] if live else None
            self.summary["futures"][code] = {"contracts": [c[0] for c in contracts],
                                             "dominant_last": dominant[-1]}
            for sym, a, b, exp in contracts:
                k = b - a + 1
                basis = 1 + self.rng.normal(0, 0.002, k)
                settle = _round(underlying[a:b + 1] * basis, tick)
                prev_settle = np.r_[settle[0], settle[:-1]]
                up, down = _limit(prev_settle, limit, tick)
                settle = np.minimum(np.maximum(settle, down), up)
                close = np.minimum(np.maximum(_round(settle * (1 + self.rng.normal(0, 0.002, k)),
                                                     tick), down), up)
                op = np.minimum(np.maximum(_round(prev_settle * (1 + self.rng.normal(0, 0.004, k)),
                                                  tick), down), up)
                hi = np.maximum.reduce([op, close, settle]) + tick * self.rng.integers(0, 5, k)
                lo = np.minimum.reduce([op, close, settle]) - tick * self.rng.integers(0, 5, k)
                hi, lo = np.minimum(hi, up), np.maximum(lo, down)
                main = np.array([dominant[a + j] == sym for j in range(k)], float)
                vol = np.floor(self.rng.lognormal(8, 0.5, k)) * (1 + 4 * main)
                oi = np.floor(self.rng.lognormal(9, 0.3, k)) * (1 + 2 * main)
                cols = dict(trade_date=self.days[a:b + 1].values.astype(np.int64), open=op,
                            high=hi, low=lo, close=close, high_limit=up, low_limit=down,
                            volume=vol, turnover=np.round(vol * settle * mult, 2),
                            open_interest=oi, avg_price=settle, settle=settle,
                            prev_settle=prev_settle, prev_close=np.r_[close[0], close[:-1]],
                            main_contract=main, buy_margin=margin, sell_margin=margin,
                            change=close - prev_settle,
                            quote_rate=np.round((close / prev_settle - 1) * 100, 4))
                self.w.write("daily_futures", sym, _table("daily_futures", cols, k))
                self._instrument(order_book_id=sym, symbol=sym, name="%s%s" % (name, sym[-4:]),
                                 type="FUTURE", exchange=exch, account_type="FUTURE",
                                 round_lot=1, margin=margin, contract_multiplier=mult,
                                 min_price_change=tick, futures_variety_code=code,
                                 futures_variety_name=name, underlying_symbol=code,
                                 transaction_fee=0.000023 if code == "IF" else 0.0001,
                                 listed_date=str(self.days[a].date()),
                                 de_listed_date=str(exp.date()),
                                 maturity_date=str(exp.date()))
                self._futures_minutes(sym, a, settle, tick, sessions)

    def _futures_minutes(self, sym, a, settle, tick, sessions):
        rows = []
        for day in self.minute_days:
            i = int(np.searchsorted(self.days, day))
            j = i - a
            if j < 0 or j >= len(settle):
                continue
            prev_day = self.days[i - 1] if i > 0 else None
            t = _minutes(day, sessions, prev_day)
            path = _round(settle[j] * np.exp(np.cumsum(self.rng.normal(0, 0.0005, len(t)))),
                          tick)
            vol = np.floor(self.rng.lognormal(3, 0.5, len(t)))
            rows.append(_table("minute_futures", dict(
                trade_date=t, open=path, high=path + tick, low=path - tick, close=path,
                volume=vol, turnover=vol * path, open_interest=1e4), len(t)))
        if rows:
            self.w.write("minute_futures", sym, np.vstack(rows))

    # --- options ------------------------------------------------------------------------
    def build_options(self):
        n = len(self.days)
        etf = self.w.data_path, "daily_fund", "510050.SH"
        from corvane.mod.stock.data.stock_bar_data_store import dataset_fields

        closes = bcolz.open(os.path.join(*etf), "r")[:][:, dataset_fields("daily_fund").index(
            "close")]
        months = pd.period_range(self.days[-min(40, len(self.days))], self.days[-1] + pd.Timedelta(days=31), freq="M")
        serial = 10002000
        for m in months:
            exp = self._expiry(m.year, m.month, 2, 4)
            last = int(np.searchsorted(self.days, exp, "right")) - 1
            a = max(0, last - 40)
            spot = closes[a]
            for strike in _round(spot * np.array([0.95, 1.0, 1.05]), 0.05):
                for kind in ("C", "P"):
                    serial += 1
                    sym = "%d.SH" % serial
                    days_left = np.maximum((exp - self.days[a:last + 1]).days.values, 1) / 365.0
                    s = closes[a:last + 1]
                    price = _option_price(s, float(strike), days_left, 0.22, kind)
                    settle = np.maximum(_round(price, 0.0001), 0.0001)
                    prev = np.r_[settle[0], settle[:-1]]
                    k = len(settle)
                    cols = dict(date=self.days[a:last + 1].values.astype(np.int64),
                                prev_settle=prev, open=settle, high=settle + 0.0005,
                                low=np.maximum(settle - 0.0005, 0.0001), close=settle,
                                settle=settle, prev_close=prev,
                                volume=np.floor(self.rng.lognormal(6, 0.5, k)),
                                delta=0.5, implied_volatility=0.22)
                    self.w.write("daily_option", sym, _table("daily_option", cols, k))
                    self._instrument(order_book_id=sym, symbol="50ETF%s%s月%.2f" % (
                        "购" if kind == "C" else "沽", m.month, strike), type="Option",
                        exchange="XSHG", account_type="OPTION", round_lot=1, margin=0.12,
                        contract_multiplier=10000, min_price_change=0.0001,
                        underlying_order_book_id="510050.SH", strike_price=float(strike),
                        option_type=kind, listed_date=str(self.days[a].date()),
                        de_listed_date=str(exp.date()), expiry_date=str(exp.date()),
                        maturity_date=str(exp.date()))
                    self.summary["options"].append(sym)

    # --- intraday -----------------------------------------------------------------------
    def build_intraday(self):
        from corvane.mod.stock.data.stock_bar_data_store import dataset_fields

        ids = self.summary["stocks"][:self.minute_stocks] + ["510050.SH"]
        names = dataset_fields("daily")
        for sym in ids:
            ds = "daily_fund" if sym == "510050.SH" else "daily"
            tick = 0.001 if sym == "510050.SH" else 0.01
            daily = bcolz.open(os.path.join(self.data, ds, sym), "r")[:]
            fields = dataset_fields(ds)
            rows = []
            for day in self.minute_days:
                i = int(np.searchsorted(self.days, day))
                o, c = daily[i, fields.index("open")], daily[i, fields.index("close")]
                up, down = daily[i, fields.index("high_limit")], daily[i, fields.index("low_limit")]
                t = _minutes(day, STOCK_SESSIONS)
                path = _bridge(self.rng, o, c, len(t), tick, down, up)
                vol = np.floor(self.rng.lognormal(6, 0.6, len(t)) / 100) * 100
                if daily[i, fields.index("is_paused")]:
                    vol[:] = 0
                    path[:] = c
                rows.append(_table("minute", dict(
                    trade_date=t, open=np.r_[o, path[:-1]], high=np.maximum(np.r_[o, path[:-1]],
                                                                           path),
                    low=np.minimum(np.r_[o, path[:-1]], path), close=path, volume=vol,
                    turnover=np.round(vol * path, 2),
                    factor=daily[i, fields.index("factor")],
                    is_paused=daily[i, fields.index("is_paused")]), len(t)))
            self.w.write("minute", sym, np.vstack(rows))
        self.summary["minute"] = ids
        tick_ids = self.summary["stocks"][:self.tick_stocks]
        for sym in tick_ids:
            daily = bcolz.open(os.path.join(self.data, "daily", sym), "r")[:]
            rows = []
            for day in self.tick_days:
                rows.append(self._ticks(daily[int(np.searchsorted(self.days, day))], names, day))
            self.w.write("tick", sym, np.vstack(rows))
        self.summary["tick"] = tick_ids
        del names

    def _ticks(self, bar, names, day):
        tick = 0.01
        f = {k: bar[i] for i, k in enumerate(names)}
        times = []
        for a, b in TICK_SESSIONS:
            lo = pd.Timestamp("%s %s" % (day.date(), a)).value
            hi = pd.Timestamp("%s %s" % (day.date(), b)).value
            times.append(np.arange(lo, hi + 1, TICK_EVERY * 10**9, dtype=np.int64))
        t = np.concatenate(times)
        k = len(t)
        price = _bridge(self.rng, f["open"], f["close"], k, tick, f["low_limit"], f["high_limit"])
        vol = np.cumsum(np.floor(self.rng.lognormal(5, 0.5, k) / 100) * 100)
        cols = dict(trade_date=t, prev_close=f["prev_close"], open=f["open"],
                    high=np.maximum.accumulate(price), low=np.minimum.accumulate(price),
                    current=price, volume=vol, amount=np.round(np.cumsum(np.diff(
                        np.r_[0, vol]) * price), 2), cjcs=np.arange(1, k + 1))
        for lvl in range(1, 11):
            cols["b%d_p" % lvl] = np.maximum(_round(price - tick * lvl, tick), f["low_limit"])
            cols["a%d_p" % lvl] = np.minimum(_round(price + tick * lvl, tick), f["high_limit"])
            cols["b%d_v" % lvl] = np.floor(self.rng.lognormal(7, 0.5, k) / 100) * 100
            cols["a%d_v" % lvl] = np.floor(self.rng.lognormal(7, 0.5, k) / 100) * 100
        return _table("tick", cols, k)

    # --- reference tables ---------------------------------------------------------------
    def build_extra(self):
        ids = self.summary["stocks"]
        month_ends = self.days.to_series().groupby(self.days.to_period("M")).max().values
        dates = month_ends.astype(np.int64).astype(float)
        members = ",".join(ids[:max(3, len(ids) // 2)])
        weights = ",".join("%s:%.4f" % (s, 1.0 / len(ids[:max(3, len(ids) // 2)]))
                           for s in ids[:max(3, len(ids) // 2)])

        def text(dataset, **cols):
            from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

            dt = ZmBcolz("%s" % dataset).dtype
            arr = np.zeros(len(dates), dtype=dt)
            arr["date"] = dates
            for k, v in cols.items():
                arr[k] = v
            return arr

        self.w.write("index_stocks", "000300.SH", text("index_stocks", stock_symbols=members))
        self.w.write("index_weight", "000300.SH", text("index_weight", symbol_weight=weights))
        self.w.write("concept_stocks", "GN001", text("concept_stocks", stock_symbols=members))
        self.w.write("industry_stocks", "I64", text("industry_stocks", stock_symbols=members))
        n = len(self.days)
        for k, sym in enumerate(ids[:5]):
            self.w.write("symbol_industry", sym, text(
                "symbol_industry", industryid1="I%02d" % (k % 3), industryid2="I%02d1" % (k % 3),
                s_industryid1="S%02d" % k, gi_industryid1="G%02d" % k))
            base = np.floor(self.rng.lognormal(18, 0.3, n))
            self.w.write("mtss", sym, _table("mtss", dict(
                date=self.days.values.astype(np.int64), fin_value=base,
                fin_buy_value=np.floor(base * 0.05), fin_refund_value=np.floor(base * 0.04),
                sec_value=np.floor(base * 0.01), fin_sec_value=base * 1.01), n))
            self.w.write("money_flow", sym, _table("money_flow", dict(
                date=self.days.values.astype(np.int64),
                act_buy_xl=np.floor(self.rng.lognormal(14, 0.5, n)),
                act_sell_xl=np.floor(self.rng.lognormal(14, 0.5, n)),
                net_flow_rate=np.round(self.rng.normal(0, 2, n), 3)), n))

    def build(self):
        from corvane.mod.zelmo.data.instrument_store import dump_records

        stock_root = os.path.join(self.info, "stock")
        os.makedirs(stock_root, exist_ok=True)
        os.makedirs(self.data, exist_ok=True)
        cal = os.path.join(stock_root, "trading_dates.bcolz")
        if os.path.exists(cal):
            shutil.rmtree(cal)
        bcolz.carray(self.days.values.astype(np.int64), rootdir=cal).flush()
        self.build_stocks()
        self.build_index_fund_repo()
        self.build_futures()
        self.build_options()
        self.build_intraday()
        self.build_extra()
        dump_records(os.path.join(stock_root, "instruments.pk"), self.instruments)
        self.summary.update(info_path=self.info, data_path=self.data,
                            first_day=str(self.days[0].date()),
                            last_day=str(self.days[-1].date()),
                            minute_days=[str(d.date()) for d in self.minute_days],
                            tick_days=[str(d.date()) for d in self.tick_days])
        with open(os.path.join(stock_root, "sample.json"), "w") as f:
            json.dump(self.summary, f, indent=1, ensure_ascii=False)
        return self.summary


def _bridge(rng, start, end, k, tick, low, high):
    """A random path of k prices from `start` to `end` inside [low, high]."""
    steps = np.cumsum(rng.normal(0, max(start, tick) * 0.0008, k))
    line = np.linspace(start, end, k)
    path = line + steps - np.linspace(0, steps[-1], k)
    return np.minimum(np.maximum(_round(path, tick), low), high)


def _option_price(s, k, t, vol, kind):
    from math import erf

    cdf = np.vectorize(lambda x: 0.5 * (1 + erf(x / math.sqrt(2))))
    d1 = (np.log(s / k) + 0.5 * vol * vol * t) / (vol * np.sqrt(t))
    d2 = d1 - vol * np.sqrt(t)
    if kind == "C":
        return s * cdf(d1) - k * cdf(d2)
    return k * cdf(-d2) - s * cdf(-d1)


def build_sample_data(data_path=None, seed=20240101, start="2019-01-02", end="2020-12-31",
                      n_stocks=20, minute_days=5, minute_stocks=5, tick_days=2, tick_stocks=3):
    """Builds the sample data set and returns its summary (also written to `sample.json` of
    the store root).

    `data_path` is the platform's data directory (the `data.path` setting, by default
    `~/.zmquant`): the stores go to its `zmquant/stock` (calendar, instruments) and to its
    `zmdata` (column store). None: the configured one. Replaces an earlier sample there."""
    if data_path is None:
        from corvane.mod.zelmo import setting

        info, data = setting.INFO_PATH, setting.DATA_PATH
    else:
        info, data = os.path.join(data_path, "zmquant"), os.path.join(data_path, "zmdata")
    return SampleBuilder(info, data, seed, start, end, n_stocks, minute_days, minute_stocks,
                         tick_days, tick_stocks).build()


def main(argv=None):
    p = argparse.ArgumentParser(prog="python -m corvane.mod.zelmo.data.sample_data",
                                description="Builds a synthetic sample data set (real XSHG "
                                "trading calendar, made-up prices) for the local stores.")
    p.add_argument("--data-path", help="the data directory (default: the configured "
                   "data.path, ~/.zmquant)")
    p.add_argument("--seed", type=int, default=20240101)
    p.add_argument("--start", default="2019-01-02")
    p.add_argument("--end", default="2020-12-31")
    p.add_argument("--stocks", type=int, default=20)
    p.add_argument("--minute-days", type=int, default=5)
    p.add_argument("--minute-stocks", type=int, default=5)
    p.add_argument("--tick-days", type=int, default=2)
    p.add_argument("--tick-stocks", type=int, default=3)
    a = p.parse_args(argv)
    s = build_sample_data(a.data_path, a.seed, a.start, a.end, a.stocks, a.minute_days,
                          a.minute_stocks, a.tick_days, a.tick_stocks)
    print("sample data %s .. %s: %d stocks, futures %s, %d options -> %s, %s" % (
        s["first_day"], s["last_day"], len(s["stocks"]), ", ".join(s["futures"]),
        len(s["options"]), s["info_path"], s["data_path"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
