"""The loopback quotation service answers like the real one, and refuses what it would refuse."""
import json

import pandas as pd
import pytest

from corvane.utils.exception import APIException
from quote_service import decimal_minute, packed_minute, unpack_minute

T = pd.Timestamp
GOOD = {"method": "quote", "codelist": "17(600000)", "datetime": "12289(130230878-130231232)",
        "datatype": "5,1,7,8,9,11,13,19"}


def ask(zm_api, service="quotation-level2.quota", url="varel", **changes):
    data = dict(GOOD, **changes)
    return zm_api.keldra_request(service=service, url=url, data=data)


@pytest.mark.parametrize("when, packed, decimal", [
    ("2024-03-05 09:30", 130230878, "3403050930"),
    ("2155-12-31 23:59", 268238331, "16512312359"),
])
def test_minute_codes(when, packed, decimal):
    assert packed_minute(T(when)) == packed and unpack_minute(packed) == T(when)
    assert decimal_minute(T(when)) == decimal


def test_answers_the_bars_of_the_window_in_gb2312(quote_service, sdk_zm_api):
    quote_service.add("stock", "17(600000)", [{"trade_date": T(t), "close": 1.0}
                                              for t in ("2024-03-05 09:29", "2024-03-05 09:30", "2024-03-05 15:00")])
    text = ask(sdk_zm_api).decode("gb2312")
    assert text.count("<Record>") == 2 and "<Value>3403050930</Value>" in text and "行情" in text


@pytest.mark.parametrize("service, url, changes", [
    ("quotation-level2.quota", "varel", {"datatype": "1,7"}),
    ("quotation-level2.quota", "varel", {"datetime": "12289(1-2"}),
    ("quotation-level2.quota", "quote", {}),
    ("serv-shoptions.quota", "varel", {}),  # options ask for other fields
    ("jvkhq-serv-ugf", "quote", {"datatype": "1,7,8,9,11,13,19,14,15,18,65"}),  # not a UGFF code
])
def test_refuses_requests_it_does_not_serve(quote_service, sdk_zm_api, service, url, changes):
    with pytest.raises(APIException):
        ask(sdk_zm_api, service, url, **changes)


def test_futures_answer_and_switches(quote_service, sdk_zm_api):
    quote_service.add("futures", "UGFF(IF2403)", [{"trade_date": T("2024-03-05 09:31"), "close": 2.0}])
    futures = dict(codelist="UGFF(IF2403)", datatype="1,7,8,9,11,13,19,14,15,18,65")
    answer = json.loads(ask(sdk_zm_api, "jvkhq-serv-ugf", "quote", **futures))
    assert answer == {"error": None, "result": {"data": [{"4": "IF2403", "table": [
        {"1": packed_minute(T("2024-03-05 09:31")), "11": 2.0}]}]}}
    quote_service.empty, quote_service.error = True, "x"
    assert json.loads(ask(sdk_zm_api, "jvkhq-serv-ugf", "quote", **futures))["result"]["data"][0]["table"] == []
    quote_service.fail(1)
    with pytest.raises(APIException, match="boom"):
        ask(sdk_zm_api, "jvkhq-serv-ugf", "quote", **futures)
