"""Request/response round trips through GatewaySession against a raw socket echo of the same
sizes, over loopback, in one run.

    .venv/bin/python bench/bench_gateway_session.py

The peer runs in a child process (so it takes no GIL from the client). It answers the opening
exchanges, then echoes every request as its response: the same payload bytes under a
ResponseMeta with the request's context id, so its own cost is a header rewrite in both modes.
The raw echo client writes the body's size in bytes (after a 4-byte length) and reads as many
bytes back; the threaded raw echo reads them on a reader thread that hands each reply over a
queue, as any receive-thread design must. Best of several rounds, the contenders alternating.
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
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(n):
            s.request_json(meta, body)
        best = min(best, (time.perf_counter() - start) / n)
    # The size of one request packet on the wire, for the raw echo.
    wire = 13 + len(s._encode_json_data(body, s._compress_type, s._encryption_type, s._key))
    s.close()
    s._recv_d.join()
    return best, wire


def time_raw(port, size, n):
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.sendall(b"E")
    payload = bytes(size)
    msg = struct.pack("<I", size) + payload
    best = float("inf")
    c.sendall(msg)
    assert _read(c, size) == payload, "the echo came back changed"
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(n):
            c.sendall(msg)
            _read(c, size)
        best = min(best, (time.perf_counter() - start) / n)
    c.close()
    return best


def time_raw_threaded(port, size, n):
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.sendall(b"E")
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
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(n):
            c.sendall(msg)
            replies.get()
        best = min(best, (time.perf_counter() - start) / n)
    c.shutdown(socket.SHUT_RDWR)
    c.close()
    thread.join()
    return best


def main():
    ctx = multiprocessing.get_context("fork")
    print("| codecs | body bytes | wire bytes | session us | raw echo us | ratio | threaded echo us |")
    print("|---|---|---|---|---|---|---|")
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
                s, r = min(session_s, session_s2), min(raw_s, raw_s2)
                print("| %s | %d | %d | %.1f | %.1f | %.2fx | %.1f |" % (
                    label, size, wire, s * 1e6, r * 1e6, s / r, threaded * 1e6))
                sys.stdout.flush()
        finally:
            child.terminate()
            child.join()
            listener.close()


if __name__ == "__main__":
    main()
