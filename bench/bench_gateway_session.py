"""Request/response round trips through GatewaySession against a raw socket echo of the same
sizes, over loopback, in one run.

    .venv/bin/python bench/bench_gateway_session.py

The peer runs in a child process (so it takes no GIL from the client). It answers the opening
exchanges, then echoes every request as its response: the same payload bytes under a
ResponseMeta with the request's context id, so its own cost is a header rewrite in both modes.
The raw echo client writes the body's size in bytes (after a 4-byte length) and reads as many
bytes back; the threaded raw echo reads them on a reader thread that hands each reply over a
queue, as any receive-thread design must. The last column is the same request path written
in Python (PySession). Best of several rounds, the contenders alternating.
"""
import json
import multiprocessing
import queue
import random
import socket
import string
import struct
import sys
import threading
import time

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
    from corvane.mod.tradeapi.sdk.session import GatewaySession

    s = GatewaySession("127.0.0.1", port)
    s._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.protocol_comfirm()
    s.protocol_auth()
    s.client_auth()
    s.client_login("10001", "secret")
    meta = {"service_name": "rpc.bench", "method_name": "echo"}
    rsp, value = s.request_json(meta, body)
    assert value == body and rsp.is_last, "the echo came back changed"
    best = best_of(lambda: s.request_json(meta, body), n)
    # The size of one request packet on the wire, for the raw echo.
    wire = 13 + len(s._encode_json_data(body, s._compress_type, s._encryption_type, s._key))
    s.close()
    s._recv_d.join()
    return best, wire


class PySession:
    """The same request path written in Python, as the session's Parts describe it: struct
    headers, three reads per packet on a receive thread, queue.Queue, the same codecs and
    messages. The peer needs no opening exchange for requests."""

    def __init__(self, port, compress, encryption):
        from corvane.mod.tradeapi.sdk.common.enums import CompressType, EncryptionType

        self._socket = socket.create_connection(("127.0.0.1", port))
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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
        from corvane.mod.tradeapi.sdk.common.enums import (CompressType, EncryptionType,
                                                           PacketType, ProtocolType)
        from corvane.mod.tradeapi.sdk.utils import NameDict

        try:
            while True:
                head = self._socket_recv(13)
                _, total, ptype, proto, c, e, mlen = HEADER.unpack(head)
                meta = self._socket_recv(mlen)
                data = self._socket_recv(total - mlen - 13)
                if ptype == 6:
                    continue
                record = NameDict(packet_type=PacketType(ptype), protocol_type=ProtocolType(proto),
                                  compress_type=CompressType(c), encryption_type=EncryptionType(e),
                                  meta=meta, data=data)
                self._queue.put((ptype, record))
        except OSError:
            self._queue.put((-1, "服务端连接断开。"))

    def request_json(self, meta, args):
        from corvane.mod.tradeapi.sdk.common.compress import compress_facory
        from corvane.mod.tradeapi.sdk.common.encryption import encryption_factory
        from corvane.mod.tradeapi.sdk.protogen.meta_schema import RequestMeta

        self._id_counter += 1
        context_id = str(self._id_counter)
        req = RequestMeta(context_id=context_id, **meta)
        payload = compress_facory(self._compress_type).compress(json.dumps(args))
        payload = encryption_factory(self._encryption_type).encode(payload, self._key)
        meta_bytes = req.SerializeToString()
        self._socket.sendall(HEADER.pack(b"\x0d", 13 + len(meta_bytes) + len(payload), 7, 0,
                                         self._compress_type.value, self._encryption_type.value,
                                         len(meta_bytes)) + meta_bytes + payload)
        return self.recv_response(context_id)

    def recv_response(self, context_id):
        from corvane.mod.tradeapi.sdk.common.compress import compress_facory
        from corvane.mod.tradeapi.sdk.common.encryption import encryption_factory
        from corvane.mod.tradeapi.sdk.protogen.meta_schema import ResponseMeta

        while True:
            if context_id in self._response_cache:
                return self._response_cache.pop(context_id)
            try:
                code, record = self._queue.get(timeout=0.1)
            except queue.Empty:
                continue
            if code < 0:
                raise RuntimeError(record)
            data = encryption_factory(record.encryption_type).decode(record.data, self._key)
            text = compress_facory(record.compress_type).uncompress(data).decode("utf-8")
            value = json.loads(text) if text else text
            rsp = ResponseMeta()
            rsp.ParseFromString(record.meta)
            self._response_cache[rsp.context_id] = (rsp, value)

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
    ctx = multiprocessing.get_context("fork")
    print("| codecs | body bytes | wire bytes | session us | raw echo us | ratio | threaded echo us"
          " | Python session us |")
    print("|---|---|---|---|---|---|---|---|")
    for label, compress, encryption in (("Normal", 0, 0), ("DES + snappy", 1, 3)):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        child = ctx.Process(target=peer, args=(listener, compress, encryption), daemon=True)
        child.start()
        try:
            for size, n in ((200, 3000), (64 * 1024, 500)):
                body = body_of(size)
                session_s, wire = time_session(port, body, n)
                raw_s = time_raw(port, size, n)
                session_s2, _ = time_session(port, body, n)
                raw_s2 = time_raw(port, size, n)
                threaded = time_raw_threaded(port, size, n)
                python = time_python(port, body, n, compress, encryption)
                s, r = min(session_s, session_s2), min(raw_s, raw_s2)
                print("| %s | %d | %d | %.1f | %.1f | %.2fx | %.1f | %.1f |" % (
                    label, size, wire, s * 1e6, r * 1e6, s / r, threaded * 1e6, python * 1e6))
                sys.stdout.flush()
        finally:
            child.terminate()
            child.join()
            listener.close()


if __name__ == "__main__":
    main()
