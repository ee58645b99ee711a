import base64
import logging
import uuid

import pytest
from Crypto.Cipher import DES

from futures_site import SITE_PATH, auth_answer, auth_code_key, left_running, receive_threads
from gateway_server import Part, call_within
from sdk_server import Reply

import corvane
from corvane.mod.tradeapi.ctp import datacollect
from corvane.mod.tradeapi.sdk import futures_client as fc
from corvane.mod.tradeapi.sdk.protogen import meta_schema
from corvane.mod.zelmo.setting import confile
from corvane.utils.exception import APIException


class OfflineClient(fc.GatewayClient):
    """The futures client without a session: only what its constructor sets."""

    def _make_session(self, **kwargs):
        return None


def _des_base64(plain, key=b"&^%31Lxw"):
    pad = 8 - len(plain) % 8
    return base64.b64encode(DES.new(key, DES.MODE_ECB).encrypt(plain + bytes([pad]) * pad)).decode()


# --- construction -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "password, length",
    [("", 12), ("abc123", 12), ("1234567", 12), ("12345678", 24), ("密码", 12), ("交易密码", 24)],
)
def test_the_trading_password_is_kept_only_under_des(password, length):
    client = OfflineClient("AB", "8800001", password)
    assert client.password == _des_base64(password.encode("utf-8"))
    assert len(client.password) == length
    assert all(v != password for k, v in vars(client).items() if k != "_channel_key")


def test_the_known_cipher_text_of_a_password():
    assert OfflineClient("AB", "1", "abc123").password == "8UKe2ufXkxk="


def test_the_password_key_comes_from_the_configuration(monkeypatch):
    monkeypatch.setattr(confile, "conf", {"tradeapi": {"futures_password_key": "k3y-8chr"}})
    client = OfflineClient("AB", "1", "abc123")
    assert client.password == _des_base64(b"abc123", b"k3y-8chr")


def test_a_password_that_is_not_text_fails_before_the_base_runs():
    made = []

    class Watched(fc.GatewayClient):
        def _make_session(self, **kwargs):
            made.append(self)

    with pytest.raises(AttributeError):
        Watched("AB", "1", 123456)
    assert made == []


@pytest.mark.parametrize(
    "node, mac",
    [
        (0x0123456789AB, "01:23:45:67:89:ab"),
        (0x00000A0B0C0D, "00:00:0a:0b:0c:0d"),
        (0xFFFFFFFFFFFF, "ff:ff:ff:ff:ff:ff"),
    ],
)
def test_terminal_information(monkeypatch, node, mac):
    monkeypatch.setattr(datacollect, "get_system_info", lambda: b"hello")
    monkeypatch.setattr(uuid, "getnode", lambda: node)
    monkeypatch.setattr(fc.platform, "platform", lambda: "TestOS-1.0")
    client = OfflineClient("AB", "8800001", "abc123")
    assert list(client.system_info.items()) == [
        ("collect_info", "aGVsbG8="),
        ("client_info", "mac=%s|osv=TestOS-1.0|clientver=%s" % (mac, corvane.__version__)),
    ]


def test_a_fresh_client_has_empty_routing_keys_and_its_own_terminal_information():
    a, b = OfflineClient("AB", "1", "x"), OfflineClient("CD", "2", "y")
    assert (a._investor_key, a._channel_key, a._service_type) == (0, "", 0)
    assert a.system_info == b.system_info and a.system_info is not b.system_info
    assert (a.broker_id, a.account_id, a.session) == ("AB", "1", None)


@pytest.mark.parametrize(
    "error_code, error_text, success, msg",
    [
        (0, b"", True, ""),
        (0, "提示".encode(), True, "提示"),
        (3, "资金不足".encode(), False, "资金不足"),
    ],
)
def test_make_return(error_code, error_text, success, msg):
    meta = meta_schema.ResponseMeta(error_code=error_code, error_text=error_text)
    result = {"order": [1, 2]}
    out = OfflineClient("AB", "1", "x").make_return(meta, result)
    assert list(out.items()) == [("success", success), ("msg", msg), ("result", result)]
    assert out["result"] is result


@pytest.mark.parametrize(
    "meta, error",
    [
        (meta_schema.ResponseMeta(error_code=1, error_text=b"\xff\xfe"), UnicodeDecodeError),
        (None, AttributeError),
    ],
)
def test_make_return_of_a_bad_meta(meta, error):
    with pytest.raises(error):
        OfflineClient("AB", "1", "x").make_return(meta=meta, result=None)


# --- login against the loopback peers ----------------------------------------------------


def test_login_speaks_to_every_peer_as_expected(futures_site, caplog):
    caplog.set_level(logging.INFO, logger="corvane.user_log")
    client = futures_site.client("AB", "8800001", "abc123")
    gateway = futures_site.gateway

    assert [c.kwargs for c in futures_site.sdk.calls_of("trade_api")] == [{"atype": "futures"}]
    assert {p.begin for p in gateway.packets} == {b"\x0f"}
    assert gateway.client_auth.auth_code == futures_site.CODE
    assert (gateway.login.client_id, gateway.login.password) == ("10001", "plovatrek")
    (login,) = gateway.requests
    assert (login.meta.service_name, login.meta.method_name, login.meta.context_id) == (
        "rpc.account",
        "login",
        "6",
    )
    expected = {
        "client_id": "10001",
        "qsid": "1001",
        "wtid": "77",
        "login": {
            "investor_id": "8800001",
            "trade_password": "8UKe2ufXkxk=",
            "collect_info": "aGVsbG8=",
            "client_info": "mac=01:23:45:67:89:ab|osv=TestOS-1.0|clientver=%s"
            % corvane.__version__,
            "is_auto_confirm": True,
        },
    }
    assert login.value == expected
    assert list(login.value) == list(expected) and list(login.value["login"]) == list(
        expected["login"]
    )

    assert client.qsinfo == {"qsname": "AB Futures", "qsid": "1001", "wtid": "77"}
    assert list(client.site.items()) == [("ip", "127.0.0.1"), ("port", gateway.port)]
    assert (client._investor_key, client._channel_key, client._service_type) == (
        123456,
        "1234",
        2**23,
    )
    assert [r.getMessage() for r in caplog.records if r.name == "corvane.user_log"] == [
        "登录券商[AB Futures]账号[8800001]成功"
    ]


def test_no_secret_reaches_a_log(futures_site, caplog):
    caplog.set_level(logging.DEBUG)
    client = futures_site.client(password="s3cret-pw")
    key = auth_code_key(futures_site.USER, futures_site.EXP, futures_site.version)
    text = "\n".join("%s %s" % (r.getMessage(), getattr(r, "extra", "")) for r in caplog.records)
    for secret in ("s3cret-pw", client.password, "plovatrek", futures_site.CODE, key):
        assert secret not in text


@pytest.mark.parametrize(
    "investor_key, channel_key, exponent",
    [
        (123456, "1234", 23),
        (105000, "1050", 5),  # a leading zero counts for nothing
        (4321, "43", 3),  # a two-character key: its second digit alone
        (130000, "1300", 30),  # the largest that fits the 32-bit field
        (-1, "-1", 1),
        (-100, "-1", 1),
        (-101, "-2", 2),
        (-123456, "-1235", 12),
    ],
)
def test_routing_keys_from_the_investor_key(futures_site, investor_key, channel_key, exponent):
    futures_site.gateway.script("login", Part({"login": {"investor_key": investor_key}}))
    client = futures_site.client()
    assert (client._investor_key, client._channel_key, client._service_type) == (
        investor_key,
        channel_key,
        2**exponent,
    )


@pytest.mark.parametrize(
    "prepare, error, message",
    [
        (
            lambda s: s.gateway.script(
                "login", Part({}, error_code=7, error_text="资金账号不存在".encode())
            ),
            ValueError,
            "登录失败: 资金账号不存在",
        ),
        (
            lambda s: s.gateway.script("login", Part({"login": {"investor_key": 999}})),
            ValueError,
            "invalid literal",
        ),
        (
            lambda s: s.gateway.script("login", Part({"login": {"investor_key": 131000}})),
            ValueError,
            "登录失败: 服务类型 2^31 超出 32 位整数范围",
        ),
        (
            lambda s: s.gateway.script("login", Part({"login": {"investor_key": 199999}})),
            ValueError,
            "登录失败: 服务类型 2^99 超出 32 位整数范围",
        ),
        (lambda s: s.gateway.script("login", Part({"login": {}})), KeyError, "investor_key"),
        (
            lambda s: setattr(s.gateway, "client_auth_refusal", (1, "授权码无效")),
            AssertionError,
            "授权码无效",
        ),
        (
            lambda s: setattr(s.gateway, "login_refusal", (2, "用户未授权".encode())),
            AssertionError,
            "用户未授权",
        ),
        (
            lambda s: s.sdk.answer("trade_api", {"data": auth_answer("x", "1", "2", "3")["data"]}),
            KeyError,
            "exp",
        ),
    ],
)
def test_a_failed_login_closes_its_session(futures_site, prepare, error, message):
    prepare(futures_site)
    before = receive_threads()
    with pytest.raises(error) as caught:
        call_within(fc.GatewayClient, "AB Futures", "8800001", "abc123")
    assert message in str(caught.value)
    assert futures_site.gateway.packets, "the session was opened"
    assert left_running(before) == set(), "the failed session's receive thread ended"


@pytest.mark.parametrize(
    "answer, error, message",
    [
        (
            lambda s: auth_answer(s.CODE, s.USER, s.EXP, s.version, upper=False),
            ValueError,
            "Non-base16",
        ),
        (lambda s: {"exp": s.EXP}, KeyError, "data"),
        (lambda s: {"data": "7B7D3", "exp": s.EXP}, ValueError, "Odd-length"),
        (
            lambda s: {"data": base64.b16encode(b"\xff").decode(), "exp": s.EXP},
            UnicodeDecodeError,
            "",
        ),
        (
            lambda s: {"data": base64.b16encode(b"{oops").decode(), "exp": s.EXP},
            ValueError,
            "Expecting",
        ),
        (lambda s: Reply.error(500, "服务暂不可用"), APIException, "服务暂不可用"),
    ],
)
def test_a_bad_auth_answer_fails_before_any_lookup(futures_site, answer, error, message):
    futures_site.sdk.answer("trade_api", answer(futures_site))
    with pytest.raises(error) as caught:
        call_within(fc.GatewayClient, "AB Futures", "8800001", "abc123")
    assert message in str(caught.value)
    assert futures_site.lookup.paths == []
    assert futures_site.gateway.packets == []


def test_an_empty_auth_code_is_passed_on_unchanged(futures_site):
    info = base64.b16encode(b'{"auth_code": ""}').decode()
    futures_site.sdk.answer("trade_api", {"data": info, "exp": futures_site.EXP})
    futures_site.client()
    assert futures_site.gateway.client_auth.auth_code == ""


def test_the_login_password_comes_from_the_configuration(futures_site, monkeypatch):
    monkeypatch.setattr(confile, "conf", {"tradeapi": {"gateway_password": "gw-pass"}})
    futures_site.client()
    assert futures_site.gateway.login.password == "gw-pass"


@pytest.mark.parametrize("name", ["ip", "port", "begin"])
def test_the_session_maker_refuses_its_own_keywords(futures_site, name):
    client = futures_site.client()
    sent, before = len(futures_site.gateway.packets), receive_threads()
    with pytest.raises(TypeError, match="multiple values for keyword argument '%s'" % name):
        client._make_session(**{name: 1})
    assert len(futures_site.gateway.packets) == sent
    assert receive_threads() == before


def test_every_session_is_made_afresh(futures_site):
    client = futures_site.client()
    futures_site.gateway.script("login", Part({"login": {"investor_key": 108000}}))
    queues = {}
    session = call_within(client._make_session, packet_queue=queues)
    try:
        assert session.packet_queue is queues
        assert len(futures_site.sdk.calls_of("trade_api")) == 2
        assert len(futures_site.lookup.hits(SITE_PATH)) == 2
        assert (client._investor_key, client._channel_key, client._service_type) == (
            108000,
            "1080",
            2**8,
        )
    finally:
        session.close()


def test_a_refused_new_session_leaves_the_keys_the_failure_reached(futures_site):
    client = futures_site.client()
    futures_site.gateway.script("login", Part({"login": {"investor_key": 42}}))
    with pytest.raises(ValueError):
        call_within(client._make_session)
    assert (client._investor_key, client._channel_key, client._service_type) == (42, "0", 2**23)


# --- trading calls ----------------------------------------------------------------------


def test_a_call_carries_the_routing_keys(futures_site):
    client = futures_site.client()
    futures_site.gateway.script("query_asset", Part({"cash": 10.5}))
    meta, value = call_within(client.call_rpc, "query_asset")
    request = futures_site.gateway.requests[-1]
    assert (request.meta.service_name, request.meta.method_name, request.meta.context_id) == (
        "rpc.trader.futures",
        "query_asset",
        "7",
    )
    assert (request.meta.channel_key, request.meta.service_type) == ("1234", 2**23)
    assert request.value == {"investor_key": 123456}
    assert client.make_return(meta, value) == {"success": True, "msg": "", "result": {"cash": 10.5}}


def test_call_arguments_follow_the_investor_key_and_stay_the_callers(futures_site):
    client = futures_site.client()
    futures_site.gateway.script("insert_order", Part({"order": {}}))
    args = {"symbol": "rb2501", "investor_key": 9, "amount": 2}
    call_within(client.call_rpc, "insert_order", args)
    assert list(futures_site.gateway.requests[-1].value.items()) == [
        ("investor_key", 9),
        ("symbol", "rb2501"),
        ("amount", 2),
    ]
    assert args == {"symbol": "rb2501", "investor_key": 9, "amount": 2}
    call_within(client.call_rpc, "insert_order")
    call_within(client.call_rpc, "insert_order")
    assert [r.value for r in futures_site.gateway.requests[-2:]] == [{"investor_key": 123456}] * 2


def test_a_streamed_call_and_another_service(futures_site):
    client = futures_site.client()
    futures_site.gateway.script(
        "query_order",
        Part({"id": 1}),
        Part({"id": 2}),
        Part({}, error_code=4, error_text="部分失败".encode()),
    )
    futures_site.gateway.script("ping", Part("pong"))
    parts = call_within(
        lambda: [client.make_return(*pair) for pair in client.call_rpc("query_order", {}, True)]
    )
    assert parts == [
        {"success": True, "msg": "", "result": {"id": 1}},
        {"success": True, "msg": "", "result": {"id": 2}},
        {"success": False, "msg": "部分失败", "result": {}},
    ]
    call_within(client.call_rpc, "ping", service_name="rpc.other")
    assert futures_site.gateway.requests[-1].meta.service_name == "rpc.other"


def test_call_arguments_by_name(futures_site):
    client = futures_site.client()
    futures_site.gateway.script("ping", Part("pong"))
    meta, value = call_within(
        client.call_rpc, args={"a": 1}, service_name="rpc.x", stream=False, method_name="ping"
    )
    request = futures_site.gateway.requests[-1]
    assert (request.meta.service_name, request.meta.method_name, request.value, value) == (
        "rpc.x",
        "ping",
        {"investor_key": 123456, "a": 1},
        "pong",
    )
    with pytest.raises(TypeError):
        client.call_rpc()
    with pytest.raises(TypeError):
        client.call_rpc("ping", {}, False, "rpc.x", "extra")


@pytest.mark.parametrize("args", [None, [("a", 1)], 5])
def test_arguments_that_are_not_a_map_are_refused_before_sending(futures_site, args):
    client = futures_site.client()
    sent = len(futures_site.gateway.packets)
    with pytest.raises(TypeError):
        client.call_rpc("insert_order", args)
    assert len(futures_site.gateway.packets) == sent
