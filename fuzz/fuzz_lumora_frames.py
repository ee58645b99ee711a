"""Fuzzes the receive path of LumoraSession: random and mutated byte streams go through a
socket pair into the receive loop (run in this thread), then every queued packet is decoded
as a taker would (recv_packet).

    .venv/bin/pip install -e '.[fuzz]'   # or: .venv/bin/pip install atheris
    .venv/bin/python fuzz/fuzz_lumora_frames.py -runs=1000000 CORPUS_DIR

An empty CORPUS_DIR is first filled with well-formed streams. A finding is an exception outside
the expected decoding errors, a stream that does not end with exactly one disconnect item, a
crash, a hang (use -timeout=) or memory beyond the bound (-rss_limit_mb=).
"""
import json
import os
import queue
import socket
import struct
import sys

import atheris

with atheris.instrument_imports():
    from corvane.mod.tradeapi.sdk import lumora_session
    from corvane.mod.tradeapi.sdk.common.lumora_enums import PacketType
    from corvane.mod.tradeapi.sdk.lumora_session import LumoraSession

# Small enough that an input can reach it.
lumora_session.MAX_PACKET_SIZE = 1 << 16
DISCONNECT = (-1, "服务端连接断开。")


class Quiet:
    def __getattr__(self, level):
        return lambda tag, extra=None: None


def frame(packet_type, body, start=b"\xaa\x00\x00\x00"):
    return start + struct.pack("<II", packet_type, len(body)) + body + b"\x00"


def seeds():
    body = json.dumps({"id": "7", "result": {"中": [1, 2.5, None]}}, separators=(",", ":")).encode("gbk")
    yield frame(2, body)
    yield frame(4, b"") + frame(1, b"{}") + frame(2, b'{"a":"\xd6\xd0"}')
    yield b"\xab" + b"\x00" * 11 + frame(3, b"{}") + frame(2, body)[:9]
    yield frame(2, body + b"\x00\x00", start=b"\xaa\xff\xff\xff")


def session_over(sock):
    s = LumoraSession.__new__(LumoraSession)
    s.ip, s.port, s.begin, s._id_counter = "fuzz", 0, b"\xaa", 5
    s._socket, s._closed = sock, False
    s.packet_queue = {PacketType.Push: queue.Queue()}
    s.logger = Quiet()
    s._queue = queue.Queue()
    s._state = lumora_session._State()
    return s


def test_one_input(data):
    ours, theirs = socket.socketpair()
    try:
        theirs.sendall(data)
        theirs.shutdown(socket.SHUT_WR)
        s = session_over(ours)
        s._recv_data()
        items = []
        for q in (s.packet_queue[PacketType.Push], s._queue):
            while not q.empty():
                items.append(q.queue[0])
                try:
                    s.recv_packet(queue=q)
                except RuntimeError as e:
                    assert str(e) == DISCONNECT[1]
                except ValueError:  # GBK or JSON errors of a body
                    pass
        assert items[-1] == DISCONNECT and items.count(DISCONNECT) == 1, items
        for code, record in items[:-1]:
            assert code in (1, 2, 4) and record.packet_type is PacketType(code)
    finally:
        ours.close()
        theirs.close()


def main():
    corpus = [a for a in sys.argv[1:] if not a.startswith("-")]
    if corpus and os.path.isdir(corpus[0]) and not os.listdir(corpus[0]):
        for i, seed in enumerate(seeds()):
            with open(os.path.join(corpus[0], "seed%d" % i), "wb") as f:
                f.write(seed)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
