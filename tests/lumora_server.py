"""A fake desktop client on 127.0.0.1 for the tests: it speaks the desktop-client framing
(12-byte header, GBK JSON body, one NUL byte), grants or refuses the client authentication,
answers requests from handlers registered per request code, and sends pushes, raw bytes
and disconnects on demand."""
import json
import socket
import struct
import threading
import time

AUTH_REQ_TYPE = 594176
REQUEST, RESPONSE, PUSH = 1, 2, 4
START = b"\xaa\x00\x00\x00"


def encode(value):
    return json.dumps(value, separators=(",", ":")).encode("gbk")


def frame(packet_type, body, start=START, terminator=b"\x00", length=None):
    """One packet: `body` is bytes, or a JSON value to encode."""
    if not isinstance(body, (bytes, bytearray)):
        body = encode(body)
    size = len(body) if length is None else length
    return start + struct.pack("<II", packet_type, size) + bytes(body) + terminator


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


class LumoraServer(object):
    """Handlers: `on(req_type, fn)`; `fn(request)` returns a reply map (sent as a Response,
    with the request's id unless the map has its own), bytes (sent as they are), a list of
    those (sent in order; a number in the list is a pause in seconds) or None (no answer)."""

    def __init__(self, permission=True, port=0):
        self.permission = permission
        self.handlers = {}
        self.received = []  # decoded requests, in arrival order
        self.raw = []  # whole request packets as they arrived
        self.connections = []
        self._lock = threading.Lock()
        self._closed = False
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._threads = []
        self._ended = []  # connections whose client has gone

    # ---- scripting ----

    def on(self, req_type, fn):
        self.handlers[req_type] = fn
        return self

    @staticmethod
    def reply(request, **fields):
        out = {"id": request.get("id")}
        out.update(fields)
        return out

    def send(self, *items, conn=None):
        """Writes raw bytes, JSON values as Response packets, or pauses, to the newest (or the
        given) connection."""
        conn = conn or self.wait_connection()
        for item in items:
            if isinstance(item, (int, float)) and not isinstance(item, bool):
                time.sleep(item)
            elif isinstance(item, (bytes, bytearray)):
                conn.sendall(bytes(item))
            else:
                conn.sendall(frame(RESPONSE, item))

    def push(self, body, conn=None):
        self.send(frame(PUSH, body), conn=conn)

    def disconnect(self, wait=True):
        """Closes the client connections (after the first has been accepted)."""
        if wait:
            self.wait_connection()
        with self._lock:
            conns, self.connections = self.connections, []
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def wait_connection(self, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if self.connections:
                    return self.connections[-1]
            time.sleep(0.005)
        raise AssertionError("no client connected")

    def wait_requests(self, count, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.received) >= count:
                return self.received
            time.sleep(0.005)
        raise AssertionError("expected %d requests, got %r" % (count, self.received))

    def wait_closed(self, conn, timeout=5):
        """True once the client has closed `conn` (or the server has)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(c is conn for c in self._ended) or conn.fileno() < 0:
                return True
            time.sleep(0.005)
        return False

    # ---- serving ----

    def start(self):
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        try:
            while True:
                header = _read_exact(conn, 12)
                assert header[0] == 0xAA, header
                _, length = struct.unpack("<II", header[4:])
                rest = _read_exact(conn, length + 1)
                assert rest[-1:] == b"\x00"
                self.raw.append(header + rest)
                request = json.loads(rest[:-1].decode("gbk"))
                self.received.append(request)
                self._answer(conn, request)
        except (ConnectionError, OSError):
            pass
        finally:
            self._ended.append(conn)

    def _answer(self, conn, request):
        req_type = request.get("ReqType")
        handler = self.handlers.get(req_type)
        if handler is None:
            if req_type == AUTH_REQ_TYPE:
                answer = self.reply(request, result={"Permission": self.permission})
            elif req_type is None:
                answer = None
            else:
                answer = self.reply(request, error={"message": "unknown request"})
        else:
            answer = handler(request)
        if answer is None:
            return
        items = answer if isinstance(answer, list) else [answer]
        for item in items:
            if isinstance(item, dict) and "id" not in item:
                item = dict(item, id=request.get("id"))
            self.send(item, conn=conn)

    def close(self):
        self._closed = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self._listener.close()
        self.disconnect(wait=False)
        for t in self._threads:
            t.join(timeout=5)
