"""The live supplement's per-row work against the same work written in Python: reading a day of
option minutes from the service's XML answer (`parse_result`), and repairing a day of stock
minutes chained row to row (`_data_fix`). Answers are checked equal first; best of 9 rounds."""
import os
import sys
import tempfile
import timeit

os.environ.setdefault("HOME", tempfile.mkdtemp(prefix="corvane-bench-"))

import pandas as pd  # noqa: E402
from defusedxml.ElementTree import fromstring  # noqa: E402

from corvane.mod.stock.data import live_quote_proxy as proxy  # noqa: E402
from corvane.mod.stock.data import live_quotes as lq  # noqa: E402
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument  # noqa: E402

OPTION = Instrument(dict(order_book_id="10006789.SH", enum_type=INSTRUMENT_TYPE.OPTION,
                         market_hq="18", symbol_hq="10006789"))
MINUTES = list(pd.date_range("2024-03-05 09:31", periods=120, freq="min")) + \
    list(pd.date_range("2024-03-05 13:01", periods=120, freq="min"))


def answer():
    records = []
    for i, t in enumerate(MINUTES):
        code = "%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute)
        values = [("1", code)] + [(k, "%.4f" % (0.1 + i / 1000)) for k in
                                  ("7", "8", "9", "11", "13", "18", "19", "72")]
        records.append("<Record>%s</Record>" % "".join(
            '<Item Id="%s"><Value>%s</Value></Item>' % kv for kv in values))
    return ('<?xml version="1.0" encoding="gb2312"?><Root><DataResult><CodeIndex Code="10006789">'
            "%s</CodeIndex></DataResult></Root>" % "".join(records)).encode("gb2312")


def py_convert_dt(date_obj, binary=0):
    """The decimal and packed decodings as text parsed by pandas."""
    if binary:
        b = bin(date_obj)[2:].zfill(28)
        return pd.Timestamp("{}-{}-{} {}:{}".format(int(b[0:8], 2) + 1900, int(b[8:12], 2),
                                                     int(b[12:17], 2), int(b[17:22], 2), int(b[22:28], 2)))
    text = str(date_obj)
    return pd.Timestamp("{}{} {}".format(int(text[:-8]) + 1990, text[-8:-4], text[-4:]))


def py_parse(request, data):
    root = fromstring(data.decode("gb2312"), forbid_dtd=True)
    rows, prev = [], {}
    result = root.find("DataResult")
    if result is None or len(result) == 0:
        return pd.DataFrame(rows)
    for group in result.findall("CodeIndex"):
        code = group.get("Code")
        for record in group.findall("Record"):
            row = {"ticker": code}
            for item in record.findall("Item"):
                id_ = item.get("Id")
                if id_ == "5":
                    continue
                try:
                    text = item.find("Value").text
                    if id_ == "1":
                        value = pd.Timestamp(text) if len(text) == 8 else py_convert_dt(int(text))
                    else:
                        value = float(text)
                except Exception:
                    value = None
                row[request.fields[request.fields_id.index(id_)]] = value
            try:
                if request.data_fix_fn:
                    row = request.data_fix_fn(row, last_symbol_dict=prev)
                rows.append(row)
                prev = row
            except Exception:
                pass
    return pd.DataFrame(rows)


def py_data_fix(symbol_dict, last_data, last_symbol_dict, rm_mins=[]):
    if symbol_dict["trade_date"].strftime("%H%M") in rm_mins:
        raise Exception("useless value.")
    daily, ref, prev, row = not rm_mins, last_data, last_symbol_dict, symbol_dict
    if not ref.get("high_limit"):
        ratio = float("nan")
    elif ref["order_book_id"].endswith(".BJ"):
        ratio = 0.3
    elif row["ticker"].startswith(("30", "688", "689")):
        ratio = 0.2
    elif ref.get("is_st"):
        ratio = 0.05
    else:
        ratio = 0.1
    out = {"high_limit": round(float(ref.get("close", 0) * (1 + ratio)), 2),
           "low_limit": round(float(ref.get("close", 0) * (1 - ratio)), 2),
           "factor": ref.get("factor")}
    out["prev_close"] = (ref.get("pre_field_fn", lambda x: x)(ref.get("close")) if daily
                         else prev.get("close", ref.get("close")))
    out["is_paused"] = 0.0 if row.get("volume") or prev.get("volume") else float(ref.get("is_paused"))
    out["is_st"] = ref.get("is_st")
    out["avg_price"] = (row.get("turnover", 0) / row.get("volume", 1) if row.get("volume", 1)
                        else prev.get("avg_price", ref.get("avg_price", 1)))
    out["quote_rate"] = (row.get("close", 0) / ref.get("close", 1) - 1) * 100
    pv = prev.get("volume", ref.get("volume", 1))
    out["turnover_rate"] = (row.get("volume", 0) * prev.get("turnover_rate", ref.get("turnover_rate", 0)) / pv
                            if row.get("volume", 1) and pv
                            else prev.get("turnover_rate", ref.get("turnover_rate", 1)))
    out["amp_rate"] = (row.get("high", 0) - row.get("low", 0)) / prev.get("close", ref.get("close", 1)) * 100
    row.update(out)
    return row


REF = {"order_book_id": "600000.SH", "close": 12.34, "high_limit": 13.57, "is_st": 0.0,
       "factor": 1.1, "is_paused": 0.0, "volume": 100.0, "turnover_rate": 3.0, "avg_price": 12.3}


def live_rows():
    return [{"ticker": "600000", "trade_date": t, "open": 12.0, "high": 12.6, "low": 12.1,
             "close": 12.3 + i / 1000, "volume": 100.0 + i, "turnover": 1230.0 + i}
            for i, t in enumerate(MINUTES)]


def chain(fix, rows):
    prev, out = {}, []
    for row in rows:
        prev = fix(row, REF, prev, ["0930"])
        out.append(prev)
    return out


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=9)) / number * 1e6


def main():
    data = answer()
    request = lq.OptionBaseDataRequest(OPTION)
    cxx = request.parse_result(data)
    ref = py_parse(request, data)
    assert cxx.equals(ref), "parse answers differ"
    rows_a, rows_b = live_rows(), live_rows()
    assert chain(proxy._data_fix, rows_a) == chain(py_data_fix, rows_b), "repairs differ"

    print("python", sys.version.split()[0], "cores", os.cpu_count(), "load", os.getloadavg()[0])
    print("| work (240 minutes) | C++ us | Python us | speed-up |")
    print("|---|---|---|---|")
    for name, a, b, n in [
        ("parse_result", lambda: request.parse_result(data), lambda: py_parse(request, data), 20),
        ("_data_fix chain", lambda: chain(proxy._data_fix, live_rows()),
         lambda: chain(py_data_fix, live_rows()), 50),
    ]:
        ta, tb = best(a, n), best(b, n)
        print("| %s | %.0f | %.0f | %.2fx |" % (name, ta, tb, tb / ta))


if __name__ == "__main__":
    main()
