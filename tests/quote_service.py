"""A loopback stand-in for the in-house quotation services and the daily factor table, served
through the SDK web service stand-in (sdk_server.py): it answers the SDK requests
`keldra_request` and `hdf_cache_store`. Tests reach it through the `quote_service` fixture:

    quotes.add("stock", "17(600000)", [{"trade_date": ts, "open": 10.0, ...}, ...])
    quotes.add("futures", "UGFF(IF2403)", bars)      # the UGFF market: packed minute times
    quotes.factors = pd.DataFrame({"symbol": [...], "factor": [...]})
    quotes.fail(2)            # the next two quotation requests answer HTTP 500 "boom"
    quotes.empty = True       # answers without rows
    quotes.delay = 0.5        # answers after half a second

Stocks and options answer GB2312 XML (minute times as decimal minute codes, daily times as
eight-digit dates); futures answer JSON (times as text, or packed minute codes for minute bars
of the UGFF market; a bar with `blank_time=True` is sent with an empty time). Only the bars inside the requested window are sent, and a request that
does not carry the service's parameters is refused with HTTP 400.
"""

import base64
import json
import re
import threading

import pandas as pd

from sdk_server import Reply

# Field id -> column, as the services number their fields.
FIELD_NAMES = {
    "1": "trade_date", "5": "ticker", "7": "open", "8": "high", "9": "low", "11": "close",
    "13": "volume", "14": "out_size", "15": "in_size", "19": "turnover", "54": "avg_price",
    "65": "open_interest", "72": "settle",
}
# Id 18 is the deal count of futures minutes and the contract count of options.
ID_18 = {"futures": "deal_cnt", "option": "volume_num"}

DATATYPES = {
    ("stock", "m"): "5,1,7,8,9,11,13,19",
    ("stock", "d"): "5,1,7,8,9,11,13,19",
    ("option", "m"): "1,7,8,9,11,13,18,19,72",
    ("option", "d"): "1,7,8,9,11,13,18,19,72",
    ("futures", "m"): "1,7,8,9,11,13,19,14,15,18,65",
    ("futures", "d"): "1,7,8,9,11,13,19,65,72,54",
}
SERVICES = {
    ("quotation-level2.quota", "varel"): "stock",
    ("serv-shoptions.quota", "varel"): "option",
    ("cnfutures.quota", "quote"): "futures",
    ("jvkhq-serv-ugf", "quote"): "futures",
}
FACTOR_SQL = re.compile(
    r"select symbol, factor from last_stock_factor where trade_date = '(\d{4}-\d\d-\d\d)';")
WINDOW = re.compile(r"(12289|16384)\((\d+)-(\d+)\)")


def packed_minute(ts):
    return ((ts.year - 1900) << 20) + (ts.month << 16) + (ts.day << 11) + (ts.hour << 6) + ts.minute


def unpack_minute(code):
    return pd.Timestamp(year=(code >> 20) + 1900, month=(code >> 16) & 15, day=(code >> 11) & 31,
                        hour=(code >> 6) & 31, minute=code & 63)


def decimal_minute(ts):
    return "%d%02d%02d%02d%02d" % (ts.year - 1990, ts.month, ts.day, ts.hour, ts.minute)


class QuoteService:
    def __init__(self, sdk_server):
        self._lock = threading.Lock()
        self.bars = {}  # (kind, code) -> bars: dicts of column -> value, trade_date a Timestamp
        self.factors = pd.DataFrame({"symbol": pd.Series([], dtype=str),
                                     "factor": pd.Series([], dtype=float)})
        self.empty = False  # answers without rows
        self.delay = 0.0  # seconds before each answer
        self.error = None  # futures: the answer's "error" member
        self.raw = None  # bytes answered instead of the quotation (a broken answer)
        self.requests = []  # (service, url, data) of every quotation request
        self.factor_queries = []  # the dates of every factor-table query
        self._failures = 0
        self._factor_failures = 0
        sdk_server.answer("keldra_request", self._keldra)
        sdk_server.answer("hdf_cache_store", self._factor_table)

    def add(self, kind, code, bars):
        self.bars[(kind, code)] = list(bars)

    def fail(self, times=1):
        """The next `times` quotation requests answer HTTP 500 "boom"."""
        self._failures = times

    def fail_factors(self, times=1):
        self._factor_failures = times

    # --- answers --------------------------------------------------------------------------
    def _keldra(self, call):
        kw = call.kwargs
        service, url, data = kw.get("service"), kw.get("url"), kw.get("data")
        with self._lock:
            self.requests.append((service, url, data))
            if self._failures:
                self._failures -= 1
                return Reply.error(500, "boom")
        kind = SERVICES.get((service, url))
        if kind is None:
            return Reply.error(404, "no service %s/%s" % (service, url))
        problem, code, freq, window = self._check(kind, data)
        if problem:
            return Reply.error(400, problem)
        if kind == "futures" and (service == "jvkhq-serv-ugf") != code.startswith("UGFF("):
            return Reply.error(404, "%s is not served by %s" % (code, service))
        if self.raw is not None:
            return Reply.value(self.raw, self.delay)
        bars = [] if self.empty else [b for b in self.bars.get((kind, code), [])
                                      if self._inside(b["trade_date"], freq, window)]
        if kind == "futures":
            body = self._json(code, bars, freq, service == "jvkhq-serv-ugf", data["datatype"])
        else:
            body = self._xml(kind, code, bars, freq, data["datatype"])
        return Reply.value(body, self.delay)

    @staticmethod
    def _check(kind, data):
        if not isinstance(data, dict) or data.get("method") != "quote":
            return "method must be quote", None, None, None
        keys = list(data)
        code_key = "codelist" if kind == "option" else ("codelist" if "(" in str(
            data.get("codelist", data.get("code"))) else "code")
        if keys != ["method", code_key, "datetime", "datatype"]:
            return "unexpected parameters %r" % keys, None, None, None
        match = WINDOW.fullmatch(str(data["datetime"]))
        if not match:
            return "bad datetime %r" % data["datetime"], None, None, None
        freq = "m" if match.group(1) == "12289" else "d"
        if data["datatype"] != DATATYPES[(kind, freq)]:
            return "bad datatype %r" % data["datatype"], None, None, None
        if freq == "m":
            window = (unpack_minute(int(match.group(2))), unpack_minute(int(match.group(3))))
        else:
            window = (pd.Timestamp(match.group(2)), pd.Timestamp(match.group(3)))
        return None, data[code_key], freq, window

    @staticmethod
    def _inside(when, freq, window):
        if freq == "m":
            return window[0] <= when.floor("min") <= window[1]
        return window[0] <= when.normalize() <= window[1]

    @staticmethod
    def _bare(code):
        return code[code.index("(") + 1:-1] if "(" in code else code

    def _xml(self, kind, code, bars, freq, datatype):
        ids = datatype.split(",")
        records = []
        for bar in bars:
            items = []
            for id_ in ids:
                name = ID_18[kind] if id_ == "18" else FIELD_NAMES[id_]
                if id_ == "5":
                    value = self._bare(code)
                elif id_ == "1" and bar.get("blank_time"):
                    value = ""
                elif id_ == "1":
                    when = bar["trade_date"]
                    value = decimal_minute(when) if freq == "m" else when.strftime("%Y%m%d")
                elif name in bar:
                    value = "" if bar[name] is None else repr(bar[name])
                else:
                    continue
                items.append('<Item Id="%s"><Value>%s</Value></Item>' % (id_, value))
            records.append("<Record>%s</Record>" % "".join(items))
        body = ('<CodeIndex Code="%s">%s</CodeIndex>' % (self._bare(code), "".join(records))
                if records else "")
        text = ('<?xml version="1.0" encoding="gb2312"?>\n<Root><DataResult>%s</DataResult>'
                "<Info>行情</Info></Root>" % body)
        return text.encode("gb2312")

    def _json(self, code, bars, freq, packed, datatype):
        ids = datatype.split(",")
        table = []
        for bar in bars:
            row = {}
            for id_ in ids:
                name = ID_18["futures"] if id_ == "18" else FIELD_NAMES[id_]
                if id_ == "1" and bar.get("blank_time"):
                    row["1"] = ""
                elif id_ == "1":
                    when = bar["trade_date"]
                    row["1"] = (packed_minute(when) if packed and freq == "m"
                                else when.strftime("%Y-%m-%d %H:%M:%S"))
                elif name in bar:
                    row[id_] = bar[name]
            table.append(row)
        answer = {"error": self.error, "result": {"data": [{"4": self._bare(code), "table": table}]}}
        return json.dumps(answer).encode("utf-8")

    def _factor_table(self, call):
        sql = base64.b64decode(call.kwargs.get("sql", "")).decode("utf-8")
        match = FACTOR_SQL.fullmatch(sql)
        if not match:
            return Reply.error(400, "unknown query")
        with self._lock:
            self.factor_queries.append(match.group(1))
            if self._factor_failures:
                self._factor_failures -= 1
                return Reply.error(500, "boom")
        frame = self.factors.iloc[0:0] if self.empty else self.factors
        return Reply.pickled(frame.reset_index(drop=True), self.delay)
