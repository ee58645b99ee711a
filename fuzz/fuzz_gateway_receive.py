"""Fuzzes the receive path of GatewaySession: random and mutated byte streams go through a
socket pair into the receive loop, then every queued packet is decoded as a taker would
(recv_packet for each item, recv_response for the Response packets).

    .venv/bin/pip install -e '.[fuzz]'   # or: .venv/bin/pip install atheris
    .venv/bin/python fuzz/fuzz_gateway_receive.py -runs=1000000 CORPUS_DIR

An empty CORPUS_DIR is first filled with well-formed streams (every compression and cipher
under the harness's session key). A finding is an exception outside the expected decoding and
framing errors, a crash, a hang (use -timeout=), or memory beyond the bounds (-rss_limit_mb=).
"""
import base64
import gzip
import json
import os
import queue
import socket
import struct
import sys
import zlib

import atheris

with atheris.instrument_imports():
    import lz4.frame
    import snappy
    from Crypto.Cipher import DES
    from google.protobuf.message import DecodeError

    from corvane.mod.tradeapi.sdk import session as session_module
    from corvane.mod.tradeapi.sdk.common import compress as compress_module
    from corvane.mod.tradeapi.sdk.protogen.meta_schema import ResponseMeta
    from corvane.mod.tradeapi.sdk.session import GatewaySession

KEY = "a1B2c3D4"
HEADER = struct.Struct("<cIBBBBI")
# Bounds small enough that an input can reach them.
session_module.MAX_PACKET_SIZE = 1 << 20
compress_module.MAX_UNCOMPRESSED_SIZE = 1 << 20
# What bad bytes may raise: enumeration and codec errors (ValueError, KeyError; IndexError for
# a DES text that decodes to nothing), the decompressors' own errors (snappy, zlib, gzip's
# OSError and EOFError, lz4's RuntimeError), and protobuf's parse error of a reply meta.
EXPECTED = (ValueError, KeyError, IndexError, EOFError, OSError, RuntimeError, DecodeError,
            snappy.UncompressError, zlib.error)


class Quiet:
    def __getattr__(self, level):
        return lambda tag, extra=None: None


def frame(packet_type, protocol, comp, enc, meta, payload, begin=b"\x0d"):
    return HEADER.pack(begin, 13 + len(meta) + len(payload), packet_type, protocol, comp, enc,
                       len(meta)) + meta + payload


def encode(comp, enc, raw):
    raw = {0: lambda b: b, 1: snappy.compress, 2: gzip.compress, 3: lz4.frame.compress}[comp](raw)
    if enc == 1:
        return base64.b64encode(raw)
    if enc == 3:
        pad = 8 - len(raw) % 8
        return base64.b64encode(DES.new(KEY.encode(), DES.MODE_ECB).encrypt(raw + bytes([pad]) * pad))
    return raw


def seeds():
    meta = ResponseMeta(context_id="7", is_last=True, error_text="错".encode()).SerializeToString()
    body = json.dumps({"rows": [{"名": i, "v": i * 1.5} for i in range(20)]}).encode()
    out = []
    for comp in range(4):
        for enc in (0, 1, 3):
            for protocol in (0, 1, 2):
                stream = frame(8, protocol, comp, enc, meta, encode(comp, enc, body))
                stream += frame(6, 2, 0, 1, b"", b"") + frame(9, 0, comp, enc, b"", encode(comp, enc, b"[]"))
                out.append(b"\x00" + stream)
    out.append(b"\x00" + frame(8, 0, 0, 0, meta, b"")[:20])
    out.append(b"\x01" + bytes(range(64)))
    return out


def build_frames(fdp):
    """Well-formed frames from the input: lengths always add up, so the bytes reach the
    payload decoders."""
    stream = b""
    while fdp.remaining_bytes() > 0:
        head = fdp.ConsumeBytes(4)
        if len(head) < 4:
            break
        meta = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
        payload = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4096))
        stream += frame(head[0] % 14, head[1] % 4, head[2] % 5, head[3] % 6, meta, payload)
    return stream


def session_over(sock):
    s = GatewaySession.__new__(GatewaySession)
    s._closed = False
    s.begin = b"\x0d"
    s.logger = Quiet()
    s.packet_queue = {}
    s._queue = queue.Queue()
    s._socket = sock
    s._key = KEY
    s._response_cache = {}
    return s


def test_one_input(data):
    if not data:
        return
    stream = data[1:] if data[0] % 2 == 0 else build_frames(atheris.FuzzedDataProvider(data[1:]))
    a, b = socket.socketpair()
    session = session_over(a)
    try:
        b.sendall(stream)
        b.shutdown(socket.SHUT_WR)
        try:
            session._recv_data()
        except ValueError:  # a type byte outside its enumeration ends the loop
            pass
        items = []
        while True:
            item = session._queue.get_nowait()
            items.append(item)
            if item[0] == -1:
                break
        assert not session._queue.qsize()
        responses = []
        for item in items[:-1]:
            one = queue.Queue()
            one.put(item)
            try:
                session.recv_packet(queue=one, timeout=0)
            except EXPECTED:
                pass
            if item[0] == 8:
                responses.append(item)
        for item in responses + [items[-1]]:
            session._queue.put(item)
        while True:
            try:
                session.recv_response("never")
            except RuntimeError as exc:
                if str(exc) == "服务端连接断开。":
                    break
            except EXPECTED:
                pass
    finally:
        session.close()
        b.close()


def main():
    corpus = [a for a in sys.argv[1:] if not a.startswith("-")]
    if corpus and os.path.isdir(corpus[0]) and not os.listdir(corpus[0]):
        for i, seed in enumerate(seeds()):
            with open(os.path.join(corpus[0], "seed-%03d" % i), "wb") as f:
                f.write(seed)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
