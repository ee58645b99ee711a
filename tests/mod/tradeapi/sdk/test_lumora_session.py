import json
import logging
import queue
import socket
import string
import struct
import threading
import time

import pytest
from lumora_server import AUTH_REQ_TYPE, PUSH, REQUEST, RESPONSE, frame

from corvane.mod.tradeapi.sdk import lumora_session
from corvane.mod.tradeapi.sdk.common.lumora_enums import PacketType
from corvane.mod.tradeapi.sdk.lumora_session import LumoraSession

DISCONNECT = "服务端连接断开。"


@pytest.fixture
def open_session(lumora_server):
    sessions = []

    def make(**kwargs):
        s = LumoraSession("127.0.0.1", lumora_server.port, **kwargs)
        sessions.append(s)
        return s

    yield make
    for s in sessions:
        s.close()
        s._recv_d.join(timeout=5)
        assert not s._recv_d.is_alive()


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="corvane.system_log")

    def of(message, at_least=0):
        # the receive thread logs a packet just after queueing it
        deadline = time.monotonic() + 5
        while True:
            found = [r for r in caplog.records if r.name == "corvane.system_log" and r.getMessage() == message]
            if len(found) >= at_least or time.monotonic() > deadline:
                return found
            time.sleep(0.005)

    return of


def take(q, timeout=5):
    return q.get(timeout=timeout)


# ---- framing ----


def test_empty_map_is_fifteen_bytes(open_session, lumora_server):
    s = open_session()
    s.send_packet(PacketType.Request, {})
    lumora_server.wait_requests(1)
    assert lumora_server.raw[0] == bytes.fromhex("AA000000 01000000 02000000 7B7D 00".replace(" ", ""))


def test_non_ascii_travels_escaped(open_session, lumora_server):
    s = open_session()
    s.send_packet(PacketType.Request, {"name": "中", "n": float("nan")})
    lumora_server.wait_requests(1)
    body = lumora_server.raw[0][12:-1]
    assert body == b'{"name":"\\u4e2d","n":NaN}'
    assert max(body) < 0x80


def test_plain_integer_packet_type_is_refused(open_session):
    with pytest.raises(AttributeError):
        open_session().send_packet(1, {})


def test_codec(open_session):
    s = open_session()
    assert s._decode_json_data(b"") == b""
    assert s._decode_json_data("中".encode("gbk").join([b'{"a":"', b'"}'])) == {"a": "中"}
    assert s._encode_json_data({"b": 1, "a": [1, 2]}) == b'{"b":1,"a":[1,2]}'
    with pytest.raises(UnicodeDecodeError):
        s._decode_json_data(b'{"a":"\x80"}')


# ---- the receive thread ----


@pytest.mark.parametrize(
    "chunks, expected",
    [
        ([frame(RESPONSE, {"x": 1})], [(2, b'{"x":1}')]),
        # any bytes after the start byte are accepted
        ([frame(RESPONSE, {"x": 1}, start=b"\xaa\xff\xff\xff")], [(2, b'{"x":1}')]),
        # a header in two pieces, a body in several
        ([frame(RESPONSE, {"x": 1})[:5], 0.05, frame(RESPONSE, {"x": 1})[5:14], 0.05,
          frame(RESPONSE, {"x": 1})[14:]], [(2, b'{"x":1}')]),
        # NULs before the terminator are stripped, an empty body is empty bytes
        ([frame(RESPONSE, b'{"x":1}\x00\x00'), frame(RESPONSE, b"")], [(2, b'{"x":1}'), (2, b"")]),
        # a header whose first byte is wrong is dropped and the next 12 bytes read as a header
        ([b"\xab" + b"\x00" * 11, frame(RESPONSE, {"x": 2})], [(2, b'{"x":2}')]),
        # a kind nobody knows is dropped; the stream goes on
        ([frame(3, {"x": 3}), frame(RESPONSE, {"x": 4})], [(2, b'{"x":4}')]),
    ],
)
def test_stream_shapes(open_session, lumora_server, chunks, expected):
    s = open_session()
    lumora_server.send(*chunks)
    for code, data in expected:
        got_code, record = take(s._queue)
        assert got_code == code
        assert record.packet_type is PacketType(code)
        assert record["data"] == data and record.data == data
        assert set(record) == {"packet_type", "data"}


def test_unknown_kind_is_logged(open_session, lumora_server, records):
    s = open_session()
    lumora_server.send(frame(3, {"x": 3}), frame(RESPONSE, {}))
    take(s._queue)
    [rec] = records("recv_data_ignore")
    assert rec.extra["packet_type"] == 3


def test_recv_data_record_shows_every_byte_read(open_session, lumora_server, records):
    s = open_session()
    lumora_server.send(frame(RESPONSE, b'{"x":1}\x00'))
    take(s._queue)
    [rec] = records("recv_data", at_least=1)
    assert rec.extra == {"length": 8, "data": b'{"x":1}\x00\x00'}


def test_routing_by_packet_type(open_session, lumora_server):
    pushes = queue.Queue()
    s = open_session(packet_queue={PacketType.Push: pushes})
    lumora_server.send(frame(PUSH, {"p": 1}), frame(RESPONSE, {"r": 1}), frame(REQUEST, {"q": 1}))
    assert take(pushes)[0] == 4
    assert [take(s._queue)[0] for _ in range(2)] == [2, 1]
    later = queue.Queue()
    s.update_packet_queue({PacketType.Response: later})
    lumora_server.send(frame(RESPONSE, {"r": 2}))
    assert take(later)[1].data == b'{"r":2}'


@pytest.mark.parametrize(
    "chunks",
    [
        [],  # between packets
        [frame(RESPONSE, {"x": 1})[:7]],  # inside a header
        [frame(RESPONSE, {"x": 1})[:15]],  # inside a body
    ],
)
def test_disconnect_gives_one_item_on_the_default_queue(open_session, lumora_server, chunks):
    pushes = queue.Queue()
    s = open_session(packet_queue={PacketType.Push: pushes})
    lumora_server.send(*chunks)
    time.sleep(0.05)
    lumora_server.disconnect()
    assert take(s._queue) == (-1, DISCONNECT)
    s._recv_d.join(timeout=5)
    assert not s._recv_d.is_alive()
    assert s._queue.empty() and pushes.empty()


def test_requests_after_a_lost_connection_fail_at_once(open_session, lumora_server):
    s = open_session()
    lumora_server.disconnect()
    s._recv_d.join(timeout=5)
    for _ in range(3):  # the waiting one and every later one
        started = time.monotonic()
        with pytest.raises((RuntimeError, OSError)) as err:
            s.request_json({"ReqType": 1})
        assert time.monotonic() - started < 2
        if isinstance(err.value, RuntimeError):
            assert str(err.value) == DISCONNECT


@pytest.mark.parametrize("limit, length", [(None, 0xFFFFFFFF), (100, 101)])
def test_lengths_beyond_the_limit_end_the_session(open_session, lumora_server, monkeypatch, limit, length):
    if limit is not None:
        monkeypatch.setattr(lumora_session, "MAX_PACKET_SIZE", limit)
    s = open_session()
    lumora_server.send(b"\xaa\x00\x00\x00" + struct.pack("<II", RESPONSE, length) + b"x" * 200)
    assert take(s._queue) == (-1, DISCONNECT)


def test_refused_connection_starts_no_thread():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    before = threading.active_count()
    with pytest.raises(ConnectionRefusedError):
        LumoraSession("127.0.0.1", port)
    assert threading.active_count() == before


def test_close_ends_the_receive_thread(lumora_server):
    s = LumoraSession("127.0.0.1", lumora_server.port)
    conn = lumora_server.wait_connection()
    s.close()
    s._recv_d.join(timeout=5)
    assert not s._recv_d.is_alive()
    assert lumora_server.wait_closed(conn)
    s.close()  # a second close does nothing


def test_close_does_not_wait_for_a_stalled_send():
    # A peer that accepts the connection and never reads: a large send fills the socket
    # buffers and blocks.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    s = LumoraSession("127.0.0.1", listener.getsockname()[1])
    peer, _ = listener.accept()
    errors = []

    def send():
        try:
            s.send_packet(PacketType.Request, {"rows": "x" * (64 << 20)})
        except OSError as exc:
            errors.append(exc)

    sender = threading.Thread(target=send, daemon=True)
    try:
        sender.start()
        deadline = time.monotonic() + 5
        while peer.recv(1 << 16, socket.MSG_PEEK) == b"" and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # the sender is blocked in its write by now
        assert sender.is_alive()
        closer = threading.Thread(target=s.close, daemon=True)
        closer.start()
        closer.join(1)
        assert not closer.is_alive()
        sender.join(5)
        assert not sender.is_alive() and len(errors) == 1
        s._recv_d.join(5)
        assert not s._recv_d.is_alive()
    finally:
        peer.close()
        listener.close()


def test_fields(open_session, lumora_server):
    routes = {}
    s = open_session(packet_queue=routes)
    assert (s.ip, s.port, s.begin, s._id_counter, s._closed) == ("127.0.0.1", lumora_server.port, b"\xaa", 5, False)
    assert s.packet_queue is routes
    assert s._recv_d.daemon is False


# ---- requests ----


def test_ids_and_the_copy_of_the_arguments(open_session, lumora_server):
    lumora_server.on(7, lambda req: lumora_server.reply(req, result=1))
    s = open_session()
    args = {"id": "old", "ReqType": 7}
    assert s.request_json(args) == {"id": "6", "result": 1}
    assert s.request_json({"ReqType": 7}) == {"id": "7", "result": 1}
    assert args == {"id": "old", "ReqType": 7}
    assert lumora_server.raw[0][12:-1] == b'{"id":"6","ReqType":7}'
    assert s._id_counter == 7


def test_foreign_replies_and_pushes_are_dropped(open_session, lumora_server):
    def answer(req):
        return [
            {"id": "999", "result": "foreign"},
            {"id": int(req["id"]), "result": "numeric"},
            frame(PUSH, {"push": 1}),
            frame(REQUEST, {"id": req["id"]}),
            {"id": req["id"], "result": "mine"},
        ]

    lumora_server.on(1, answer)
    s = open_session()
    assert s.request_json({"ReqType": 1})["result"] == "mine"
    assert s._queue.empty()


@pytest.mark.parametrize(
    "answer, error",
    [
        (frame(RESPONSE, b""), TypeError),  # an empty body has no id
        (frame(RESPONSE, {"no": "id"}), KeyError),
        (frame(RESPONSE, b"{not json"), ValueError),
        (frame(RESPONSE, b'{"a":"\xff"}'), UnicodeDecodeError),
    ],
)
def test_unreadable_replies(open_session, lumora_server, records, answer, error):
    lumora_server.on(1, lambda req: answer)
    s = open_session()
    with pytest.raises(error):
        s.request_json({"ReqType": 1})
    failures = records("recv_packet_fail")
    if error in (ValueError, UnicodeDecodeError):
        [rec] = failures
        assert set(rec.extra) == {"reason"}
    else:
        assert failures == []


def test_recv_packet_filters_and_decodes(open_session, lumora_server):
    s = open_session()
    lumora_server.send(frame(PUSH, {"p": 1}), frame(RESPONSE, b""))
    assert s.recv_packet(packet_type=PacketType.Response) == (PacketType.Response, b"")
    assert s._queue.empty()


def test_null_arguments(open_session):
    s = open_session()
    with pytest.raises(TypeError, match="^argument after \\*\\* must be a mapping, not NoneType$"):
        s.request_json(None)
    assert s._id_counter == 6


def test_concurrent_callers_each_get_their_own_reply(open_session, lumora_server):
    lumora_server.on(1, lambda req: [0.01, lumora_server.reply(req, result=req["params"])])
    s = open_session()
    results = {}

    def call(n):
        results[n] = s.request_json({"ReqType": 1, "params": n})["result"]

    threads = [threading.Thread(target=call, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert results == {n: n for n in range(6)}


# ---- authentication ----


def test_gen_key():
    alphabet = set(string.ascii_letters + string.digits)
    for key in {LumoraSession._gen_key(None) for _ in range(50)}:
        assert len(key) == 8 and len(set(key)) == 8 and set(key) <= alphabet


@pytest.mark.parametrize("permission, granted", [
    (True, True), (1, True), ("yes", True), ([0], True),
    (False, False), (0, False), (None, False), ("", False), ([], False), ({}, False),
])
def test_client_auth(open_session, lumora_server, permission, granted):
    lumora_server.permission = permission
    s = open_session()
    if granted:
        s.client_auth()
    else:
        with pytest.raises(AssertionError, match="^认证失败，请确认客户端是否开启$"):
            s.client_auth()
    [request] = lumora_server.received
    assert lumora_server.raw[0][12:-1] == (
        '{"ReqType":594176,"params":{"ProgramName":"lumora_sdk","ProgramID":"lumora_sdk_%s"},"id":"6"}' % s._key
    ).encode()
    assert request["id"] == "6"


def test_auth_reply_without_permission(open_session, lumora_server):
    lumora_server.on(AUTH_REQ_TYPE, lambda req: lumora_server.reply(req, other=1))
    with pytest.raises(KeyError):
        open_session().client_auth()


def test_refusal_raises_with_assertions_off(run_python, lumora_server):
    lumora_server.permission = False
    proc = run_python(
        """
        from corvane.mod.tradeapi.sdk.lumora_session import LumoraSession
        s = LumoraSession("127.0.0.1", %d)
        try:
            s.client_auth()
        except AssertionError as e:
            print("refused", e)
        finally:
            s.close()
        """ % lumora_server.port,
        env={"PYTHONOPTIMIZE": "1"},
    )
    assert proc.stdout.strip() == "refused 认证失败，请确认客户端是否开启"


# ---- secrets stay out of the logs ----


def test_tokens_and_passwords_are_masked_in_records(open_session, lumora_server, records):
    lumora_server.on(9, lambda req: lumora_server.reply(req, result={"fund_token": "T0K3N"}))
    s = open_session()
    s.request_json({"ReqType": 9, "params": {"fund_token": "T0K3N", "Password": "pw123", "FunID": 5}})
    sent = records("send_packet")[-1].extra
    received = records("recv_data", at_least=1)[-1].extra
    for extra in (sent, received):
        assert b"T0K3N" not in extra["data"] and b"pw123" not in extra["data"]
    assert json.loads(sent["data"])["params"]["FunID"] == 5
    assert sent["length"] == len(lumora_server.raw[-1]) - 13


@pytest.mark.parametrize("key", ["fund_\\u0074oken", "Pass\\u0057ord", "\\u0050rogramID", "p\\u0077d"])
def test_masking_holds_for_escaped_key_names(open_session, lumora_server, records, key):
    # The peer writes the key with an escaped letter; the key it means is the decoded one.
    lumora_server.on(9, lambda req: frame(RESPONSE, ('{"id":"%s","result":{"%s":"T0K3N","n":1}}'
                                                     % (req["id"], key)).encode()))
    s = open_session()
    reply = s.request_json({"ReqType": 9})
    assert reply["result"]["n"] == 1 and "T0K3N" in reply["result"].values()
    [received] = [r.extra["data"] for r in records("recv_data", at_least=1)]
    assert b"T0K3N" not in received and json.loads(received)["result"]["n"] == 1
