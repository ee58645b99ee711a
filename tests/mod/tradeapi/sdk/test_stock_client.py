import pytest

from futures_site import left_running, receive_threads
from gateway_server import AUTH, LOGIN, WAIT, Part, call_within

from corvane.mod.tradeapi.sdk import stock_client as sc
from corvane.mod.zelmo.setting import confile
from corvane.mod.zelmo.utils import paths


@pytest.fixture
def local(gateway, monkeypatch):
    """The local gateway on an ephemeral port: sessions the stock client opens for
    127.0.0.1:9999 reach `gateway` instead. `local.opened` holds the arguments the client
    gave; `local.client(account_id)` makes a client, closed after the test."""
    real = sc.GatewaySession

    class Local:
        opened = []
        clients = []

        @staticmethod
        def client(account_id="A-1"):
            client = call_within(sc.GatewayClient, account_id)
            Local.clients.append(client)
            return client

    def redirect(*args, **kwargs):
        Local.opened.append((args, kwargs))
        return real(args[0], gateway.port, *args[2:], **kwargs)

    monkeypatch.setattr(sc, "GatewaySession", redirect)
    monkeypatch.setattr(paths.User, "user_id", "10001")
    yield Local
    for client in Local.clients:
        session = client.session
        client.close()
        if session is not None:
            session._recv_d.join(WAIT)


def test_login_to_the_local_gateway(local, gateway):
    client = local.client("A-1")
    assert local.opened == [(("127.0.0.1", 9999), {})]
    assert {p.begin for p in gateway.packets} == {b"\x0d"}
    (auth,) = gateway.of_type(AUTH)
    assert auth.plain == b"" and gateway.client_auth.ListFields() == []
    assert (gateway.login.client_id, gateway.login.password) == ("10001", "plovatrek")
    assert gateway.requests == []
    assert client.account_id == "A-1"


def test_calls_go_through_the_base_with_their_meta(local, gateway):
    client = local.client()
    gateway.script("echo", lambda request: [Part(request.value)])
    meta, value = call_within(
        client.call_rpc_json,
        "rpc.stock",
        "echo",
        {"a": 1},
        stream=False,
        channel_key="ck",
        service_type=8,
    )
    request = gateway.requests[-1]
    assert (
        request.meta.service_name,
        request.meta.method_name,
        request.meta.channel_key,
        request.meta.service_type,
    ) == ("rpc.stock", "echo", "ck", 8)
    assert (meta.error_code, value) == (0, {"a": 1})


def test_the_account_id_is_sent_nowhere(local, gateway):
    local.client("ACCT-111")
    local.client("ACCT-222")
    logins = gateway.of_type(LOGIN)
    assert len(logins) == 2 and logins[0].plain == logins[1].plain
    assert not [p for p in gateway.packets if b"ACCT-" in p.raw]


def test_a_begin_keyword_replaces_the_default_start_byte(local, gateway):
    client = local.client()
    gateway.begin = b"\x0f"  # the gateway answers in kind
    session = call_within(client._make_session, begin=b"\x0f")
    try:
        assert [p.begin for p in gateway.packets[-4:]] == [b"\x0f"] * 4
    finally:
        session.close()


def test_each_session_logs_in_the_current_user(local, gateway, monkeypatch):
    client = local.client()
    monkeypatch.setattr(paths.User, "user_id", "20002")
    session = call_within(client._make_session)
    session.close()
    assert [p.meta.method_name for p in gateway.of_type(LOGIN)] == ["user_auth"] * 2
    assert gateway.login.client_id == "20002"


def test_the_login_password_comes_from_the_configuration(local, gateway, monkeypatch):
    monkeypatch.setattr(confile, "conf", {"tradeapi": {"gateway_password": "local-pw"}})
    local.client()
    assert gateway.login.password == "local-pw"


@pytest.mark.parametrize("name", ["ip", "port"])
def test_the_address_cannot_be_given_again(local, gateway, name):
    client = local.client()
    sent = len(gateway.packets)
    with pytest.raises(TypeError):
        client._make_session(**{name: 1})
    assert len(gateway.packets) == sent


@pytest.mark.parametrize(
    "refusal, message",
    [
        (("protocol_auth_refusal", (1, "密钥无效")), "密钥无效"),
        (("client_auth_refusal", (1, "终端未授权")), "终端未授权"),
        (("login_refusal", (1, "用户未授权".encode())), "用户未授权"),
    ],
)
def test_a_refused_session_is_closed(local, gateway, refusal, message):
    setattr(gateway, *refusal)
    before = receive_threads()
    with pytest.raises(AssertionError, match=message):
        call_within(sc.GatewayClient, "A-1")
    assert left_running(before) == set()
