"""GatewaySession: framing on the wire, the receive thread, taking packets off the queues."""
import contextlib
import os
import queue
import resource
import socket
import sys
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from gateway_server import (BINARY, HEARTBEAT, NOTICE, PUSH, RESPONSE, WAIT,
                            RecordingLogger, call_within, drain, frame)
from corvane.mod.tradeapi.sdk import session as session_module
from corvane.mod.tradeapi.sdk.common.enums import (CompressType, EncryptionType, PacketType,
                                                   ProtocolType)
from corvane.mod.tradeapi.sdk.protogen.meta_schema import RequestMeta, ResponseMeta
from corvane.mod.tradeapi.sdk.session import GatewaySession

DISCONNECTED = "服务端连接断开。"


def response_bytes(meta=b"12345", data=b"0123456789", packet_type=RESPONSE, begin=b"\x0d",
                   protocol=0, compress=0, encryption=0):
    return frame(begin, packet_type, protocol, compress, encryption, meta, data)


@pytest.fixture
def raw(open_session, gateway):
    """A connected session that has run no opening exchange, its logger recording."""
    session = open_session(login=False)
    session.logger = RecordingLogger()
    gateway.wait_connected()
    return session


def wait_ended(session):
    session._recv_d.join(WAIT)
    assert not session._recv_d.is_alive()


@pytest.mark.parametrize("begin", [b"\x0d", b"\x0f"])
def test_heartbeat_is_the_thirteen_header_bytes(open_session, gateway, begin):
    gateway.begin = begin
    session = open_session(login=False, begin=begin)
    session.heartbeat()
    gateway.wait_for(lambda g: g.packets)
    assert gateway.packets[0].raw == begin + bytes.fromhex("0d0000000602000100000000")


def test_packet_lengths_count_the_header(raw, gateway):
    meta = RequestMeta(service_name="abcdefgh")  # 10 bytes
    assert len(meta.SerializeToString()) == 10
    raw.send_packet(PacketType.Push, ProtocolType.Binary, CompressType.Normal,
                    EncryptionType.Base64, meta, b"x" * 20)
    raw.send_packet(PacketType.Push, ProtocolType.Binary, CompressType.Normal,
                    EncryptionType.Base64, RequestMeta(), b"raw")
    gateway.wait_for(lambda g: len(g.packets) == 2)
    first, second = gateway.packets
    assert (first.total, first.meta_length, first.payload) == (43, 10, b"x" * 20)
    # A Binary payload goes out as given even under the Base64 code; an empty meta is 0 bytes.
    assert second.raw == b"\x0d" + bytes.fromhex("10000000" "09020001" "00000000") + b"raw"


def test_send_packet_refuses_before_writing(raw, gateway):
    # No key falls back to the session key: DES without a key fails in the cipher.
    with pytest.raises(Exception):
        raw.send_packet(PacketType.Request, ProtocolType.Json, CompressType.Normal,
                        EncryptionType.DesBase64, RequestMeta(), {"a": 1})
    with pytest.raises(KeyError):
        raw.send_packet(PacketType.Request, ProtocolType.Json, CompressType.Normal,
                        EncryptionType.AesBase64, RequestMeta(), {"a": 1}, "a1B2c3D4")
    raw.heartbeat()
    gateway.wait_for(lambda g: g.packets)
    time.sleep(0.05)
    assert [p.packet_type for p in gateway.packets] == [HEARTBEAT]


def test_response_packet_is_queued_with_its_bytes_as_received(raw, gateway):
    gateway.send_raw(response_bytes())
    code, record = raw._queue.get(timeout=WAIT)
    assert code == 8
    assert list(record) == ["packet_type", "protocol_type", "compress_type", "encryption_type",
                            "meta", "data"]
    assert record.packet_type is PacketType.Response
    assert (record.protocol_type, record.compress_type, record.encryption_type) == (
        ProtocolType.Json, CompressType.Normal, EncryptionType.Normal)
    assert (record.meta, record.data) == (b"12345", b"0123456789")


def test_header_split_across_writes_and_empty_packets(raw, gateway):
    whole = response_bytes() + response_bytes(meta=b"", data=b"")
    for cut in (3, 11, 14, 40):
        gateway.send_raw(whole[:cut])
        time.sleep(0.02)
        whole = whole[cut:]
    gateway.send_raw(whole)
    first = raw._queue.get(timeout=WAIT)[1]
    second = raw._queue.get(timeout=WAIT)[1]
    assert (first.meta, first.data) == (b"12345", b"0123456789")
    assert (second.meta, second.data) == (b"", b"")


def test_heartbeats_and_malformed_headers_are_dropped(raw, gateway):
    bad_begin = response_bytes(begin=b"\x0f")[:13]
    short = b"\x0d" + (20).to_bytes(4, "little") + b"\x08\x00\x00\x00" + (10).to_bytes(4, "little")
    gateway.send_raw(frame(b"\x0d", HEARTBEAT, BINARY, 0, 1, b"hb", b"beat") + bad_begin + short
                     + response_bytes(meta=b"m", data=b"d"))
    code, record = raw._queue.get(timeout=WAIT)
    assert (code, record.meta, record.data) == (8, b"m", b"d")
    assert raw.logger.records == [
        ("warn", "recv_data_ignore", {"packet": repr(bad_begin)}),
        ("warn", "recv_data_ignore", {"packet": repr(short)}),
    ]
    assert drain(raw._queue) == []


def test_routing_map_and_its_updates(raw, gateway):
    pushes, newer = queue.Queue(), queue.Queue()
    gateway.send_raw(response_bytes(packet_type=PUSH, data=b"1"))
    assert raw._queue.get(timeout=WAIT)[1].data == b"1"
    raw.update_packet_queue({PacketType.Push: pushes})
    gateway.send_raw(response_bytes(packet_type=PUSH, data=b"2")
                     + response_bytes(packet_type=NOTICE, data=b"n"))
    assert pushes.get(timeout=WAIT)[1].data == b"2"
    assert raw._queue.get(timeout=WAIT)[1].data == b"n"
    raw.update_packet_queue({PacketType.Push: newer})
    gateway.send_raw(response_bytes(packet_type=PUSH, data=b"3"))
    assert newer.get(timeout=WAIT)[1].data == b"3"
    assert drain(pushes) == [] and drain(raw._queue) == []


def test_routing_map_is_the_callers_own(open_session, gateway):
    routes = {}
    session = open_session(login=False, packet_queue=routes)
    assert session.packet_queue is routes
    routes[PacketType.Notice] = notices = queue.Queue()
    gateway.send_raw(response_bytes(packet_type=NOTICE))
    assert notices.get(timeout=WAIT)[0] == NOTICE


BROKEN = {
    "closed between packets": response_bytes(),
    "closed in a header": response_bytes()[:7],
    "closed in the meta": response_bytes()[:15],
    "closed in the payload": response_bytes()[:25],
}


@pytest.mark.parametrize("stream", list(BROKEN.values()), ids=list(BROKEN))
def test_peer_closing_ends_the_loop_with_one_disconnect_item(raw, gateway, stream):
    pushes = queue.Queue()
    raw.update_packet_queue({PacketType.Push: pushes})
    gateway.send_raw(stream)
    gateway.drop()
    wait_ended(raw)
    items = drain(raw._queue)
    assert items[-1] == (-1, DISCONNECTED)
    assert [i for i in items if i[0] == -1] == [(-1, DISCONNECTED)]
    assert len(items) == (2 if stream == BROKEN["closed between packets"] else 1)
    assert drain(pushes) == [] and raw._closed is False
    assert raw.logger.records == []


FAILING = {
    "unknown packet type": (response_bytes(packet_type=13), "is not a valid PacketType"),
    "unknown protocol type": (response_bytes(protocol=7), "is not a valid ProtocolType"),
    "unknown cipher": (response_bytes(encryption=9), "is not a valid EncryptionType"),
}


@pytest.mark.parametrize("stream, reason", list(FAILING.values()), ids=list(FAILING))
def test_bad_packet_ends_the_loop_and_every_waiter(raw, gateway, stream, reason, monkeypatch):
    reported = []
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(args.exc_type))
    errors = []

    def wait():
        try:
            raw.recv_packet(PacketType.Response)
        except RuntimeError as exc:
            errors.append(str(exc))

    waiters = [threading.Thread(target=wait, daemon=True) for _ in range(2)]
    for w in waiters:
        w.start()
    gateway.send_raw(stream + response_bytes())
    wait_ended(raw)
    for w in waiters:
        w.join(WAIT)
    assert errors == [DISCONNECTED] * 2
    assert reported == [ValueError]
    [(level, tag, extra)] = raw.logger.records
    assert (level, tag, extra["packet"]) == ("error", "recv_data_fail", repr(stream[:13]))
    assert reason in extra["reason"]
    # The ended session answers a later wait at once, whatever its time-out.
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        raw.recv_packet(timeout=30)
    assert time.monotonic() - started < 2


@pytest.mark.parametrize("declared", [1025, 0xFFFFFFFF])
def test_lengths_beyond_the_bound_end_the_session(raw, gateway, monkeypatch, declared):
    monkeypatch.setattr(session_module, "MAX_PACKET_SIZE", 1024)
    header = b"\x0d" + declared.to_bytes(4, "little") + b"\x08\x00\x00\x00" + (0).to_bytes(4, "little")
    gateway.send_raw(response_bytes(data=b"x" * 1000) + header + b"y" * 100)
    wait_ended(raw)
    assert [code for code, _ in drain(raw._queue)] == [8, -1]
    [(level, tag, extra)] = raw.logger.records
    assert (tag, extra["packet"]) == ("recv_data_fail", repr(header))


def test_announced_length_reserves_no_memory(raw, gateway):
    # 200 MiB announced (within the default bound), 1 KiB sent, then the peer hangs up.
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    header = b"\x0d" + (200 << 20).to_bytes(4, "little") + b"\x08\x00\x00\x00" + (0).to_bytes(4, "little")
    gateway.send_raw(header + b"z" * 1024)
    time.sleep(0.1)
    gateway.drop()
    wait_ended(raw)
    assert drain(raw._queue) == [(-1, DISCONNECTED)]
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024  # KiB


def test_a_broken_bound_setting_ends_the_session_cleanly(raw, gateway, monkeypatch):
    reported = []
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(args.exc_type))
    monkeypatch.setattr(session_module, "MAX_PACKET_SIZE", "256 MiB")
    gateway.send_raw(response_bytes())
    wait_ended(raw)
    assert reported == [TypeError]
    assert [tag for _, tag, _ in raw.logger.records] == ["recv_data_fail"]
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        raw.recv_packet(timeout=WAIT)


def test_recv_packet_time_out_and_type_filter(raw, gateway):
    started = time.monotonic()
    with pytest.raises(queue.Empty):
        raw.recv_packet(timeout=0.5)
    assert 0.45 < time.monotonic() - started < 3
    gateway.send_raw(response_bytes(data=b"r", protocol=2) + response_bytes(packet_type=3, data=b"a", protocol=2)
                     + response_bytes(packet_type=PUSH, data=b"p", protocol=2))
    assert raw.recv_packet(PacketType.Auth, timeout=WAIT) == (b"12345", b"a")
    assert raw.recv_packet(timeout=WAIT) == (b"12345", b"p")
    assert raw.logger.records == []


UNDECODABLE = {
    "cipher without codec": (dict(encryption=4), b"x", KeyError, "AesBase64", "Normal"),
    # Found by the fuzz harness: a DES text that decodes to no bytes at all.
    "DES text of nothing": (dict(encryption=3), b"\x00\x01", IndexError, "DesBase64", "Normal"),
    "corrupt gzip": (dict(compress=2), b"not gzip", OSError, "Normal", "Zip"),
    "not UTF-8": (dict(), b"\xff\xfe", UnicodeDecodeError, "Normal", "Normal"),
    "not JSON": (dict(), b"{oops", ValueError, "Normal", "Normal"),
}


@pytest.mark.parametrize("codes, data, error, cipher, compression", list(UNDECODABLE.values()),
                         ids=list(UNDECODABLE))
def test_recv_packet_logs_and_raises_what_it_cannot_decode(raw, gateway, codes, data, error,
                                                           cipher, compression):
    raw._key = "a1B2c3D4"
    gateway.send_raw(response_bytes(data=data, **codes) + response_bytes(data=b"[1]"))
    with pytest.raises(error) as err:
        raw.recv_packet(timeout=WAIT)
    assert raw.logger.records == [("error", "recv_packet_fail", {
        "packet_type": "Response", "protocol_type": "Json", "compress_type": compression,
        "encryption_type": cipher, "reason": str(err.value)})]
    assert raw.recv_packet(timeout=WAIT) == (b"12345", [1])


def test_empty_json_payload_is_the_empty_text(raw, gateway):
    gateway.send_raw(response_bytes(data=b""))
    assert raw.recv_packet(timeout=WAIT) == (b"12345", "")


def test_recv_response_matches_ids_out_of_order(raw, gateway):
    raw._key = "a1B2c3D4"

    def reply(cid, value, is_last=True):
        meta = ResponseMeta(context_id=cid, is_last=is_last).SerializeToString()
        gateway.send_raw(response_bytes(meta=meta, data=value))

    reply("8", b'"eight"')
    reply("9", b'"nine"')
    threading.Timer(0.2, reply, ("7", b'"seven"')).start()
    meta, value = call_within(raw.recv_response, "7")
    assert (meta.context_id, value) == ("7", "seven")
    assert sorted(raw._response_cache) == ["8", "9"]
    assert call_within(raw.recv_response, "8")[1] == "eight"
    assert "8" not in raw._response_cache


def test_parts_of_one_id_taken_by_another_waiter_stay_in_order(raw, gateway):
    def reply(cid, value):
        gateway.send_raw(response_bytes(meta=ResponseMeta(context_id=cid).SerializeToString(),
                                        data=value))

    for n in range(3):
        reply("7", b"%d" % n)
    reply("8", b'"mine"')
    assert call_within(raw.recv_response, "8")[1] == "mine"
    assert [call_within(raw.recv_response, "7")[1] for _ in range(3)] == [0, 1, 2]
    assert raw._response_cache == {}


def start_waiters(session, context_ids):
    """Threads waiting for the responses of `context_ids`, started; the texts of the
    RuntimeErrors they end with are collected in the list returned beside them."""
    errors = []

    def wait(cid):
        try:
            session.recv_response(cid)
        except RuntimeError as exc:
            errors.append(str(exc))

    waiters = [threading.Thread(target=wait, args=(cid,), daemon=True) for cid in context_ids]
    for w in waiters:
        w.start()
    return waiters, errors


def test_peer_closing_wakes_every_waiter(raw, gateway):
    waiters, errors = start_waiters(raw, ("6", "7"))
    time.sleep(0.2)
    started = time.monotonic()
    gateway.drop()
    for w in waiters:
        w.join(WAIT)
    assert errors == [DISCONNECTED] * 2
    assert time.monotonic() - started < 2
    raw._compress_type, raw._encryption_type = CompressType.Normal, EncryptionType.Normal
    with pytest.raises((RuntimeError, OSError)):
        call_within(raw.request_json, {"method_name": "late"}, {})


@contextlib.contextmanager
def slow_switching():
    """Threads take turns at the interpreter less often, so a woken waiter runs late."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(0.02)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


def drop_while_busy(gateway, waiters):
    """Closes the peer's end, keeps the interpreter busy for half a second, joins `waiters`."""
    gateway.drop()
    busy_until = time.monotonic() + 0.5
    while time.monotonic() < busy_until:
        sum(range(1000))
    for w in waiters:
        w.join(WAIT)


def test_peer_closing_wakes_many_waiters_of_one_queue(open_session, gateway):
    # Waiters poll the default queue with a timeout while one of them takes the single
    # disconnect item; this thread keeps the interpreter busy meanwhile, so a waiter woken by
    # that item often runs again only after its timeout and finds the item gone. None may be
    # left waiting.
    with slow_switching():
        for _ in range(5):
            session = open_session(login=False)
            gateway.wait_connected()
            waiters, errors = start_waiters(session, [str(cid) for cid in range(6, 14)])
            time.sleep(0.15)
            drop_while_busy(gateway, waiters)
            assert errors == [DISCONNECTED] * len(waiters)


def test_waiters_on_a_handed_in_simple_queue_all_end(open_session, gateway):
    # A caller may route packets to a queue.SimpleQueue, whose timed get can block for good
    # when another waiter takes the item it was woken for (CPython 3.11); the pushes below
    # wake waiters that often lose their item while this thread keeps the interpreter busy.
    with slow_switching():
        for _ in range(5):
            pushes = queue.SimpleQueue()
            session = open_session(login=False, packet_queue={PacketType.Push: pushes})
            gateway.wait_connected()
            started = time.monotonic()
            with pytest.raises(queue.Empty):
                session.recv_packet(queue=pushes, timeout=0.2)
            assert 0.15 < time.monotonic() - started < 2
            taken, ends = [], []

            def wait():
                try:
                    while True:
                        taken.append(session.recv_packet(queue=pushes)[1])
                except RuntimeError as exc:
                    ends.append(str(exc))

            waiters = [threading.Thread(target=wait, daemon=True) for _ in range(8)]
            for w in waiters:
                w.start()
            time.sleep(0.05)
            for n in range(40):
                gateway.send(PUSH, b"", b"%d" % n)
            drop_while_busy(gateway, waiters)
            assert ends == [DISCONNECTED] * len(waiters)
            assert sorted(taken, key=int) == [b"%d" % n for n in range(40)]


def own_threads():
    """The threads that keep the process from ending (the gateway's are daemons)."""
    return {t for t in threading.enumerate() if not t.daemon}


def open_fds():
    """The sockets this process holds open."""
    found = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + name)
        except OSError:  # the listing's own descriptor
            continue
        if target.startswith("socket:"):
            found.add(target)
    return found


def test_close_wakes_the_blocked_thread_and_leaves_nothing(open_session, gateway):
    before_fds, before_threads = open_fds(), own_threads()
    session = open_session(login=False)
    gateway.wait_connected()
    time.sleep(0.1)
    started = time.monotonic()
    session.close()
    session._recv_d.join(WAIT)
    assert time.monotonic() - started < 2
    assert not session._recv_d.is_alive() and session._closed is True
    assert own_threads() <= before_threads
    assert session._socket.fileno() == -1
    gateway.drop()  # the peer's end of the connection
    assert open_fds() <= before_fds
    session.close()
    session.__del__()
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        session.recv_packet(PacketType.Response, timeout=WAIT)
    with pytest.raises(OSError):
        session.heartbeat()


def test_connection_refused_leaves_no_thread():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    before_fds, before_threads = open_fds(), own_threads()
    with pytest.raises(ConnectionRefusedError):
        GatewaySession("127.0.0.1", port)
    assert own_threads() <= before_threads
    assert open_fds() <= before_fds


def test_socket_recv_reads_exactly():
    session = GatewaySession.__new__(GatewaySession)
    a, b = socket.socketpair()
    try:
        session._socket = a
        assert session._socket_recv(0) == b""
        b.sendall(b"abc")
        threading.Timer(0.1, b.sendall, (b"defg",)).start()
        assert call_within(session._socket_recv, 5) == b"abcde"
        b.close()
        assert call_within(session._socket_recv, 2) == b"fg"
        with pytest.raises(OSError, match="Session disconnect."):
            call_within(session._socket_recv, 1)
    finally:
        session.close()
        b.close()


# ---- the receive thread's quick reader of reply metas, against protobuf's parse ----

def varint(n, pad=0):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n or pad:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)
        if not n:
            pad -= 1
            if pad == 0:
                out.append(0)
                return bytes(out)


def protobuf_answer(meta):
    try:
        parsed = ResponseMeta.FromString(meta)
    except Exception:
        return None
    return (parsed.context_id, parsed.is_last)


FIELD_NUMBERS = [1, 2, 3, 4, 5, 5, 5, 6, 7, 8, 9, 15, 16, 2047, 2 ** 29 - 1, 0, 2 ** 29, 2 ** 32]
TEXTS = [b"", b"6", b"12", b"\xe4\xb8\xad", b"\xff", b"\xed\xa0\x80", b"\x00"]


@st.composite
def fields(draw, depth=0):
    number = draw(st.sampled_from(FIELD_NUMBERS))
    wire = draw(st.sampled_from([0, 0, 1, 2, 2, 2, 3, 4, 5, 6, 7]))
    key = varint(number << 3 | wire, pad=draw(st.sampled_from([0, 0, 0, 1, 4, 5])))
    if wire == 0:
        value = varint(draw(st.sampled_from([0, 1, 2, 300, 2 ** 63, 2 ** 64 - 1])),
                       pad=draw(st.sampled_from([0, 0, 1, 8, 9])))
        if draw(st.booleans()) and draw(st.booleans()):
            value = value[:-1] + bytes([value[-1] | 0x7E])  # a last byte beyond 64 bits
    elif wire in (1, 5):
        value = draw(st.binary(min_size=4 if wire == 5 else 8, max_size=4 if wire == 5 else 8))
    elif wire == 2:
        text = draw(st.sampled_from(TEXTS) | st.binary(max_size=6))
        value = varint(max(0, len(text) + draw(st.sampled_from([0, 0, 0, 1, -1])))) + text
    elif wire == 3 and depth < 3:
        body = b"".join(draw(st.lists(fields(depth + 1), max_size=3)))
        close = number if draw(st.integers(0, 5)) else draw(st.sampled_from(FIELD_NUMBERS))
        value = body + varint(close << 3 | 4)
    else:
        value = b""
    return key + value


@st.composite
def metas(draw):
    if draw(st.booleans()):
        meta = ResponseMeta(
            error_code=draw(st.integers(-2 ** 31, 2 ** 31 - 1)), error_text=draw(st.binary(max_size=4)),
            is_last=draw(st.booleans()), method_type=draw(st.integers(0, 9)),
            context_id=draw(st.sampled_from(["", "6", "123456789"])),
            tracing_key=draw(st.sampled_from(["", "t", "键"])), method_name="m").SerializeToString()
    else:
        meta = b""
    raw = b"".join(draw(st.lists(fields(), max_size=5)))
    meta = draw(st.sampled_from([raw + meta, meta + raw, raw]))
    if meta and draw(st.integers(0, 4)) == 0:
        meta = meta[:draw(st.integers(0, len(meta) - 1))]
    return meta


@settings(max_examples=3000, deadline=None)
@given(metas())
def test_quick_meta_reader_agrees_with_protobuf(meta):
    quick = session_module._read_reply_meta(meta)
    if quick is not None:
        assert quick == protobuf_answer(meta)


@pytest.mark.parametrize("meta", [
    ResponseMeta(),
    ResponseMeta(context_id="6", is_last=True),
    ResponseMeta(error_code=-5, error_text="错误".encode(), is_last=True, method_type=3,
                 context_id="4294967296", tracing_key="t-1", service_name="rpc.trader.futures",
                 method_name="query_order"),
])
def test_every_meta_a_gateway_writes_is_read_quickly(meta):
    # Only the unusual ones are left to the slower full parse.
    data = meta.SerializeToString()
    assert session_module._read_reply_meta(data) == (meta.context_id, meta.is_last)
    assert session_module._read_reply_meta(data + data) == (meta.context_id, meta.is_last)
