"""Request/response round trips through GatewaySession against a raw socket echo of the same
sizes and the same path in plain Python, over loopback, in one run. Pin it to one CPU: round
trips on a shared machine swing with the CPUs' wake-ups otherwise.

    taskset -c 5 .venv/bin/python bench/bench_gateway_session.py

The peer runs in a child process (so it takes no GIL from the client). It answers the opening
exchanges, then echoes every request as its response: the same payload bytes under a
ResponseMeta with the request's context id, so its own cost is a header rewrite in both modes.
The raw echo client writes the body's size in bytes (after a 4-byte length) and reads as many
bytes back; the threaded raw echo reads them on a reader thread that hands each reply over a
queue, as any receive-thread design must. "Via the queue" is the session's reply taken the
way an unclaimed one is (a one-way request, then recv_response): through the default queue
instead of the direct hand-over to the waiting request. The Python session (PySession) is the
same request path written in plain Python. Best of several rounds, the contenders alternating.
"""
import json
import multiprocessing
import queue
from queue import Empty
import random
import socket
import string
import struct
import sys
import threading
import time

from corvane.mod.tradeapi.sdk.common.compress import compress_facory
from corvane.mod.tradeapi.sdk.common.encryption import encryption_factory
from corvane.mod.tradeapi.sdk.common.enums import (CompressType, EncryptionType, PacketType,
                                                   ProtocolType)
from corvane.mod.tradeapi.sdk.protogen.meta_schema import RequestMeta, ResponseMeta
from corvane.mod.tradeapi.sdk.utils import NameDict

HEADER = struct.Struct("<cIBBBBI")
ROUNDS = 7


def best_of(trip, n):
    """Seconds per call of `trip`: the best of ROUNDS runs of n calls."""
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(n):
            trip()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def _read(conn, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = conn.recv_into(view[got:])
        if not k:
            raise EOFError
        got += k
    return bytes(buf)


def peer(listener, compress, encryption):
    from Crypto.PublicKey import RSA

    from corvane.mod.tradeapi.sdk.protogen import account_pb2, auth_schema, meta_schema

    public = RSA.generate(1024).publickey().export_key().decode()

    def send(conn, packet_type, protocol, c, e, meta, payload):
        meta = meta.SerializeToString()
        conn.sendall(HEADER.pack(b"\x0d", 13 + len(meta) + len(payload), packet_type, protocol, c,
                                 e, len(meta)) + meta + payload)

    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        first = conn.recv(1, socket.MSG_PEEK)
        try:
            if first == b"E":  # raw echo client
                conn.recv(1)
                while True:
                    size = struct.unpack("<I", _read(conn, 4))[0]
                    conn.sendall(_read(conn, size))
            while True:
                head = _read(conn, 13)
                _, total, ptype, proto, c, e, mlen = HEADER.unpack(head)
                meta = meta_schema.RequestMeta.FromString(_read(conn, mlen))
                payload = _read(conn, total - 13 - mlen)
                ok = meta_schema.ResponseMeta(context_id=meta.context_id, is_last=True)
                if ptype == 1:
                    send(conn, 1, 1, 0, 0, ok, auth_schema.ProtocolConfirmRsp(
                        protocol_content=public, compress_type=compress,
                        encryption_type=encryption).SerializeToString())
                elif ptype == 2:
                    send(conn, 2, 1, 0, 0, ok, auth_schema.ProtocolAuthRsp().SerializeToString())
                elif ptype == 3:
                    send(conn, 3, 1, 0, 0, ok, auth_schema.ClientAuthRsp().SerializeToString())
                elif ptype == 4:
                    send(conn, 8, 1, 0, 0, ok, account_pb2.UserAuthRsp().SerializeToString())
                elif ptype == 7:
                    send(conn, 8, proto, c, e, ok, payload)
        except (EOFError, OSError):
            conn.close()


def body_of(size):
    """A JSON map whose text is `size` bytes, of letters and digits that compress little."""
    rnd = random.Random(size)
    base = {"rows": ""}
    pad = size - len(json.dumps(base))
    return {"rows": "".join(rnd.choice(string.ascii_letters + string.digits) for _ in range(pad))}


def time_session(port, body, n):
    """Seconds per request_json round trip, the same through the default queue, and the size
    of one request packet on the wire."""
    from corvane.mod.tradeapi.sdk.session import GatewaySession

    s = GatewaySession("127.0.0.1", port)
    s._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.protocol_comfirm()
    s.protocol_auth()
    s.client_auth()
    s.client_login("10001", "secret")
    meta = {"service_name": "rpc.bench", "method_name": "echo"}

    def queued():
        s.request_json(meta, body, one_way=True)
        return s.recv_response(str(s._id_counter))

    for trip in (lambda: s.request_json(meta, body), queued):
        rsp, value = trip()
        assert value == body and rsp.is_last, "the echo came back changed"
    best = best_of(lambda: s.request_json(meta, body), n)
    via_queue = best_of(queued, n)
    wire = 13 + len(s._encode_json_data(body, s._compress_type, s._encryption_type, s._key))
    s.close()
    s._recv_d.join()
    return best, via_queue, wire


class PySession:
    """The same request path written in plain Python from the session's description, without
    the test peer's extras: struct headers, three reads per packet on a receive thread,
    queue.Queue, codecs looked up per payload, recv_packet with its type filter and failure
    record, recv_response polling every 0.1 s into the reply cache. The peer needs no opening
    exchange for requests."""

    def __init__(self, port, compress, encryption):
        self._socket = socket.create_connection(("127.0.0.1", port))
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.begin = b"\x0d"
        self.packet_queue = {}
        self._queue = queue.Queue()
        self._id_counter = 5
        self._response_cache = {}
        self._key = "a1B2c3D4"
        self._compress_type = CompressType(compress)
        self._encryption_type = EncryptionType(encryption)
        self._recv_d = threading.Thread(target=self._recv_data, daemon=True)
        self._recv_d.start()

    def _socket_recv(self, length):
        if length <= 0:
            return b""
        data = self._socket.recv(length)
        if not data:
            raise OSError("Session disconnect.")
        while len(data) < length:
            more = self._socket.recv(length - len(data))
            if not more:
                raise OSError("Session disconnect.")
            data += more
        return data

    def _recv_data(self):
        try:
            while True:
                head = self._socket_recv(13)
                begin, total, ptype, proto, c, e, mlen = HEADER.unpack(head)
                if begin != self.begin or total - mlen - 13 < 0:
                    continue
                meta = self._socket_recv(mlen)
                data = self._socket_recv(total - mlen - 13)
                if ptype == PacketType.Heartbeat.value:
                    continue
                record = NameDict(packet_type=PacketType(ptype), protocol_type=ProtocolType(proto),
                                  compress_type=CompressType(c), encryption_type=EncryptionType(e),
                                  meta=meta, data=data)
                self.packet_queue.get(record.packet_type, self._queue).put((ptype, record))
        except OSError:
            self._queue.put((-1, "服务端连接断开。"))

    def _get_context_id(self):
        self._id_counter += 1
        return str(self._id_counter)

    def _encode_json_data(self, pb, compress_type, encryption_type, key):
        data = compress_facory(compress_type).compress(json.dumps(pb))
        return encryption_factory(encryption_type).encode(data, key)

    def _decode_json_data(self, response, key=None):
        data = encryption_factory(response.encryption_type).decode(response.data, key)
        text = compress_facory(response.compress_type).uncompress(data).decode("utf-8")
        return json.loads(text) if text else text

    def send_packet(self, packet_type, protocol_type, compress_type, encryption_type, meta, data,
                    key=None):
        payload = self._encode_json_data(data, compress_type, encryption_type, key)
        meta_bytes = meta.SerializeToString()
        self._socket.sendall(HEADER.pack(self.begin, 13 + len(meta_bytes) + len(payload),
                                         packet_type.value, protocol_type.value,
                                         compress_type.value, encryption_type.value,
                                         len(meta_bytes)) + meta_bytes + payload)

    def recv_packet(self, packet_type=None, key=None, queue=None, timeout=None):
        q = queue or self._queue
        key = key or self._key
        while True:
            code, record = q.get(timeout=timeout)
            if code < 0:
                raise RuntimeError(record)
            if packet_type is not None and record.packet_type is not packet_type:
                continue
            try:
                return record.meta, self._decode_json_data(record, key)
            except Exception as exc:
                self.logger_error("recv_packet_fail", exc)
                raise

    def logger_error(self, tag, exc):
        pass

    def recv_response(self, context_id):
        while True:
            if context_id in self._response_cache:
                return self._response_cache.pop(context_id)
            try:
                meta, value = self.recv_packet(PacketType.Response, self._key, None, 0.1)
            except Empty:
                continue
            rsp = ResponseMeta()
            rsp.ParseFromString(meta)
            self._response_cache[rsp.context_id] = (rsp, value)

    def request_json(self, meta, args, one_way=False, stream=False):
        req = RequestMeta(context_id=self._get_context_id(), **meta)
        self.send_packet(PacketType.Request, ProtocolType.Json, self._compress_type,
                         self._encryption_type, req, args, self._key)
        rsp_meta, d = self.recv_response(req.context_id)
        if not stream and rsp_meta.is_last:
            return rsp_meta, d
        raise NotImplementedError("streamed replies are not timed here")

    def close(self):
        self._socket.shutdown(socket.SHUT_RDWR)
        self._socket.close()
        self._recv_d.join()


def time_python(port, body, n, compress, encryption):
    s = PySession(port, compress, encryption)
    meta = {"service_name": "rpc.bench", "method_name": "echo"}
    assert s.request_json(meta, body)[1] == body, "the echo came back changed"
    best = best_of(lambda: s.request_json(meta, body), n)
    s.close()
    return best


def echo_client(port):
    """A connection that the peer treats as a raw echo client."""
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.sendall(b"E")
    return c


def time_raw(port, size, n):
    c = echo_client(port)
    payload = bytes(size)
    msg = struct.pack("<I", size) + payload
    c.sendall(msg)
    assert _read(c, size) == payload, "the echo came back changed"

    def trip():
        c.sendall(msg)
        _read(c, size)

    best = best_of(trip, n)
    c.close()
    return best


def time_raw_threaded(port, size, n):
    c = echo_client(port)
    replies = queue.SimpleQueue()

    def reader():
        try:
            while True:
                replies.put(_read(c, size))
        except (EOFError, OSError):
            pass

    thread = threading.Thread(target=reader)
    thread.start()
    msg = struct.pack("<I", size) + bytes(size)

    def trip():
        c.sendall(msg)
        replies.get()

    best = best_of(trip, n)
    c.shutdown(socket.SHUT_RDWR)
    c.close()
    thread.join()
    return best


def main():
    import os

    print("CPUs: %s; load average %.1f" % (sorted(os.sched_getaffinity(0)), os.getloadavg()[0]))
    ctx = multiprocessing.get_context("fork")
    print("| codecs | body bytes | wire bytes | session us | via the queue us | Python session us"
          " | session / Python | raw echo us | session / raw | threaded echo us |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for label, compress, encryption in (("Normal", 0, 0), ("DES + snappy", 1, 3)):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        child = ctx.Process(target=peer, args=(listener, compress, encryption), daemon=True)
        child.start()
        try:
            for size, n in ((200, 3000), (64 * 1024, 300)):
                body = body_of(size)
                times = {"session": [], "queue": [], "python": [], "raw": []}
                wire = 0
                for _ in range(2):
                    session_s, queue_s, wire = time_session(port, body, n)
                    times["session"].append(session_s)
                    times["queue"].append(queue_s)
                    times["python"].append(time_python(port, body, n, compress, encryption))
                    times["raw"].append(time_raw(port, size, n))
                threaded = time_raw_threaded(port, size, n)
                s, q, py, r = (min(times[k]) for k in ("session", "queue", "python", "raw"))
                print("| %s | %d | %d | %.1f | %.1f | %.1f | %.2fx | %.1f | %.2fx | %.1f |" % (
                    label, size, wire, s * 1e6, q * 1e6, py * 1e6, s / py, r * 1e6, s / r,
                    threaded * 1e6))
                sys.stdout.flush()
        finally:
            child.terminate()
            child.join()
            listener.close()


if __name__ == "__main__":
    main()
