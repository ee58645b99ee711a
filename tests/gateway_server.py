"""A loopback trading gateway for tests: it speaks the framed gateway protocol on 127.0.0.1.

It answers the four opening exchanges on its own (protocol confirmation with its RSA key and
the chosen compression and cipher, the session key under RSA, client authentication, user
login), records every packet a client sends, and answers requests from a script:

    gateway = FakeGateway(compress=1, encryption=3).start()   # the `gateway` fixture
    gateway.script("query_asset", Part({"cash": 1}))           # one part, is_last set
    gateway.script("query_order", Part([1]), Part([2], is_last=True))   # streamed
    gateway.script("echo", lambda request: [Part(request.value)])       # computed
    gateway.push(PUSH, PushMeta(method_name="x"), {"k": 1})    # a packet of its own
    gateway.send_raw(b"...")                                   # any bytes at all
    gateway.drop()                                             # closes the connection
    gateway.wait_for(lambda g: len(g.requests) == 2)           # with a time limit

Refusals of the opening exchanges are set as attributes before the client connects
(`confirm_error`, `protocol_auth_refusal`, `client_auth_refusal`, `login_refusal`,
`login_error`). Its codecs are written here from the libraries, not taken from the package,
so a test compares the session with an independent peer.
"""

import base64
import gzip
import json
import queue
import socket
import struct
import threading
import time

import lz4.frame
import snappy
from Crypto.Cipher import DES, PKCS1_v1_5
from Crypto.PublicKey import RSA

from corvane.mod.tradeapi.sdk.protogen import account_pb2, auth_schema, meta_schema

HEADER = struct.Struct("<cIBBBBI")
CONFIRM, PROTOCOL_AUTH, AUTH, LOGIN, LOGOUT, HEARTBEAT, REQUEST, RESPONSE, PUSH, NOTICE = (
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10)
JSON, PROTOBUF, BINARY = 0, 1, 2
WAIT = 5.0  # seconds: every wait of a test ends by then

_rsa_key = None


def rsa_key():
    """One 1024-bit key for the whole test run (made on first use)."""
    global _rsa_key
    if _rsa_key is None:
        _rsa_key = RSA.generate(1024)
    return _rsa_key


def compress(kind, data):
    return {0: lambda b: b, 1: lambda b: snappy.compress(b) if b else b,
            2: lambda b: gzip.compress(b), 3: lz4.frame.compress}[kind](data)


def uncompress(kind, data):
    return {0: lambda b: b, 1: lambda b: snappy.uncompress(b) if b else b,
            2: gzip.decompress, 3: lz4.frame.decompress}[kind](data)


def encipher(kind, data, key):
    if kind == 0:
        return data
    if kind == 1:
        return base64.b64encode(data)
    if kind == 3:
        pad = 8 - len(data) % 8
        return base64.b64encode(DES.new(key.encode(), DES.MODE_ECB).encrypt(data + bytes([pad]) * pad))
    raise ValueError("the gateway does not encipher with %d" % kind)


def decipher(kind, data, key):
    if kind == 0:
        return data
    if kind == 1:
        return base64.b64decode(data)
    if kind == 2:
        return PKCS1_v1_5.new(rsa_key()).decrypt(base64.b64decode(data), None)
    if kind == 3:
        plain = DES.new(key.encode(), DES.MODE_ECB).decrypt(base64.b64decode(data))
        return plain[: -plain[-1]]
    raise ValueError("the gateway does not decipher %d" % kind)


def frame(begin, packet_type, protocol, compress_type, encryption, meta, payload):
    meta = meta.SerializeToString() if hasattr(meta, "SerializeToString") else meta
    total = HEADER.size + len(meta) + len(payload)
    return HEADER.pack(begin, total, packet_type, protocol, compress_type, encryption,
                       len(meta)) + meta + payload


class Part:
    """One Response packet of a reply. `value` is JSON for Json replies, a message or bytes
    for Protobuf ones; `clear` sends it without the session's compression and cipher."""

    def __init__(self, value, is_last=None, error_code=0, error_text=b"", protocol=JSON,
                 clear=False, context_id=None):
        self.value = value
        self.is_last = is_last
        self.error_code = error_code
        self.error_text = error_text
        self.protocol = protocol
        self.clear = clear
        self.context_id = context_id


class Packet:
    """One packet a client sent, as read off the wire and decoded by the gateway."""

    def __init__(self, raw_header, meta_bytes, payload):
        (self.begin, self.total, self.packet_type, self.protocol_type, self.compress_type,
         self.encryption_type, self.meta_length) = HEADER.unpack(raw_header)
        self.raw_header = raw_header
        self.meta_bytes = meta_bytes
        self.payload = payload
        self.meta = (meta_schema.PushMeta if self.packet_type == PUSH
                     else meta_schema.RequestMeta).FromString(meta_bytes)
        self.plain = None  # the payload deciphered and uncompressed
        self.value = None  # decoded: JSON value, or the plain bytes of a protobuf payload

    @property
    def raw(self):
        return self.raw_header + self.meta_bytes + self.payload


class FakeGateway:
    def __init__(self, begin=b"\x0d", compress=0, encryption=0, protocol_type=0):
        self.begin = begin
        self.compress = compress
        self.encryption = encryption
        self.protocol_type = protocol_type
        self.public_key = rsa_key().publickey().export_key().decode()
        # Refusals: (error_code, error_text) in a reply meta, (code, message) in a reply.
        self.confirm_error = None
        self.protocol_auth_error = None
        self.protocol_auth_refusal = None
        self.client_auth_refusal = None
        self.login_error = None
        self.login_refusal = None
        self.auth_reply_clear = False  # client-auth and login replies in the clear
        self.packets = []
        self.session_key = None
        self.client_auth = None
        self.login = None
        self._scripts = {}
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._conn = None
        self._conns = []
        self._threads = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self.address = ("127.0.0.1", self.port)

    # -- life ---------------------------------------------------------------------------
    def start(self):
        self._spawn(self._accept)
        return self

    def close(self):
        for s in [self._listener] + self._conns:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self._threads:
            t.join(WAIT)

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._conn = conn
                self._conns.append(conn)
                self._changed.notify_all()
            self._spawn(self._serve, conn)

    # -- what clients sent ----------------------------------------------------------------
    @property
    def requests(self):
        return [p for p in self.packets if p.packet_type == REQUEST]

    def of_type(self, packet_type):
        return [p for p in self.packets if p.packet_type == packet_type]

    def wait_for(self, predicate, timeout=WAIT):
        """Waits until `predicate(self)` holds; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the gateway waited in vain")
                self._changed.wait(left)

    def wait_connected(self, timeout=WAIT):
        self.wait_for(lambda g: g._conn is not None, timeout)

    # -- scripting ------------------------------------------------------------------------
    def script(self, method_name, *parts):
        """Replies to requests of `method_name`: the given parts (the last one marked last
        unless a part says otherwise), or what a callable returns for the request."""
        self._scripts[method_name] = parts[0] if len(parts) == 1 and callable(parts[0]) else list(parts)

    def send_raw(self, data, conn=None):
        """Writes `data` to `conn`, by default the newest connection."""
        if conn is None:
            self.wait_connected()
            conn = self._conn
        conn.sendall(data)

    def send(self, packet_type, meta=b"", payload=b"", protocol=BINARY, compress_type=0,
             encryption=0, begin=None, conn=None):
        """Sends one packet, the payload exactly as given."""
        self.send_raw(frame(begin or self.begin, packet_type, protocol, compress_type,
                            encryption, meta, payload), conn)

    def encode(self, value, protocol=JSON, clear=False):
        """A payload under the session's codecs (or in the clear), as the gateway sends it."""
        if protocol == JSON:
            raw = json.dumps(value).encode()
        elif protocol == PROTOBUF:
            raw = value.SerializeToString() if hasattr(value, "SerializeToString") else value
        else:
            return value
        if clear:
            return raw
        return encipher(self.encryption, compress(self.compress, raw), self.session_key)

    def push(self, packet_type, meta, value, protocol=JSON, clear=False):
        """A push or notice under the session's codecs."""
        c, e = (0, 0) if clear or protocol == BINARY else (self.compress, self.encryption)
        self.send(packet_type, meta, self.encode(value, protocol, clear), protocol, c, e)

    def reply(self, context_id, part, conn=None):
        is_last = True if part.is_last is None else part.is_last
        meta = meta_schema.ResponseMeta(
            error_code=part.error_code, error_text=part.error_text, is_last=is_last,
            context_id=part.context_id if part.context_id is not None else context_id)
        clear = part.clear or part.protocol == BINARY
        c, e = (0, 0) if clear else (self.compress, self.encryption)
        self.send(RESPONSE, meta, self.encode(part.value, part.protocol, clear), part.protocol, c, e,
                  conn=conn)

    def drop(self):
        """Closes the current connection."""
        self.wait_connected()
        try:
            self._conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._conn.close()

    # -- serving --------------------------------------------------------------------------
    def _serve(self, conn):
        try:
            while True:
                head = self._read(conn, HEADER.size)
                fields = HEADER.unpack(head)
                meta = self._read(conn, fields[6])
                payload = self._read(conn, fields[1] - HEADER.size - fields[6])
                packet = Packet(head, meta, payload)
                self._decode(packet)
                with self._lock:
                    self.packets.append(packet)
                    self._changed.notify_all()
                self._answer(conn, packet)
        except (OSError, EOFError):
            return

    @staticmethod
    def _read(conn, n):
        out = b""
        while len(out) < n:
            chunk = conn.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def _decode(self, p):
        if p.protocol_type == BINARY:
            p.plain = p.value = p.payload
            return
        try:
            p.plain = uncompress(p.compress_type, decipher(p.encryption_type, p.payload, self.session_key))
        except Exception as exc:  # recorded; the test decides
            p.value = exc
            return
        p.value = json.loads(p.plain) if p.protocol_type == JSON and p.plain else p.plain

    def _auth_reply(self, conn, packet_type, message, error=None, clear=True):
        code, text = error or (0, b"")
        meta = meta_schema.ResponseMeta(error_code=code, error_text=text, context_id=str(packet_type - 1))
        c, e = (0, 0) if clear else (self.compress, self.encryption)
        payload = message.SerializeToString()
        if not clear:
            payload = encipher(e, compress(c, payload), self.session_key)
        self.send(packet_type, meta, payload, PROTOBUF, c, e, conn=conn)

    def _answer(self, conn, p):
        if p.packet_type == CONFIRM:
            rsp = auth_schema.ProtocolConfirmRsp(
                protocol_type=self.protocol_type, protocol_content=self.public_key,
                compress_type=self.compress, encryption_type=self.encryption)
            self._auth_reply(conn, CONFIRM, rsp, self.confirm_error)
        elif p.packet_type == PROTOCOL_AUTH:
            self.session_key = auth_schema.ProtocolAuthReq.FromString(p.plain).content_pwd
            code, message = self.protocol_auth_refusal or (0, "")
            self._auth_reply(conn, PROTOCOL_AUTH, auth_schema.ProtocolAuthRsp(code=code, message=message),
                             self.protocol_auth_error)
        elif p.packet_type == AUTH:
            p.plain = uncompress(p.compress_type, decipher(p.encryption_type, p.payload, self.session_key))
            self.client_auth = auth_schema.ClientAuthReq.FromString(p.plain)
            code, message = self.client_auth_refusal or (0, "")
            self._auth_reply(conn, AUTH, auth_schema.ClientAuthRsp(code=code, message=message),
                             clear=self.auth_reply_clear)
        elif p.packet_type == LOGIN:
            p.plain = uncompress(p.compress_type, decipher(p.encryption_type, p.payload, self.session_key))
            self.login = account_pb2.UserAuthReq.FromString(p.plain)
            code, message = self.login_refusal or (0, b"")
            code_meta, text = self.login_error or (0, b"")
            meta = meta_schema.ResponseMeta(error_code=code_meta, error_text=text, context_id="3",
                                            is_last=True)
            c, e = (0, 0) if self.auth_reply_clear else (self.compress, self.encryption)
            rsp = account_pb2.UserAuthRsp(code=code, message=message).SerializeToString()
            payload = rsp if self.auth_reply_clear else encipher(e, compress(c, rsp), self.session_key)
            self.send(RESPONSE, meta, payload, PROTOBUF, c, e, conn=conn)
        elif p.packet_type == REQUEST:
            self._decode(p)
            script = self._scripts.get(p.meta.method_name)
            if script is None:
                return
            parts = script(p) if callable(script) else script
            for i, part in enumerate(parts):
                if part.is_last is None:
                    part = Part(part.value, i == len(parts) - 1, part.error_code, part.error_text,
                                part.protocol, part.clear, part.context_id)
                self.reply(p.meta.context_id, part, conn)


def call_within(fn, *args, timeout=WAIT, **kwargs):
    """Runs `fn` in a worker thread and returns its result or raises its error; fails the
    test when it has not finished after `timeout` seconds."""
    box = {}

    def run():
        try:
            box["result"] = fn(*args, **kwargs)
        except BaseException as exc:  # handed to the caller
            box["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        raise AssertionError("%s did not finish within %s s" % (getattr(fn, "__name__", fn), timeout))
    if "error" in box:
        raise box["error"]
    return box["result"]


class RecordingLogger:
    """Stands in for a session's logger: keeps (level, tag, extra) of every record."""

    def __init__(self):
        self.records = []

    def __getattr__(self, level):
        return lambda tag, extra=None: self.records.append((level, tag, extra))


def drain(q):
    """Every item on `q` right now."""
    items = []
    while True:
        try:
            items.append(q.get_nowait())
        except queue.Empty:
            return items
