import random
import urllib.parse
import xml.etree.ElementTree

import defusedxml
import pytest
import requests

from futures_site import BROKER_PATH, SITE_PATH, Answer

from corvane.mod.tradeapi.sdk.futures_client import GatewayClient

SITE = {"ip": "127.0.0.1", "port": 9000}


def _serve(lookup, names):
    lookup.brokers(*[(name, "id%d" % i, "w%d" % i) for i, name in enumerate(names)])
    for i in range(len(names)):
        lookup.sites("id%d" % i, [SITE])


@pytest.mark.parametrize(
    "given, listed, chosen",
    [
        (
            "中信期货",
            ["中信期货", "中信期货公司", "中信"],
            "中信期货",
        ),  # only identical names score 1
        ("AB", ["ABXYCD", "ABCD"], "ABCD"),  # 2*2/6 beats 2*2/8
        ("期货", ["乙期货", "甲期货"], "甲期货"),  # equal scores: the greater name wins
        ("Z", ["Z" + "a" * 18], "Z" + "a" * 18),  # 2*1/20 = 0.1 still qualifies
        ("ab futures", ["AB Futures", "XY Bank"], "AB Futures"),
    ],
)
def test_select_site_auto_takes_the_closest_listed_broker(lookup_server, given, listed, chosen):
    _serve(lookup_server, listed)
    record, address = GatewayClient.select_site_auto(given)
    assert record["qsname"] == chosen
    assert record is GatewayClient.get_qs_info()[chosen]
    assert lookup_server.hits(SITE_PATH)[-1].endswith("qsidList=" + record["qsid"])
    assert list(address.items()) == [("ip", "127.0.0.1"), ("port", 9000)]


@pytest.mark.parametrize(
    "given, listed",
    [("", ["ABC"]), ("XYZ", ["ABC"]), ("Z", ["Z" + "a" * 19]), ("AB", [])],
)
def test_select_site_auto_without_a_qualifying_name(lookup_server, given, listed):
    _serve(lookup_server, listed)
    with pytest.raises(ValueError) as caught:
        GatewayClient.select_site_auto(given)
    assert str(caught.value) == "未匹配到支持的券商: " + given
    assert lookup_server.hits(SITE_PATH) == []


def test_the_broker_list_is_fetched_once_and_the_sites_every_time(lookup_server):
    _serve(lookup_server, ["AB Futures"])
    GatewayClient.select_site_auto("AB")
    GatewayClient.select_site_auto("AB")
    assert len(lookup_server.hits(BROKER_PATH)) == 1
    assert len(lookup_server.hits(SITE_PATH)) == 2


def test_an_empty_broker_list_is_fetched_again(lookup_server):
    for _ in range(2):
        with pytest.raises(ValueError, match="未匹配到支持的券商"):
            GatewayClient.select_site_auto("AB")
    assert len(lookup_server.hits(BROKER_PATH)) == 2
    assert GatewayClient._qs_info == {}


def test_broker_records_keep_every_attribute_and_the_later_duplicate(lookup_server):
    lookup_server.brokers(
        {"qsname": "AB", "qsid": "1", "wtid": "2", "area": "north"},
        {"qsid": "9", "wtid": "9"},  # no name: it can never be matched
        {"wtid": "8", "qsname": "CD", "qsid": "3"},
        {"qsname": "AB", "qsid": "4", "wtid": "5"},
    )
    brokers = GatewayClient.get_qs_info()
    assert brokers is GatewayClient._qs_info
    assert [(name, list(record.items())) for name, record in brokers.items()] == [
        ("AB", [("qsname", "AB"), ("qsid", "4"), ("wtid", "5")]),
        ("CD", [("wtid", "8"), ("qsname", "CD"), ("qsid", "3")]),
    ]


def test_sites_of_every_group_of_the_first_element_only(lookup_server):
    s1, s2, s3 = ({"ip": "10.0.0.%d" % i, "port": 9000 + i} for i in range(3))
    lookup_server.sites("77", [s1, s2], [s3], extra=[{"late": [{"ip": "x", "port": 1}]}])
    assert GatewayClient.get_qs_site("77") == [s1, s2, s3]


@pytest.mark.parametrize(
    "site, address",
    [
        ({"ip": "127.0.0.1", "port": 9000}, {"ip": "127.0.0.1", "port": 9000}),
        ({"port": "9001", "ip": "gw.example"}, {"ip": "gw.example", "port": 9001}),
        ({"ip": "127.0.0.1", "port": 9002.7}, {"ip": "127.0.0.1", "port": 9002}),
    ],
)
def test_site_address_has_the_ip_as_received_and_an_integer_port(lookup_server, site, address):
    lookup_server.brokers(("AB", "1", "2"))
    lookup_server.sites("1", [site])
    _, got = GatewayClient.select_site_auto("AB")
    assert list(got.items()) == list(address.items())
    assert type(got["port"]) is int


def test_the_site_is_drawn_from_the_process_random_generator(lookup_server):
    sites = [{"ip": "127.0.0.1", "port": 9000 + i} for i in range(3)]
    lookup_server.brokers(("AB", "1", "2"))
    lookup_server.sites("1", sites[:2], sites[2:])
    random.seed(7)
    drawn = [GatewayClient.select_site_auto("AB")[1]["port"] for _ in range(12)]
    random.seed(7)
    assert drawn == [random.choice(sites)["port"] for _ in range(12)]
    assert set(drawn) == {9000, 9001, 9002}


@pytest.mark.parametrize(
    "body, error, message",
    [
        ({"code": 1, "data": [{"g": [SITE]}]}, ValueError, "该券商无可用站点!"),
        ({"code": 0, "data": []}, ValueError, "该券商无可用站点!"),
        ({"code": 0, "data": None}, ValueError, "该券商无可用站点!"),
        ({"code": 1}, ValueError, "该券商无可用站点!"),  # "data" is not read then
        ({"code": 0}, KeyError, "data"),
        ({"data": [{"g": [SITE]}]}, KeyError, "code"),
        ({"code": 0, "data": [{"g": [], "h": []}]}, IndexError, None),
        ({"code": 0, "data": [{"g": [{"ip": "x", "port": "abc"}]}]}, ValueError, "invalid literal"),
        ({"code": 0, "data": [{"g": [{"port": 1}]}]}, KeyError, "ip"),
    ],
)
def test_site_lookup_failures(lookup_server, body, error, message):
    lookup_server.brokers(("AB", "1", "2"))
    lookup_server.answer_sites("1", Answer(200, body))
    with pytest.raises(error) as caught:
        GatewayClient.select_site_auto("AB")
    if message:
        assert message in str(caught.value)


@pytest.mark.parametrize("qsid", ["1001&qsidList=2", "a/b?c=d#e", "中 1", "1001"])
def test_the_broker_id_cannot_change_the_configuration_request(lookup_server, qsid):
    lookup_server.answer_sites(qsid, Answer(200, {"code": 0, "data": [{"g": [SITE]}]}))
    assert GatewayClient.get_qs_site(qsid) == [SITE]
    assert lookup_server.paths == [SITE_PATH + "?qsidList=" + urllib.parse.quote(qsid, safe="")]


def test_an_error_status_is_raised_and_nothing_is_kept(lookup_server):
    lookup_server.broker_answer = Answer(
        500, b"<brokers><b qsname='AB' qsid='1' wtid='2'/></brokers>"
    )
    with pytest.raises(requests.HTTPError):
        GatewayClient.get_qs_info()
    assert GatewayClient._qs_info == {}
    lookup_server.brokers(("AB", "1", "2"))
    lookup_server.answer_sites("1", Answer(503, {"code": 0, "data": [{"g": [SITE]}]}))
    with pytest.raises(requests.HTTPError):
        GatewayClient.select_site_auto("AB")


def test_a_stalled_lookup_ends_with_a_time_out(lookup_server, monkeypatch):
    monkeypatch.setattr(GatewayClient, "_lookup_timeout", 0.3)
    lookup_server.broker_answer = Answer(200, b"<brokers/>", delay=3)
    with pytest.raises(requests.Timeout):
        GatewayClient.get_qs_info()


_BOMB = b"""<?xml version="1.0"?>
<!DOCTYPE brokers [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>
<brokers><broker qsname="&b;" qsid="1" wtid="2"/></brokers>"""
_EXTERNAL = b"""<?xml version="1.0"?>
<!DOCTYPE brokers [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<brokers><broker qsname="&x;" qsid="1" wtid="2"/></brokers>"""
_DOCTYPE_ONLY = b"""<?xml version="1.0"?><!DOCTYPE brokers>
<brokers><broker qsname="AB" qsid="1" wtid="2"/></brokers>"""


@pytest.mark.parametrize(
    "body, error",
    [
        (_BOMB, defusedxml.DTDForbidden),
        (_EXTERNAL, defusedxml.DTDForbidden),
        (_DOCTYPE_ONLY, defusedxml.DTDForbidden),
        (b"<brokers><broker qsname='AB'></brokers>", xml.etree.ElementTree.ParseError),
        ("<brokers><broker qsname='中'/></brokers>".encode("gbk"), UnicodeDecodeError),
    ],
)
def test_a_broker_list_that_is_refused_keeps_the_map_empty(lookup_server, body, error):
    lookup_server.broker_answer = Answer(200, body)
    with pytest.raises(error):
        GatewayClient.get_qs_info()
    assert GatewayClient._qs_info == {}


def test_a_peer_whose_certificate_is_not_trusted_is_refused(lookup_server, monkeypatch):
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    lookup_server.brokers(("AB", "1", "2"))
    with pytest.raises(requests.exceptions.SSLError):
        GatewayClient.get_qs_info()
    assert lookup_server.hits(BROKER_PATH) == []


def test_lookups_act_on_the_class_they_are_called_through(lookup_server):
    class Branch(GatewayClient):
        _qs_info = {}

    _serve(lookup_server, ["AB Futures"])
    client = Branch.__new__(Branch)
    record, _ = client.select_site_auto("AB")
    assert Branch._qs_info == {"AB Futures": record}
    assert GatewayClient._qs_info == {}
