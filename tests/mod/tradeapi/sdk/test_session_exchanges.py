"""GatewaySession: the opening exchanges, login and logout, requests, replies and pushes."""
import json
import os
import random
import string
import subprocess
import sys
import threading
import time

import pytest

from gateway_server import (AUTH, CONFIRM, HEARTBEAT, JSON, LOGIN, LOGOUT, NOTICE, PROTOBUF,
                            PROTOCOL_AUTH, PUSH, RESPONSE, WAIT, FakeGateway, Part, call_within,
                            compress, drain, encipher)
from corvane.mod.tradeapi.sdk.common.enums import CompressType, EncryptionType
from corvane.mod.tradeapi.sdk.protogen.auth_schema import ClientAuthRsp, ProtocolConfirmReq
from corvane.mod.tradeapi.sdk.protogen.meta_schema import PushMeta, ResponseMeta

LOGIN_META = bytes.fromhex("0a0b") + b"rpc.account" + bytes.fromhex("1209") + b"user_auth" + bytes.fromhex("2a0133")
CHOICES = [(c, e) for c in (0, 1, 2, 3) for e in (0, 1, 3)]


def handshake(session, **fields):
    call_within(session.protocol_comfirm)
    call_within(session.protocol_auth)
    call_within(session.client_auth, **fields)
    call_within(session.client_login, "10001", "secret")


@pytest.mark.parametrize("compress, encryption", CHOICES)
def test_opening_exchanges_under_every_choice(open_session, gateway, compress, encryption):
    gateway.compress, gateway.encryption = compress, encryption
    gateway.auth_reply_clear = compress == 2  # replies in the clear are read as well
    session = open_session(login=False)
    handshake(session, auth_code="code-1", mac="m")
    assert (session._compress_type, session._encryption_type) == (
        CompressType(compress), EncryptionType(encryption))
    assert session._pub_key == gateway.public_key
    assert gateway.session_key == session._key
    assert (gateway.client_auth.auth_code, gateway.client_auth.mac) == ("code-1", "m")
    assert gateway.client_auth.ListFields()[2:] == []
    assert (gateway.login.client_id, gateway.login.password) == ("10001", "secret")
    wire = [(p.begin, p.packet_type, p.protocol_type, p.compress_type, p.encryption_type,
             p.meta_bytes) for p in gateway.packets]
    assert wire == [
        (b"\x0d", CONFIRM, PROTOBUF, 0, 0, b"\x2a\x01\x30"),
        (b"\x0d", PROTOCOL_AUTH, PROTOBUF, compress, 2, b"\x2a\x01\x31"),
        (b"\x0d", AUTH, PROTOBUF, compress, encryption, b"\x2a\x01\x32"),
        (b"\x0d", LOGIN, PROTOBUF, compress, encryption, LOGIN_META),
    ]
    assert gateway.packets[0].payload == ProtocolConfirmReq().SerializeToString() == b""


def test_futures_start_byte_and_aes_choice(open_session):
    gateway = FakeGateway(begin=b"\x0f", compress=1, encryption=4, protocol_type=1).start()
    try:
        session = open_session(server=gateway, login=False, begin=b"\x0f")
        call_within(session.protocol_comfirm)
        assert session._encryption_type is EncryptionType.AesBase64
        call_within(session.protocol_auth)
        with pytest.raises(KeyError):
            call_within(session.client_auth)
        time.sleep(0.05)
        assert [(p.begin, p.packet_type) for p in gateway.packets] == [
            (b"\x0f", CONFIRM), (b"\x0f", PROTOCOL_AUTH)]
    finally:
        session.close()
        gateway.close()


REFUSALS = {
    "confirmation meta": ("confirm_error", (7, "拒绝".encode()), 0, "拒绝"),
    "protocol auth meta": ("protocol_auth_error", (3, b"no key"), 1, "no key"),
    "protocol auth code": ("protocol_auth_refusal", (1, "密钥错误"), 1, "密钥错误"),
    "client auth code": ("client_auth_refusal", (2, "终端未授权"), 2, "终端未授权"),
    "login code": ("login_refusal", (1, "密码错误".encode()), 3, "密码错误"),
    "login meta": ("login_error", (500, b"busy"), 3, "busy"),
    "undecodable text": ("login_refusal", (1, b"bad \xff"), 3, "bad \ufffd"),
}


@pytest.mark.parametrize("attr, refusal, step, text", list(REFUSALS.values()), ids=list(REFUSALS))
def test_refusals_raise_assertion_error_with_the_gateway_text(open_session, gateway, attr,
                                                              refusal, step, text):
    setattr(gateway, attr, refusal)
    session = open_session(login=False)
    steps = [session.protocol_comfirm, session.protocol_auth, session.client_auth,
             lambda: session.client_login("10001", "secret")]
    for run in steps[:step]:
        call_within(run)
    with pytest.raises(AssertionError) as err:
        call_within(steps[step])
    assert str(err.value) == text
    if step == 0:
        assert (session._pub_key, session._compress_type, session._encryption_type) == (None,) * 3


def test_refusals_raise_also_without_assertions(tmp_path):
    code = """
import sys
sys.path.append(%r)
from gateway_server import FakeGateway, call_within
from corvane.mod.tradeapi.sdk.session import GatewaySession
gateway = FakeGateway().start()
gateway.client_auth_refusal = (1, "终端未授权")
session = GatewaySession("127.0.0.1", gateway.port)
try:
    call_within(session.protocol_comfirm)
    call_within(session.protocol_auth)
    call_within(session.client_auth)
except AssertionError as exc:
    print("refused:", exc)
finally:
    session.close()
    gateway.close()
""" % os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    proc = subprocess.run([sys.executable, "-O", "-c", code], cwd=str(tmp_path), capture_output=True,
                          text=True, timeout=60)
    assert proc.stdout.strip() == "refused: 终端未授权", proc.stderr


@pytest.mark.parametrize("step, error", [
    (lambda s: s.client_auth(bogus="x"), ValueError),
    (lambda s: s.client_auth(auth_code=5), TypeError),
    (lambda s: s.client_login("10001", 123), TypeError),
])
def test_bad_fields_are_refused_before_sending(open_session, gateway, step, error):
    session = open_session(login=False)
    call_within(session.protocol_comfirm)
    call_within(session.protocol_auth)
    with pytest.raises(error):
        step(session)
    time.sleep(0.05)
    assert [p.packet_type for p in gateway.packets] == [CONFIRM, PROTOCOL_AUTH]


def test_bad_choice_value_is_refused(open_session, gateway):
    gateway.encryption = 9
    session = open_session(login=False)
    with pytest.raises(ValueError):
        call_within(session.protocol_comfirm)
    assert session._compress_type is CompressType.Normal and session._encryption_type is None


def test_other_packets_before_a_reply_are_dropped(open_session, gateway):
    session = open_session(login=False)
    gateway.push(PUSH, PushMeta(method_name="early"), b"x", protocol=2)
    gateway.push(LOGIN, b"", b"x", protocol=2)
    handshake(session)
    assert session._response_cache == {}


def test_session_keys_are_fresh_and_well_formed(open_session):
    keys = set()
    for _ in range(5):
        random.seed(1)  # the key does not come from the general-purpose generator
        keys.add(open_session(login=False)._key)
    assert len(keys) == 5
    for key in keys:
        assert len(key) == len(set(key)) == 8
        assert set(key) <= set(string.ascii_letters + string.digits)


@pytest.fixture
def logged_in(open_session, gateway):
    gateway.compress, gateway.encryption = 1, 3
    return open_session()


def test_request_json_wire_and_reply(logged_in, gateway):
    gateway.script("query", lambda r: [Part({"echo": r.value})])
    meta = {"service_name": "rpc.trader.futures", "method_name": "query", "channel_key": "1234",
            "service_type": 8388608}
    rsp, value = call_within(logged_in.request_json, meta, {"名": "中", "n": [1.5]})
    assert value == {"echo": {"名": "中", "n": [1.5]}}
    assert (rsp.context_id, rsp.is_last, rsp.error_code) == ("6", True, 0)
    [request] = gateway.requests
    assert request.plain == b'{"\\u540d": "\\u4e2d", "n": [1.5]}'
    assert (request.compress_type, request.encryption_type, request.protocol_type) == (1, 3, JSON)
    assert (request.meta.service_name, request.meta.channel_key, request.meta.service_type) == (
        "rpc.trader.futures", "1234", 8388608)
    assert meta == {"service_name": "rpc.trader.futures", "method_name": "query",
                    "channel_key": "1234", "service_type": 8388608}


def test_context_ids_count_from_six(logged_in, gateway):
    for _ in range(5):
        logged_in.request_json({"method_name": "x"}, {}, one_way=True)
    gateway.wait_for(lambda g: len(g.requests) == 5)
    assert [p.meta.context_id for p in gateway.requests] == ["6", "7", "8", "9", "10"]


def test_meta_with_a_context_id_is_refused_and_uses_an_id(logged_in, gateway):
    with pytest.raises(TypeError):
        logged_in.request_json({"context_id": "99"}, {})
    with pytest.raises(TypeError):
        logged_in.request_json(None, {})
    logged_in.request_json({"method_name": "x"}, {}, one_way=True)
    gateway.wait_for(lambda g: g.requests)
    assert [p.meta.context_id for p in gateway.requests] == ["8"]


def test_one_way_returns_before_any_reply(logged_in, gateway):
    gateway.script("x", Part({"late": 1}))
    for one_way_stream in (False, True):
        rsp, value = logged_in.request_json({"method_name": "x"}, {}, one_way=True, stream=one_way_stream)
        assert (rsp, value) == (ResponseMeta(), {})
    reply = ClientAuthRsp(code=4)
    assert logged_in.request_pb({"method_name": "x"}, ClientAuthRsp(), reply, one_way=True) == (
        ResponseMeta(), reply)
    assert reply.code == 4


def test_replies_to_one_way_requests_stay_for_a_later_wait(logged_in, gateway):
    gateway.script("x", lambda r: [Part({"n": r.value["n"]})])
    for n in range(50):
        logged_in.request_json({"method_name": "x"}, {"n": n}, one_way=True)
        rsp, value = call_within(logged_in.recv_response, str(logged_in._id_counter))
        assert value == {"n": n}
    assert logged_in._response_cache == {}


def script_json(gateway, *parts):
    gateway.script("q", *parts)
    return {"method_name": "q"}


# (parts the gateway sends, stream flag) -> what the caller gets: a pair, or the list of values.
JSON_REPLIES = {
    "single part": ([Part({"a": 1})], False, ("pair", {"a": 1})),
    "remote error in a pair": ([Part("", error_code=5, error_text=b"no")], False, ("pair", "")),
    "first part not last": ([Part([1], is_last=False), Part([2])], False, ("seq", [[1], [2]])),
    "one streamed part": ([Part([1])], True, ("seq", [[1]])),
    "streamed nothing": ([Part("", is_last=False)], True, ("seq", [])),
    # An error first ends the sequence there, whether more parts follow or not.
    "streamed error first": ([Part("", error_code=3, error_text=b"e", is_last=False), Part([9])],
                             True, ("seq", [""])),
    "streamed error first alone": ([Part("", error_code=3, error_text=b"e", is_last=False)],
                                   True, ("seq", [""])),
    "error first not last": ([Part("", error_code=3, error_text=b"e", is_last=False)],
                             False, ("seq", [""])),
    "error in a later part": ([Part([1], is_last=False), Part([], error_code=2), ], True,
                              ("seq", [[1], []])),
}


@pytest.mark.parametrize("parts, stream, expected", list(JSON_REPLIES.values()), ids=list(JSON_REPLIES))
def test_request_json_replies(logged_in, gateway, parts, stream, expected):
    result = call_within(logged_in.request_json, script_json(gateway, *parts), {}, stream=stream)
    kind, values = expected
    if kind == "pair":
        rsp, value = result
        assert value == values and rsp.error_code == parts[0].error_code
    else:
        pairs = call_within(list, result)
        assert [v for _, v in pairs] == values
        assert [m.error_code for m, _ in pairs] == [p.error_code for p in parts][: len(pairs)]
        with pytest.raises(StopIteration):
            next(result)


def test_request_pb_fills_the_callers_reply(logged_in, gateway):
    gateway.script("q", lambda r: [Part(ClientAuthRsp(code=7, message=str(ClientAuthRsp.FromString(r.value).code)),
                                        protocol=PROTOBUF)])
    reply = ClientAuthRsp(message="old")
    rsp, got = call_within(logged_in.request_pb, {"method_name": "q"}, ClientAuthRsp(code=5), reply)
    assert got is reply and (reply.code, reply.message) == (7, "5")
    assert gateway.requests[0].protocol_type == PROTOBUF and rsp.is_last


def test_request_pb_sequence_shares_the_reply(logged_in, gateway):
    gateway.script("q", *[Part(ClientAuthRsp(code=n, message=str(n)), protocol=PROTOBUF,
                               is_last=n == 3) for n in (1, 2, 3)])
    reply = ClientAuthRsp()
    pairs = call_within(list, call_within(logged_in.request_pb, {"method_name": "q"},
                                          ClientAuthRsp(), reply, stream=True))
    assert [m.is_last for m, _ in pairs] == [False, False, True]
    assert all(r is reply for _, r in pairs) and reply.code == 3


@pytest.mark.parametrize("error_code, expected", [(0, 0), (4, 1)])
def test_request_pb_empty_first_part(logged_in, gateway, error_code, expected):
    gateway.script("q", Part(b"", protocol=PROTOBUF, is_last=False, error_code=error_code),
                   Part(ClientAuthRsp(code=1), protocol=PROTOBUF))
    reply = ClientAuthRsp(code=9)
    seq = call_within(logged_in.request_pb, {"method_name": "q"}, ClientAuthRsp(), reply, stream=True)
    pairs = call_within(list, seq)
    assert len(pairs) == 2 * expected
    if not expected:
        assert reply.code == 0  # cleared by the parse of the empty part


def test_concurrent_requests_get_their_own_replies(logged_in, gateway):
    gateway.script("echo", lambda r: [Part({"n": r.value["n"], "id": r.meta.context_id})])
    results = {}

    def ask(n):
        results[n] = logged_in.request_json({"method_name": "echo"}, {"n": n, "pad": "x" * 5000})

    threads = [threading.Thread(target=ask, args=(n,), daemon=True) for n in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert sorted(results) == list(range(20))
    for n, (rsp, value) in results.items():
        assert value["n"] == n and value["id"] == rsp.context_id
    assert sorted(int(p.meta.context_id) for p in gateway.requests) == list(range(6, 26))


def test_stream_parts_taken_by_another_waiter(logged_in, gateway):
    gateway.script("stream", Part([0], is_last=False))
    seq = call_within(logged_in.request_json, {"method_name": "stream"}, {}, stream=True)
    other = {}
    waiter = threading.Thread(target=lambda: other.update(
        r=logged_in.request_json({"method_name": "other"}, {})), daemon=True)
    waiter.start()
    gateway.wait_for(lambda g: len(g.requests) == 2)
    for n in (1, 2, 3):
        gateway.reply("6", Part([n], is_last=n == 3))
    gateway.reply("7", Part("theirs"))
    waiter.join(WAIT)
    assert other["r"][1] == "theirs"
    assert [v for _, v in call_within(list, seq)] == [[0], [1], [2], [3]]


@pytest.mark.parametrize("compress, encryption", [(0, 0), (1, 3), (3, 1)])
def test_streamed_replies_of_many_waiters_stay_whole_and_in_order(open_session, gateway,
                                                                  compress, encryption):
    gateway.compress, gateway.encryption = compress, encryption
    session = open_session()
    gateway.script("rows", lambda r: [Part([r.value["n"], i, "x" * 300]) for i in range(4)])
    got, failures = {}, []

    def ask(n):
        try:
            for round_ in range(3):
                key = (n, round_)
                seq = session.request_json({"method_name": "rows"}, {"n": key}, stream=True)
                got[key] = [(value[0], value[1]) for _, value in seq]
        except Exception as exc:  # reported below
            failures.append(exc)

    threads = [threading.Thread(target=ask, args=(n,), daemon=True) for n in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT * 4)
    assert not failures and not any(t.is_alive() for t in threads)
    assert got == {(n, r): [([n, r], i) for i in range(4)] for n in range(20) for r in range(3)}
    assert session._response_cache == {}


@pytest.mark.parametrize("end", ["peer drops", "close"])
def test_requests_waiting_when_the_session_ends_all_fail(logged_in, gateway, end):
    gateway.script("rows", Part([0], is_last=False))
    seq = call_within(logged_in.request_json, {"method_name": "rows"}, {}, stream=True)
    next(seq)
    errors = []

    def ask():
        try:
            logged_in.request_json({"method_name": "silent"}, {})
        except RuntimeError as exc:
            errors.append(str(exc))

    waiters = [threading.Thread(target=ask, daemon=True) for _ in range(8)]
    for w in waiters:
        w.start()
    gateway.wait_for(lambda g: len(g.requests) == 9)
    started = time.monotonic()
    gateway.drop() if end == "peer drops" else logged_in.close()
    for w in waiters:
        w.join(WAIT)
    assert errors == ["服务端连接断开。"] * 8 and time.monotonic() - started < 2
    with pytest.raises(RuntimeError, match="服务端连接断开。"):
        call_within(next, seq)


EXIT_WITH_WAITERS = """
import queue, sys, threading
sys.path.insert(0, %r)
from gateway_server import FakeGateway
from corvane.mod.tradeapi.sdk.common.enums import PacketType
from corvane.mod.tradeapi.sdk.session import GatewaySession

gateway = FakeGateway(compress=1, encryption=3).start()
pushes = queue.SimpleQueue()
s = GatewaySession("127.0.0.1", gateway.port, packet_queue={PacketType.Push: pushes})
s.protocol_comfirm(); s.protocol_auth(); s.client_auth(); s.client_login("1", "2")

def ask():
    try:
        s.request_json({"method_name": "silent"}, {})
    except RuntimeError:
        pass

def take_push():
    try:
        s.recv_packet(queue=pushes)
    except RuntimeError:
        pass

for target in [ask] * 8 + [take_push] * 4:
    threading.Thread(target=target, daemon=True).start()
gateway.wait_for(lambda g: len(g.requests) == 8)
gateway.drop()
print("exiting")
"""


def test_interpreter_exit_with_daemon_threads_waiting(run_python):
    # Daemon threads wait for replies and pushes while the peer goes and the program ends: the
    # waits end, and the process exits cleanly whichever comes first.
    code = EXIT_WITH_WAITERS % os.path.dirname(sys.modules[FakeGateway.__module__].__file__)
    for _ in range(3):
        proc = run_python(code)
        assert (proc.returncode, proc.stdout.strip()) == (0, "exiting")
        assert "Fatal" not in proc.stderr and "FATAL" not in proc.stderr


def test_a_dropped_sequence_leaves_later_requests_alone(logged_in, gateway):
    gateway.script("rows", Part([0], is_last=False))
    seq = call_within(logged_in.request_json, {"method_name": "rows"}, {}, stream=True)
    assert next(seq)[1] == [0]
    del seq
    gateway.reply("6", Part([1], is_last=True))
    gateway.script("one", Part({"ok": 1}))
    assert call_within(logged_in.request_json, {"method_name": "one"}, {})[1] == {"ok": 1}
    assert [value for _, value in logged_in._response_cache.values()] in ([], [[1]])


def test_push_and_logout_send_one_packet_each(logged_in, gateway):
    assert logged_in.push_pb({"method_name": "tick", "service_name": "s"}, ClientAuthRsp(code=2)) is None
    assert logged_in.client_logout() is None
    gateway.wait_for(lambda g: len(g.packets) == 6)
    push, logout = gateway.packets[4:]
    assert (push.packet_type, push.meta.method_name, push.meta.service_name) == (PUSH, "tick", "s")
    assert ClientAuthRsp.FromString(push.value).code == 2
    assert (logout.packet_type, logout.meta_bytes, logout.plain) == (LOGOUT, b"\x2a\x01\x34", b"")
    with pytest.raises(ValueError):
        logged_in.push_pb({"context_id": "1"}, ClientAuthRsp())


def send_undecodable(gateway, context_id):
    """A reply to `context_id` whose payload deciphers and uncompresses but is no JSON."""
    payload = encipher(gateway.encryption, compress(gateway.compress, b"{not json"),
                       gateway.session_key)
    gateway.send(RESPONSE, ResponseMeta(context_id=context_id, is_last=True), payload, JSON,
                 gateway.compress, gateway.encryption)


def test_bad_replies_to_one_way_requests_fail_no_other_request(logged_in, gateway):
    gateway.script("echo", lambda r: [Part({"n": r.value["n"]})])
    gateway.script("bad", lambda r: send_undecodable(gateway, r.meta.context_id) or [])
    failures, done = [], []

    def ask(worker):
        for n in range(worker * 100, worker * 100 + 25):
            logged_in.request_json({"method_name": "bad"}, {}, one_way=True)
            try:
                value = logged_in.request_json({"method_name": "echo"}, {"n": n})[1]
                assert value == {"n": n}
            except Exception as exc:  # collected for the assertion below
                failures.append(repr(exc))
        done.append(worker)

    threads = [threading.Thread(target=ask, args=(w,), daemon=True) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(4 * WAIT)
    assert (failures, sorted(done)) == ([], list(range(8)))
    # The bad reply fails whoever asks for its own id, and only once.
    logged_in.request_json({"method_name": "bad"}, {}, one_way=True)
    bad_id = str(logged_in._id_counter)
    assert call_within(logged_in.request_json, {"method_name": "echo"}, {"n": -1})[1] == {"n": -1}
    with pytest.raises(ValueError):
        call_within(logged_in.recv_response, bad_id)
    gateway.reply(bad_id, Part({"again": 1}))
    assert call_within(logged_in.recv_response, bad_id)[1] == {"again": 1}


def test_pushes_and_notices_arriving_while_a_request_waits_are_dropped(logged_in, gateway):
    def answer(request):
        time.sleep(0.3)  # the request waits by now
        gateway.push(PUSH, PushMeta(method_name="p"), {"k": 1})
        gateway.push(NOTICE, PushMeta(method_name="n"), {"k": 2})
        gateway.reply("999", Part({"theirs": 1}))
        return [Part({"mine": 1})]

    gateway.script("q", answer)
    for _ in range(3):
        assert call_within(logged_in.request_json, {"method_name": "q"}, {})[1] == {"mine": 1}
    # Only the replies of another id stay, for their own waiter.
    assert {code for code, _ in drain(logged_in._queue)} == {RESPONSE}


def group_then(meta, field=9, inner=b"\x08\x01"):
    """`meta` serialized after an unknown group field (wire types 3 and 4)."""
    return bytes([field << 3 | 3]) + inner + bytes([field << 3 | 4]) + meta.SerializeToString()


@pytest.mark.parametrize("inner", [b"", b"\x08\x01", b"\x2a\x01\x37", b"\x53\x5b\x5c\x54"])
def test_a_reply_meta_with_an_unknown_group_reaches_its_request(logged_in, gateway, inner):
    def answer(request):
        meta = ResponseMeta(context_id=request.meta.context_id, is_last=True)
        gateway.send(RESPONSE, group_then(meta, inner=inner), gateway.encode({"ok": 1}), JSON,
                     gateway.compress, gateway.encryption)
        return []

    gateway.script("q", answer)
    rsp, value = call_within(logged_in.request_json, {"method_name": "q"}, {})
    assert (rsp.context_id, value) == ("6", {"ok": 1})


def test_a_sequence_read_by_two_threads_at_once_hands_each_part_once(logged_in, gateway):
    gateway.script("rows", Part([0], is_last=False))
    seq = call_within(logged_in.request_json, {"method_name": "rows"}, {}, stream=True)
    got, refused = [], []

    def read():
        try:
            got.append(next(seq)[1])
        except ValueError as exc:
            refused.append(str(exc))

    first = threading.Thread(target=read, daemon=True)
    first.start()
    first.join(WAIT)
    waiting = threading.Thread(target=read, daemon=True)
    waiting.start()
    time.sleep(0.3)  # it waits for the next part now
    call_within(read)
    gateway.reply("6", Part([1], is_last=False))
    waiting.join(WAIT)
    gateway.reply("6", Part([2], is_last=True))
    assert (got, refused) == ([[0], [1]], ["generator already executing"])
    assert [value for _, value in call_within(list, seq)] == [[2]]


# A child process makes many requests whose replies stop before their last part, then one
# more that the gateway answers only after a late part for every earlier request, and waits
# for an unrequested reply sent after them all. It reports how much its heap grew across the
# requests and across the late parts, the two replies and what its reply cache holds.
ENDED_EARLY = """
import ctypes, json, sys
from corvane.mod.tradeapi.sdk.protogen.auth_schema import ClientAuthRsp
from corvane.mod.tradeapi.sdk.session import GatewaySession


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost").split()]


libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo


def heap():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


s = GatewaySession("127.0.0.1", %(port)d)
s.protocol_comfirm(); s.protocol_auth(); s.client_auth(); s.client_login("1", "2")
cut = {"method_name": "cut"}


def ask(n):
    for _ in range(n):
        %(ask)s


ask(2000)
before = heap()
ask(%(count)d)
grown = heap() - before
tail = s.request_json({"method_name": "late"}, {})[1]
end = s.recv_response("end")[1]
late = heap() - before - grown
cached = {key: value for key, (_, value) in s._response_cache.items()}
s.close()
print(json.dumps({"grown": grown, "late": late, "tail": [tail, end], "cached": cached}))
"""

# How a request ends before its reply's last part: (what the caller does, the first part).
ENDED_EARLY_CASES = {
    "empty first part, not last": (
        "assert list(s.request_json(cut, {})) == []", Part("", is_last=False)),
    "empty protobuf first part, streamed": (
        "assert list(s.request_pb(cut, ClientAuthRsp(), ClientAuthRsp(), stream=True)) == []",
        Part(b"", is_last=False, protocol=PROTOBUF)),
    "error first in a JSON stream": (
        "assert [v for _, v in s.request_json(cut, {}, stream=True)] == ['']",
        Part("", error_code=3, error_text=b"e", is_last=False)),
    "sequence dropped after its first part": (
        "assert next(s.request_json(cut, {}, stream=True))[1] == [0]", Part([0], is_last=False)),
    "one-way requests in between": (
        "list(s.request_json(cut, {})); s.request_json({'method_name': 'quiet'}, {}, one_way=True)",
        Part("", is_last=False)),
}


@pytest.mark.parametrize("ask, first", list(ENDED_EARLY_CASES.values()),
                         ids=list(ENDED_EARLY_CASES))
def test_replies_ended_early_leave_bounded_state_and_late_parts_are_dropped(gateway, run_python,
                                                                             ask, first):
    cut_ids, quiet_ids = [], []
    gateway.script("cut", lambda r: cut_ids.append(r.meta.context_id) or [first])
    # A heartbeat answers a one-way request: with nothing sent back at all, the next request
    # would wait for the gateway's delayed acknowledgement.
    gateway.script("quiet", lambda r: quiet_ids.append(r.meta.context_id)
                   or gateway.send(HEARTBEAT) or [])

    def late(r):
        for context_id in cut_ids:
            gateway.reply(context_id, Part({"late": context_id}, is_last=False))
        if quiet_ids:  # a one-way request's reply still waits for whoever asks for its id
            gateway.reply(quiet_ids[-1], Part({"quiet": 1}))
        gateway.reply("end", Part({"end": 1}))  # waiting for it takes in all before it
        return [Part({"tail": 1})]

    gateway.script("late", late)
    count = 10_000
    script = ENDED_EARLY % {"port": gateway.port, "ask": ask, "count": count}
    got = json.loads(run_python(script).stdout)
    assert len(cut_ids) == count + 2000
    assert got["tail"] == [{"tail": 1}, {"end": 1}]
    assert got["cached"] == ({quiet_ids[-1]: {"quiet": 1}} if quiet_ids else {})
    # A few hundred bytes of noise at most; remembering each id or caching each late part
    # costs far more.
    assert got["grown"] < 100_000, got
    assert got["late"] < 100_000, got


@pytest.mark.parametrize("counter, cut_id, quiet_id", [(5, "6", "7"), (5.0, "6.0", "7.0")],
                         ids=["counter", "counter set to a float"])
def test_no_part_of_an_ended_claim_is_cached_but_one_way_replies_are(logged_in, gateway, counter,
                                                                     cut_id, quiet_id):
    logged_in._id_counter = counter
    gateway.script("cut", Part("", is_last=False))
    assert list(call_within(logged_in.request_json, {"method_name": "cut"}, {})) == []
    logged_in.request_json({"method_name": "quiet"}, {}, one_way=True)
    for part in (Part([1], is_last=False), Part([2], is_last=True), Part([3], is_last=False)):
        gateway.reply(cut_id, part)
    gateway.reply(quiet_id, Part({"quiet": 1}))
    gateway.reply("end", Part({"end": 1}))
    assert call_within(logged_in.recv_response, "end")[1] == {"end": 1}
    assert {key: value for key, (_, value) in logged_in._response_cache.items()} == {
        quiet_id: {"quiet": 1}}


def test_threads_cutting_replies_short_leave_one_way_replies_to_their_waiters(logged_in, gateway):
    # Many threads draw ids at once, one-way ids falling between the claimed ones.
    cut_ids, quiet_ids = [], []
    gateway.script("cut", lambda r: cut_ids.append(r.meta.context_id) or [Part("", is_last=False)])
    gateway.script("quiet", lambda r: quiet_ids.append(r.meta.context_id) or [])
    failures = []

    def ask():
        try:
            for _ in range(40):
                assert list(logged_in.request_json({"method_name": "cut"}, {})) == []
                logged_in.request_json({"method_name": "quiet"}, {}, one_way=True)
        except Exception as exc:  # reported below
            failures.append(exc)

    threads = [threading.Thread(target=ask, daemon=True) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(4 * WAIT)
    gateway.wait_for(lambda g: len(quiet_ids) == 320)
    assert failures == []
    for context_id in cut_ids:
        gateway.reply(context_id, Part({"late": context_id}))
    for context_id in quiet_ids:
        gateway.reply(context_id, Part({"quiet": context_id}))
    gateway.reply("end", Part({"end": 1}))
    assert call_within(logged_in.recv_response, "end")[1] == {"end": 1}
    assert {key: value for key, (_, value) in logged_in._response_cache.items()} == {
        context_id: {"quiet": context_id} for context_id in quiet_ids}
