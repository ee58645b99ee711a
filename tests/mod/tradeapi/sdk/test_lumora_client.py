import logging
import socket
import threading
import time

import pytest
from lumora_server import PUSH, LumoraServer, frame

from corvane.mod.tradeapi.sdk import lumora_client
from corvane.mod.tradeapi.sdk.common.lumora_enums import PacketType
from corvane.mod.tradeapi.sdk.lumora_client import LumoraClient

DISCONNECT = "服务端连接断开。"


@pytest.fixture
def clients(lumora_server):
    made = []
    before = set(threading.enumerate())

    def make(**kwargs):
        kwargs.setdefault("port", lumora_server.port)
        c = LumoraClient("127.0.0.1", **kwargs)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()
        c.session._recv_d.join(timeout=5)
    # close leaves no push or receive thread behind
    deadline = time.monotonic() + 5
    while any(not t.daemon for t in set(threading.enumerate()) - before):
        assert time.monotonic() < deadline, threading.enumerate()
        time.sleep(0.01)


class Handler(object):
    def __init__(self, fail_on=()):
        self.calls = []
        self.fail_on = fail_on
        self.event = threading.Event()

    def __call__(self, packet_type, body):
        self.calls.append((packet_type, body))
        self.event.set()
        if body in self.fail_on:
            raise ValueError("handler failed")

    def wait(self, count, timeout=5):
        deadline = time.monotonic() + timeout
        while len(self.calls) < count:
            assert time.monotonic() < deadline, self.calls
            time.sleep(0.005)
        return self.calls


def test_construction_authenticates_then_relays(clients, lumora_server):
    lumora_server.on(1201, lambda req: lumora_server.reply(req, result={"a": 1}, msg="kept"))
    c = clients()
    assert (c.ip, c.port) == ("127.0.0.1", lumora_server.port)
    assert [r["id"] for r in lumora_server.received] == ["6"]
    assert c.call_rpc_json({"ReqType": 1201}) == {"id": "7", "result": {"a": 1}, "msg": "kept"}


def test_default_address(lumora_server):
    try:
        server = LumoraServer(port=9999).start()
    except OSError:
        pytest.skip("port 9999 is taken")
    try:
        c = LumoraClient()
        try:
            assert (c.ip, c.port) == ("127.0.0.1", 9999)
            assert server.received[0]["ReqType"] == 594176
        finally:
            c.close()
            c.session._recv_d.join(timeout=5)
    finally:
        server.close()


def test_refused_authentication_closes_the_session(lumora_server):
    lumora_server.permission = False
    before = threading.active_count()
    with pytest.raises(AssertionError, match="^认证失败，请确认客户端是否开启$"):
        LumoraClient("127.0.0.1", lumora_server.port)
    conn = lumora_server.wait_connection()
    assert lumora_server.wait_closed(conn)
    deadline = time.monotonic() + 5
    while threading.active_count() > before:
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_pushes_reach_only_the_newest_handler(clients, lumora_server):
    c = clients()
    first, second = Handler(), Handler()
    c.register_callback(first)
    c.register_callback(second)
    lumora_server.push({"params": {"n": 1}})
    lumora_server.push(b"")
    assert second.wait(2) == [(PacketType.Push, {"params": {"n": 1}}), (PacketType.Push, b"")]
    assert first.calls == []


def test_undecodable_push_is_skipped(clients, lumora_server, caplog):
    caplog.set_level(logging.ERROR, logger="corvane.system_log")
    c = clients()
    h = Handler()
    c.register_callback(h)
    lumora_server.push(b"{broken")
    lumora_server.push({"ok": 1})
    assert h.wait(1) == [(PacketType.Push, {"ok": 1})]
    assert [r.getMessage() for r in caplog.records] == ["recv_packet_fail"]


def test_failing_handler_gets_the_next_push(clients, lumora_server, caplog):
    caplog.set_level(logging.ERROR, logger="corvane.system_log")
    c = clients()
    h = Handler(fail_on=({"n": 1},))
    c.register_callback(h)
    lumora_server.push({"n": 1})
    lumora_server.push({"n": 2})
    assert [body for _, body in h.wait(2)] == [{"n": 1}, {"n": 2}]
    assert "push_callback_fail" in [r.getMessage() for r in caplog.records]


def test_close_ends_push_threads_and_their_routes(lumora_server):
    c = LumoraClient("127.0.0.1", lumora_server.port)
    before = set(threading.enumerate())
    c.register_callback(Handler())
    c.register_callback(Handler())
    pushers = set(threading.enumerate()) - before
    assert len(pushers) == 2
    c.close()
    for t in pushers:
        t.join(timeout=5)
        assert not t.is_alive()
    assert PacketType.Push not in c.session.packet_queue
    c.close()


@pytest.mark.parametrize("make", [lambda port: LumoraClient.__new__(LumoraClient), None])
def test_close_of_a_client_without_session(make):
    if make is None:
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        with pytest.raises(ConnectionRefusedError):
            LumoraClient("127.0.0.1", port)
        return
    c = make(0)
    c.close()
    c.close()


def test_lost_connection(clients, lumora_server):
    c = clients()
    lumora_server.disconnect()
    with pytest.raises(RuntimeError, match="^" + DISCONNECT + "$"):
        c.call_rpc_json({"ReqType": 1})


def test_session_class_is_looked_up_at_call_time(lumora_server, monkeypatch):
    made = []
    real = lumora_client.LumoraSession

    def spy(*args, **kwargs):
        made.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(lumora_client, "LumoraSession", spy)
    c = LumoraClient("127.0.0.1", lumora_server.port)
    try:
        assert made == [(("127.0.0.1", lumora_server.port), {})]
    finally:
        c.close()
        c.session._recv_d.join(timeout=5)
