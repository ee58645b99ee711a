"""A loopback stand-in for the platform's SDK web service, for tests.

It serves `<base>login` (login and token refresh, JSON) and `<base>api/sdk_<name>` (named
requests: checks the headers, unpickles the body, answers with what the test registered for
`<name>`). Tests reach it through the `sdk_server` fixture of conftest.py:

    sdk_server.answer("keldra_request", {"rows": []})        # every call gets this value
    sdk_server.answer("trade_api", Reply.error(500, "boom"), {"ok": 1})   # in turn; last repeats
    sdk_server.answer("instruments", lambda call: call.kwargs["x"] * 2)  # computed per call
    client = sdk_server.client()                              # APIClient logged in here
"""

import base64
import collections
import itertools
import json
import pickle
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import msgpack

BASE_PATH = "/sdk/"


class Reply:
    """One answer of a named request: an HTTP status, a body, and an optional delay."""

    def __init__(self, status, body, delay=0.0):
        self.status = status
        self.body = body
        self.delay = delay

    @classmethod
    def value(cls, obj, delay=0.0):
        """The service's usual encoding: pickle(zlib(msgpack(obj)))."""
        packed = msgpack.packb(obj, use_bin_type=True)
        return cls(200, pickle.dumps(zlib.compress(packed)), delay)

    @classmethod
    def pickled(cls, obj, delay=0.0):
        """The fallback encoding for what msgpack cannot carry: pickle(zlib(pickle(obj)))."""
        return cls(200, pickle.dumps(zlib.compress(pickle.dumps(obj))), delay)

    @classmethod
    def error(cls, status, text, encoding="utf-8"):
        return cls(status, text.encode(encoding))

    @classmethod
    def slow(cls, seconds, then=None):
        """Answers only after `seconds`: longer than the caller's time-out, a read time-out."""
        reply = then if then is not None else cls.value(None)
        return cls(reply.status, reply.body, seconds)


# One received request of `api/sdk_<name>`. `headers` keeps the order of the wire.
Call = collections.namedtuple("Call", "name path headers body kwargs")


def _as_reply(item, call):
    if callable(item) and not isinstance(item, Reply):
        item = item(call)
    return item if isinstance(item, Reply) else Reply.value(item)


class SdkServer:
    """The state of the fake service. Use `reset` between tests."""

    def __init__(self):
        self._lock = threading.Lock()
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.sdk = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        host, port = self._httpd.server_address[:2]
        self.base_url = "http://%s:%d%s" % (host, port, BASE_PATH)
        self.reset()

    def start(self):
        self._thread.start()
        return self

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def reset(self):
        with self._lock:
            self.version = None  # expected x-consumer-sdk-version; None: any non-empty
            self.users = {}  # user name -> password, for "login"
            self.notice = None  # "notice" of successful logins and refreshes
            self.login_replies = []  # queued JSON answers that override the next logins
            self.logins = []  # (action, passport) of every login / refresh, in order
            self.calls = []  # Call of every named request, in order
            self._answers = {}
            self._refresh_tokens = set()
            self._bearer_tokens = set()
            self._serial = itertools.count(1)

    # --- tokens -------------------------------------------------------------------------
    def grant(self, token=None):
        """Makes `token` (or a fresh one) a refresh token that the service accepts."""
        with self._lock:
            token = token if token is not None else "refresh-%d" % next(self._serial)
            self._refresh_tokens.add(token)
        return token

    def refreshes(self):
        return [passport for action, passport in self.logins if action == "refresh"]

    def client(self, token=None, **kwargs):
        """An APIClient of this service holding a granted refresh token (None: not logged in
        when `token` is False)."""
        from corvane.mod.zelmo.utils.zmrpc import APIClient

        client = APIClient(base_url=self.base_url, **kwargs)
        client._refresh_token = None if token is False else self.grant(token)
        return client

    # --- named requests -----------------------------------------------------------------
    def answer(self, name, *replies):
        """Registers the answers of `api/sdk_<name>`, used in turn; the last one repeats.
        Each is a Reply, a plain value (sent as Reply.value), or a callable taking the Call
        and returning either."""
        if not replies:
            raise ValueError("answer needs at least one reply")
        with self._lock:
            self._answers[name] = list(replies)

    def calls_of(self, name):
        return [c for c in self.calls if c.name == name]

    # --- used by the handler ------------------------------------------------------------
    def _login(self, payload):
        action, passport = payload.get("action"), payload.get("passport")
        with self._lock:
            self.logins.append((action, passport))
            if self.login_replies:
                return 200, self.login_replies.pop(0)
            if action == "login":
                user, password = pickle.loads(base64.b64decode(passport))
                ok = self.users.get(user) == password
                refusal = "用户名或密码错误"
            elif action == "refresh":
                ok = passport in self._refresh_tokens
                refusal = "token expired"
            else:
                ok, refusal = False, "unknown action"
            if not ok:
                return 401, {"meta": {"code": 401, "message": refusal}, "data": None}
            token = "token-%d" % next(self._serial)
            self._refresh_tokens.add(token)
            self._bearer_tokens.add(token)
            data = {"token": token, "notice": self.notice}
        return 200, {"meta": {"code": 200, "message": "ok"}, "data": data}

    def _named(self, name, path, headers, body):
        try:
            kwargs = pickle.loads(body)
        except Exception:
            kwargs = None
        call = Call(name, path, headers, body, kwargs)
        with self._lock:
            self.calls.append(call)
            replies = self._answers.get(name)
            item = (replies.pop(0) if len(replies) > 1 else replies[0]) if replies else None
            bearer_ok = dict(headers).get("Authorization", "")[7:] in self._bearer_tokens
        problem = self._check_headers(dict(headers), bearer_ok, kwargs)
        if problem:
            return problem
        if replies is None:
            return Reply.error(404, "no answer registered for %s" % name)
        return _as_reply(item, call)

    def _check_headers(self, headers, bearer_ok, kwargs):
        if headers.get("serialize-type") != "0":
            return Reply.error(400, "unsupported serialize-type")
        version = headers.get("x-consumer-sdk-version")
        if not version or (self.version is not None and version != self.version):
            return Reply.error(400, "unsupported sdk version")
        if not headers.get("Authorization", "").startswith("Bearer ") or not bearer_ok:
            return Reply.error(401, "invalid bearer token")
        if not isinstance(kwargs, dict):
            return Reply.error(400, "body is not a pickled dict")
        return None


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output clean
        pass

    def do_POST(self):
        sdk = self.server.sdk
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        path = self.path
        if path == BASE_PATH + "login":
            status, answer = sdk._login(json.loads(body))
            self._send(Reply(status, json.dumps(answer).encode()), "application/json")
        elif path.startswith(BASE_PATH + "api/sdk_"):
            name = path[len(BASE_PATH + "api/sdk_"):]
            self._send(sdk._named(name, path, list(self.headers.items()), body))
        else:
            self._send(Reply.error(404, "not found"))

    def _send(self, reply, content_type="application/octet-stream"):
        if reply.delay:
            time.sleep(reply.delay)
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            self.wfile.write(reply.body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting (a read time-out test)
