
import pandas as pd
import pytest

from corvane.mod.stock.data import live_quotes as lq
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.utils.exception import APIException

T = pd.Timestamp
MARCH5 = ("20240305093000", "20240305150000")


def inst(order_book_id="600000.SH", kind=INSTRUMENT_TYPE.CS, **quote):
    return Instrument(dict(order_book_id=order_book_id, enum_type=kind, **quote))


STOCK = inst(market_hq="17", symbol_hq="600000")
BARE_STOCK = inst("000001.SZ")
FUTURE = inst("IF2403.CFE", INSTRUMENT_TYPE.FUTURES, market_hq="CFFX", symbol_hq="IF2403")
UGFF = inst("IF2403.CFE", INSTRUMENT_TYPE.FUTURES, market_hq="UGFF", symbol_hq="IF2403")
OPTION = inst("10006789.SH", INSTRUMENT_TYPE.OPTION, market_hq="18", symbol_hq="10006789")


def bar(when, close=10.1, volume=1000.0, **more):
    row = {"trade_date": T(when), "open": 10.0, "high": 10.2, "low": 9.9, "close": close,
           "volume": volume, "turnover": close * volume}
    row.update(more)
    return row


def fetch(request, window=MARCH5, minute=True):
    request.set_start(window[0])
    request.set_end(window[1])
    return request.handle_minute() if minute else request.handle_daily()


# --- minute codes ------------------------------------------------------------------------------

@pytest.mark.parametrize("value, binary, expected", [
    ("2024-05-17 10:05", 0, 130386565),
    ("2024-05-17 10:05:59", 0, 130386565),
    ("2023-01-03 15:00", 0, 129047488),
    ("1900-01-01 00:00", 0, 67584),
    ("20240305093000", 0, 130230878),
    ("2023-01-03 15:00", 1, 129047488),  # a text is encoded whatever binary says
    (130386565, 1, T("2024-05-17 10:05")),
    (67584, True, T("1900-01-01 00:00")),
    (3405171005, 0, T("2024-05-17 10:05")),
    (3301031500, None, T("2023-01-03 15:00")),
    (105171005, False, T("1991-05-17 10:05")),
])
def test_convert_dt(value, binary, expected):
    assert lq._convert_dt(value, binary) == expected


def test_convert_dt_round_trip_over_a_day():
    for when in pd.date_range("2024-12-31 00:00", "2025-01-01 23:59", freq="7min"):
        assert lq._convert_dt(lq._convert_dt(str(when)), binary=1) == when


@pytest.mark.parametrize("value, binary, error", [
    ("1899-12-31 23:59", 0, ValueError),
    (5171005, 0, ValueError),  # fewer than nine digits: no year
    (3413050930, 0, ValueError),  # month 13
    (3402300930, 0, ValueError),  # 30 February
    (3403052460, 0, ValueError),
    ((124 << 20) + (2 << 16) + (30 << 11), 1, ValueError),
    (-5, 1, ValueError),
    (1.5, 1, TypeError),
    ("not a time", 0, ValueError),
])
def test_convert_dt_errors(value, binary, error):
    with pytest.raises(error):
        lq._convert_dt(value, binary)


@pytest.mark.parametrize("instrument, with_market, expected", [
    (inst(market_hq=33, symbol_hq="000001"), True, "33(000001)"),
    (inst(market_hq=33, symbol_hq=1), False, 1),  # symbol_hq as it is
    (inst("000001.SZ", market_hq=33), True, "000001"),
    (inst("000001.SZ", symbol_hq="000001"), True, "000001"),
    (inst("000001.SZ"), False, "000001"),
    (inst("IF88"), True, "IF88"),
])
def test_trans_zelmo_code(instrument, with_market, expected):
    assert lq.trans_zelmo_code(instrument, with_market) == expected


# --- base request ------------------------------------------------------------------------------

def test_base_request_fields():
    request = lq.BaseDataRequest(STOCK)
    assert (request.type, request.symbol, request.start_date, request.end_dates) == \
        ("default", "600000.SH", None, None)
    assert request.zm_api is lq.zm_api and request.data_fix_fn is None
    assert lq.BaseDataRequest(STOCK).extra_params is request.extra_params == {}
    request.set_start("a")
    request.set_end("b")
    request.set_start("c")
    assert (request.start_date, request.end_dates) == ("c", "b")
    assert lq.BaseDataRequest.__doc__ == "按合约处理"


@pytest.mark.parametrize("name", ["handle_daily", "handle_minute"])
def test_base_request_fetches_are_not_implemented(name):
    with pytest.raises(NotImplementedError) as info:
        getattr(lq.BaseDataRequest(STOCK), name)()
    assert str(info.value) == ""


def test_request_kinds_share_the_module_tables():
    stock, option = lq.StockBaseDataRequest(STOCK), lq.OptionBaseDataRequest(OPTION)
    future = lq.FutureBaseDataRequest(FUTURE)
    assert stock.fields is lq.STOCK_FIELDS_REMOTE and stock.fields_id is lq.STOCK_FIELDS_REMOTE_ID
    assert option.fields is lq.OPTION_FIELDS_REMOTE
    assert (stock.type, future.type, option.type) == ("stock", "futures", "option")
    assert (stock.symbol, future.symbol) == ("17(600000)", "CFFX(IF2403)")
    assert (option.symbol, option.symbol_hq) == ("10006789.SH", "18(10006789)")
    assert all(isinstance(r, lq.BaseDataRequest) for r in (stock, future, option))
    assert lq.FutureBaseDataRequest(UGFF).extra_params is future.extra_params


# --- LiveQuotes --------------------------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.records = []

    def info(self, message, extra=None):
        self.records.append(("info", message, extra))

    def warn(self, message, extra=None):
        self.records.append(("warn", message, extra))


class FakeRequest(lq.BaseDataRequest):
    """Answers from a script: each item is returned, or raised when it is an exception."""

    def __init__(self, *script):
        super().__init__(STOCK)
        self.type, self.symbol, self.script, self.calls = "stock", "17(600000)", list(script), []

    def _next(self, kind):
        self.calls.append((kind, self.start_date, self.end_dates))
        item = self.script.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item

    def handle_daily(self):
        return self._next("daily")

    def handle_minute(self):
        return self._next("minute")


ONE_ROW = pd.DataFrame([{"trade_date": T("2024-03-05 09:31"), "close": 1.0}])


@pytest.mark.parametrize("end, date_type, end_text", [
    ("2024-03-05 00:00:00", "minute", "20240305235900"),
    ("2024-03-05 00:00:30", "minute", "20240305235930"),
    ("2024-03-05 15:00:00", "minute", "20240305150000"),
    ("2024-03-05 15:00:00", "daily", "20240305000000"),
    ("2024-03-05 15:00:45", "daily", "20240305000045"),
])
def test_window_and_start_record(end, date_type, end_text):
    logger, request = Recorder(), FakeRequest(ONE_ROW)
    result = lq.LiveQuotes(logger, request).get_live_quotes(T("2024-03-05 09:30"), T(end), date_type)
    assert result is ONE_ROW
    assert request.calls == [(date_type, "20240305093000", end_text)]
    assert logger.records == [("info", "get_data_real_start", {
        "freType": date_type, "tradeType": "stock", "getDataWay": "http", "symbol": "17(600000)",
        "start": "20240305093000", "end": end_text})]


@pytest.mark.parametrize("script, retries", [
    ([ValueError("a"), KeyError("b"), ONE_ROW], ["a", "'b'"]),
    ([None], []),
    ([pd.DataFrame()], []),
])
def test_attempts(script, retries):
    logger, request = Recorder(), FakeRequest(*script)
    result = lq.LiveQuotes(logger, request).get_live_quotes(T("2024-03-05"), T("2024-03-05"), "daily")
    assert result.equals(script[-1]) if script[-1] is not None else result.empty
    assert [r[2] for r in logger.records if r[0] == "warn"] == [
        {"times": n + 1, "reason": reason, "tradeType": "stock"} for n, reason in enumerate(retries)]


def test_three_failures_raise_the_last_error():
    last = RuntimeError("third")
    logger, request = Recorder(), FakeRequest(RuntimeError("1"), RuntimeError("2"), last)
    with pytest.raises(RuntimeError) as info:
        lq.LiveQuotes(logger, request).get_live_quotes(T("2024-03-05"), T("2024-03-05"), "minute")
    assert info.value is last
    assert [r[2]["times"] for r in logger.records if r[1] == "get_live_quotes_retry"] == [1, 2, 3]


def test_unknown_date_type_fails_three_times_with_empty_reasons():
    logger, request = Recorder(), FakeRequest()
    with pytest.raises(NotImplementedError):
        lq.LiveQuotes(logger, request).get_live_quotes(T("2024-03-05"), T("2024-03-05 10:00"), "weekly")
    assert request.end_dates == "20240305100000" and request.calls == []
    assert [r[2]["reason"] for r in logger.records if r[0] == "warn"] == ["", "", ""]


def test_interrupt_is_not_retried():
    logger, request = Recorder(), FakeRequest(KeyboardInterrupt(), ONE_ROW)
    with pytest.raises(KeyboardInterrupt):
        lq.LiveQuotes(logger, request).request_data("minute")
    assert [r for r in logger.records if r[0] == "warn"] == []


def test_a_bad_window_fails_before_the_request():
    logger, request = Recorder(), FakeRequest(ONE_ROW)
    with pytest.raises(AttributeError):
        lq.LiveQuotes(logger, request).get_live_quotes("20240305", T("2024-03-05"), "minute")
    assert request.start_date is None and logger.records == []


class Cache:
    def __init__(self):
        self.stored = []

    def load(self, key):
        return "cached:" + key

    def store(self, key, data):
        self.stored.append((key, data))


@pytest.mark.parametrize("kind, loaded", [("stock", None), ("futures", "cached:k"), ("option", "cached:k")])
def test_cache_hooks(kind, loaded):
    request = FakeRequest()
    request.type = kind
    quotes = lq.LiveQuotes(Recorder(), request)
    quotes.cache_support = Cache()
    assert quotes.get_cache_data("k") == loaded
    for data in (None, pd.DataFrame(), [], ONE_ROW):
        quotes.set_cache_data("k", data)
    assert quotes.cache_support.stored == [("k", ONE_ROW)]
    assert quotes.key_format == "real_{date_type}_{symbol}"


def test_transfer_data():
    frame = pd.DataFrame({"trade_date": [T("2024-03-05 09:31"), T("2024-03-05 09:32")],
                          "close": [1.5, 2.0], "ticker": ["甲", "b"]}, index=[7, 3])
    assert lq.LiveQuotes(Recorder(), FakeRequest()).transfer_data(frame) == (
        b'[{"trade_date": "20240305093100", "close": 1.5, "ticker": "\\u7532"}, '
        b'{"trade_date": "20240305093200", "close": 2.0, "ticker": "b"}]')
    assert frame["trade_date"].iloc[0] == T("2024-03-05 09:31")


@pytest.mark.parametrize("when, future, stock", [
    ("2024-03-09 10:15", True, True),  # Saturday
    ("2024-03-10 10:15", False, False),  # Sunday
    ("2024-03-10 11:15", True, True),
    ("2024-03-11 09:15", True, False),
    ("2024-03-11 09:30", True, True),
    ("2024-03-11 11:31", False, False),
    ("2024-03-11 12:00", False, False),
    ("2024-03-11 15:30", True, True),
    ("2024-03-11 15:31", False, False),
    ("2024-03-11 21:00", True, False),
    ("2024-03-11 23:59", True, False),
    ("2024-03-11 08:59", False, False),
])
def test_trading_windows(when, future, stock):
    assert lq.is_valid_future_date(T(when)) is future
    assert lq.is_valid_stock_date(T(when)) is stock


# --- stock and option requests against the quotation service -----------------------------------

def test_stock_minute_request_and_answer(quote_service, system_log):
    quote_service.add("stock", "17(600000)", [
        bar("2024-03-04 14:59"), bar("2024-03-05 09:31"), bar("2024-03-05 09:32", close=10.3),
        bar("2024-03-05 15:01")])
    frame = fetch(lq.StockBaseDataRequest(STOCK))
    service, url, data = quote_service.requests[-1]
    assert (service, url) == ("quotation-level2.quota", "varel")
    assert list(data.items()) == [("method", "quote"), ("codelist", "17(600000)"),
                                  ("datetime", "12289(130230878-130231232)"),
                                  ("datatype", "5,1,7,8,9,11,13,19")]
    assert list(frame.columns) == lq.STOCK_FIELDS_REMOTE
    assert frame["ticker"].tolist() == ["600000", "600000"]
    assert frame["trade_date"].tolist() == [T("2024-03-05 09:31"), T("2024-03-05 09:32")]
    assert frame["close"].tolist() == [10.1, 10.3]
    [end] = system_log("get_live_quotes_end")
    assert list(end) == ["usetime", "size", "tradeType"] and end["tradeType"] == "stock"
    assert end["size"] > 100 and 0 <= end["usetime"] < 5


@pytest.mark.parametrize("make, kind, code_key, code", [
    (lambda: lq.StockBaseDataRequest(BARE_STOCK), "stock", "code", "000001"),
    (lambda: lq.StockBaseDataRequest(STOCK), "stock", "codelist", "17(600000)"),
    (lambda: lq.OptionBaseDataRequest(OPTION), "option", "codelist", "18(10006789)"),
    (lambda: lq.OptionBaseDataRequest(inst("10006789.SH", INSTRUMENT_TYPE.OPTION)), "option",
     "codelist", "10006789"),
])
def test_daily_requests(quote_service, make, kind, code_key, code):
    quote_service.add(kind, code, [bar("2024-03-04"), bar("2024-03-05", settle=10.05)])
    frame = fetch(make(), ("20240305000000", "20240305000000"), minute=False)
    data = quote_service.requests[-1][2]
    assert data[code_key] == code and data["datetime"] == "16384(20240305-20240305)"
    assert frame["trade_date"].tolist() == [T("2024-03-05")]
    assert frame["close"].tolist() == [10.1]


def test_option_request_and_parameters(quote_service, system_log):
    request = lq.OptionBaseDataRequest(OPTION)
    quote_service.add("option", "18(10006789)", [bar("2024-03-05 09:31", settle=0.2, volume_num=3.0)])
    frame = fetch(request)
    assert quote_service.requests[-1][:2] == ("serv-shoptions.quota", "varel")
    assert request.gen_params("minute") == {
        "method": "quote", "codelist": "18(10006789)", "datetime": "12289(130230878-130231232)",
        "datatype": "1,7,8,9,11,13,18,19,72"}
    assert request.gen_params("Minute") == {} and request.gen_params(None) == {}
    assert frame.iloc[0][["ticker", "trade_date", "settle", "volume_num"]].tolist() == [
        "10006789", T("2024-03-05 09:31"), 0.2, 3.0]
    assert system_log("get_live_quotes_end")[-1]["tradeType"] == "option"


def xml(*records, code="600000", root="<Root><DataResult>{}</DataResult></Root>"):
    body = '<CodeIndex Code="%s">%s</CodeIndex>' % (
        code, "".join("<Record>%s</Record>" % "".join(
            '<Item Id="%s">%s</Item>' % (i, v if v.startswith("<") else "<Value>%s</Value>" % v)
            for i, v in items) for items in records))
    return ('<?xml version="1.0" encoding="gb2312"?>' + root.format(body)).encode("gb2312")


def stock_answer(quote_service, answer, minute=True, fix=None):
    quote_service.raw = answer
    return fetch(lq.StockBaseDataRequest(STOCK, data_fix_fn=fix), minute=minute)


@pytest.mark.parametrize("answer, minute, expected", [
    (xml([("1", "3403050930"), ("11", "10.5")]), True, [{"trade_date": T("2024-03-05 09:30"), "close": 10.5}]),
    (xml([("1", "20240305"), ("5", "x"), ("7", "1")]), False, [{"trade_date": T("2024-03-05"), "open": 1.0}]),
    (xml([("1", "<Value/>"), ("11", "<Value></Value>"), ("7", "abc"), ("8", "<Other/>")]), False,
     [{"trade_date": pd.NaT, "close": None, "open": None, "high": None}]),
    (xml([("1", "<Value/>"), ("13", "1e3")]), True, [{"trade_date": None, "volume": 1000.0}]),
    (xml([("11", "1"), ("11", "2")]), True, [{"close": 2.0}]),
    (xml([("1", " 03403050931 ")]), True, [{"trade_date": T("2024-03-05 09:31")}]),
    (xml([("1", "3413050931")]), True, [{"trade_date": None}]),
])
def test_stock_answer_cells(quote_service, answer, minute, expected):
    rows = stock_answer(quote_service, answer, minute).to_dict("records")
    assert [r.pop("ticker") for r in rows] == ["600000"] * len(expected)
    assert [list(r) for r in rows] == [list(e) for e in expected]
    for row, want in zip(rows, expected):
        for key, value in want.items():
            assert row[key] is value or row[key] == value, key


@pytest.mark.parametrize("answer", [
    b'<?xml version="1.0" encoding="gb2312"?><Root><Other/></Root>',
    b'<?xml version="1.0" encoding="gb2312"?><Root><DataResult></DataResult></Root>',
    b'<Root><DataResult><Note>x</Note></DataResult></Root>',
])
def test_answers_without_rows_give_an_empty_frame(quote_service, answer):
    calls = []
    frame = stock_answer(quote_service, answer, fix=lambda row, **kw: calls.append(row))
    assert frame.shape == (0, 0) and calls == []


@pytest.mark.parametrize("answer, error", [
    (xml([("1", "3403050930"), ("99", "1")]), ValueError),  # a field that was not asked for
    (xml([("1", "3403050930")]).replace(b"<Record>", b"<Record><Item><Value>1</Value></Item>"), ValueError),
    (b"<Root><DataResult>", Exception),
    ("<Root>行情</Root>".encode("utf-8"), UnicodeDecodeError),
    (b'<!DOCTYPE r [<!ENTITY e "x">]><Root><DataResult/></Root>', Exception),
])
def test_bad_answers_fail_the_request(quote_service, answer, error):
    with pytest.raises(error):
        stock_answer(quote_service, answer)


def test_entity_expansion_is_refused(quote_service):
    bomb = (b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">'
            b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><Root><DataResult>'
            b'<CodeIndex Code="&b;"><Record/></CodeIndex></DataResult></Root>')
    with pytest.raises(Exception) as info:
        stock_answer(quote_service, bomb)
    assert type(info.value).__module__.startswith("defusedxml")


class Chain:
    """A repair callback that keeps every call and drops the row numbered `drop`."""

    def __init__(self, drop=None, keyword=True):
        self.calls, self.drop = [], drop

    def __call__(self, row, **kwargs):
        self.calls.append((row["close"], kwargs.get("last_symbol_dict", "none passed")))
        if row["close"] == self.drop:
            raise ValueError("dropped")
        return {"close": row["close"], "kept": len(self.calls)}


@pytest.mark.parametrize("kind, code, make", [
    ("stock", "17(600000)", lambda fix: lq.StockBaseDataRequest(STOCK, data_fix_fn=fix)),
    ("option", "18(10006789)", lambda fix: lq.OptionBaseDataRequest(OPTION, data_fix_fn=fix)),
])
def test_repairs_chain_over_the_kept_rows(quote_service, kind, code, make):
    quote_service.add(kind, code, [bar("2024-03-05 09:31", close=1.0), bar("2024-03-05 09:32", close=2.0),
                                   bar("2024-03-05 09:33", close=3.0)])
    chain = Chain(drop=2.0)
    frame = fetch(make(chain))
    k1 = {"close": 1.0, "kept": 1}
    assert chain.calls == [(1.0, {}), (2.0, k1), (3.0, k1)]
    assert frame.to_dict("records") == [k1, {"close": 3.0, "kept": 3}]


def test_previous_row_carries_across_code_groups(quote_service):
    two_groups = xml([("11", "1")]).replace(b"</CodeIndex>", b'</CodeIndex><CodeIndex Code="600001">'
                                            b'<Record><Item Id="11"><Value>2</Value></Item></Record></CodeIndex>')
    chain = Chain()
    frame = stock_answer(quote_service, two_groups, fix=chain)
    assert chain.calls == [(1.0, {}), (2.0, {"close": 1.0, "kept": 1})]
    assert len(frame) == 2


def test_timing_line_measures_the_service(quote_service, system_log):
    quote_service.add("stock", "17(600000)", [bar("2024-03-05 09:31")])
    quote_service.delay = 0.3
    fetch(lq.StockBaseDataRequest(STOCK))
    assert 0.3 <= system_log("get_live_quotes_end")[-1]["usetime"] < 5


def test_request_errors_reach_the_caller(quote_service):
    quote_service.fail(1)
    with pytest.raises(APIException, match="boom"):
        fetch(lq.StockBaseDataRequest(STOCK))


# --- futures request ---------------------------------------------------------------------------

FUTURE_BAR = dict(out_size=60.0, in_size=60.0, deal_cnt=30.0, open_interest=1000.0)


@pytest.mark.parametrize("instrument, code, service, minute, times", [
    (UGFF, "UGFF(IF2403)", "jvkhq-serv-ugf", True, ["2024-03-05 09:31", "2024-03-05 21:05"]),
    (UGFF, "UGFF(IF2403)", "jvkhq-serv-ugf", False, ["2024-03-05 15:00"]),
    (FUTURE, "CFFX(IF2403)", "cnfutures.quota", True, ["2024-03-05 09:31"]),
    (FUTURE, "CFFX(IF2403)", "cnfutures.quota", False, ["2024-03-05 15:00"]),
])
def test_futures_requests(quote_service, instrument, code, service, minute, times):
    quote_service.add("futures", code, [bar(t, close=3505.0, settle=3504.0, avg_price=3503.0, **FUTURE_BAR)
                                        for t in times])
    window = ("20240305000000", "20240305235900") if minute else ("20240305000000", "20240305000000")
    frame = fetch(lq.FutureBaseDataRequest(instrument), window, minute)
    got_service, url, data = quote_service.requests[-1]
    assert (got_service, url, data["codelist"]) == (service, "quote", code)
    names = lq.FUTURE_FIELDS_REMOTE if minute else lq.FUTURE_DAILY_REMOTE
    assert data["datatype"] == ",".join(lq.FUTURE_FIELDS_ID if minute else lq.FUTURE_DAILY_REMOTE_ID)
    assert list(frame.columns) == ["ticker"] + names
    assert frame["trade_date"].tolist() == [T(t) for t in times]
    assert frame["ticker"].iloc[0] == "IF2403" and frame["close"].iloc[0] == 3505.0


def futures_answer(quote_service, table, instrument=FUTURE, minute=True, fix=None):
    quote_service.raw = (b'{"error": null, "result": {"data": [{"4": "IF2403", "table": %s}]}}'
                         % table.encode())
    return fetch(lq.FutureBaseDataRequest(instrument, data_fix_fn=fix), minute=minute)


@pytest.mark.parametrize("table, expected", [
    ('[{"1": "2024-03-05 09:31", "5": "x", "11": "3505", "13": null, "19": "", "65": "n/a"}]',
     [{"ticker": "IF2403", "trade_date": T("2024-03-05 09:31"), "close": 3505.0, "volume": None,
       "turnover": None, "open_interest": None}]),
    ('[{"11": 1, "1": "bad time"}]', [{"ticker": "IF2403", "close": 1.0, "trade_date": None}]),
    ("[]", []),
])
def test_futures_answer_cells(quote_service, table, expected):
    frame = futures_answer(quote_service, table)
    assert frame.to_dict("records") == expected


def test_futures_repair_gets_the_row_alone(quote_service):
    chain = Chain(drop=1.0)
    frame = futures_answer(quote_service, '[{"11": 1}, {"11": 2}, {"11": 3}]', fix=chain)
    assert chain.calls == [(1.0, "none passed"), (2.0, "none passed"), (3.0, "none passed")]
    assert frame["kept"].tolist() == [2, 3]


@pytest.mark.parametrize("answer, error", [
    ('{"error": null, "result": {"data": [{"4": "IF2403", "table": [{"99": 1}]}]}}', ValueError),
    ('{"error": null, "result": {"data": []}}', IndexError),
    ('{"error": null}', KeyError),
    ("not json", ValueError),
    ('{"error": "x", "result": {}}', APIException),
    ('{"error": false, "result": {}}', APIException),
    ('{"error": "", "result": {}}', APIException),
    ('{"result": {}}', KeyError),
])
def test_futures_service_failures_are_errors(quote_service, answer, error):
    quote_service.raw = answer.encode()
    with pytest.raises(error):
        fetch(lq.FutureBaseDataRequest(FUTURE))


def test_futures_refused_request_is_an_error(quote_service):
    quote_service.fail(1)
    with pytest.raises(APIException, match="boom"):
        fetch(lq.FutureBaseDataRequest(UGFF))


def test_futures_without_market_code(quote_service):
    bare = inst("IF2403.CFE", INSTRUMENT_TYPE.FUTURES)
    with pytest.raises(AttributeError):
        fetch(lq.FutureBaseDataRequest(bare))
    frame = fetch(lq.FutureBaseDataRequest(bare), minute=False)
    assert frame.empty and quote_service.requests == []
