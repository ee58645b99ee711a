"""Loopback peers of the futures gateway client, for tests.

`LookupServer` serves the broker list and the gateway configuration service over HTTPS on
127.0.0.1, with a certificate of a certificate authority made for the test run (trusted by
the client through REQUESTS_CA_BUNDLE, never by turning verification off):

    lookup.brokers(("AB", "1001", "7"), ("AB Futures", "1002", "8"))   # qsname, qsid, wtid
    lookup.sites("1001", [{"ip": "127.0.0.1", "port": 9000}])           # one group of sites
    lookup.answer_sites("1001", Answer(500, b"down"))                    # any answer at all
    lookup.paths                                                        # every request path

`auth_answer` makes the SDK web service's `trade_api` answer that carries an auth code.
"""

import base64
import hashlib
import json
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import quoteattr

import trustme
from Crypto.Cipher import DES

BROKER_PATH = "/futures/ctp_address.xml"
SITE_PATH = "/futgwapi/api/trade/v1/trade/gateway/config"


class Answer:
    """One HTTP answer: status, body bytes, and a delay before it is sent."""

    def __init__(self, status, body, delay=0.0):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.delay = delay


def broker_xml(*brokers):
    """A broker list: one child of the root per broker, given as (qsname, qsid, wtid) or as a
    dict of attributes."""
    rows = []
    for broker in brokers:
        attrs = (
            broker if isinstance(broker, dict) else dict(zip(("qsname", "qsid", "wtid"), broker))
        )
        rows.append(
            "<broker %s/>" % " ".join("%s=%s" % (k, quoteattr(v)) for k, v in attrs.items())
        )
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<brokers>%s</brokers>' % "".join(rows)
    ).encode()


class LookupServer:
    def __init__(self, ca):
        self.ca = ca
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.lookup = self
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert("127.0.0.1").configure_cert(context)
        self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self.base_url = "https://127.0.0.1:%d" % self._httpd.server_address[1]
        self.broker_url = self.base_url + BROKER_PATH
        self.site_url = self.base_url + SITE_PATH + "?qsidList={}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._lock = threading.Lock()
        self.reset()

    def start(self):
        self._thread.start()
        return self

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def reset(self):
        with self._lock:
            self.broker_answer = Answer(200, broker_xml())
            self.site_answers = {}
            self.paths = []

    def brokers(self, *brokers):
        self.broker_answer = Answer(200, broker_xml(*brokers))

    def sites(self, qsid, *groups, extra=()):
        """The sites of `qsid`: each group a list of site objects; `extra` elements of "data"
        follow the first."""
        first = {"group%d" % i: list(group) for i, group in enumerate(groups)}
        self.answer_sites(qsid, Answer(200, {"code": 0, "data": [first] + list(extra)}))

    def answer_sites(self, qsid, answer):
        self.site_answers[str(qsid)] = answer

    def hits(self, path):
        return [p for p in self.paths if p.split("?")[0] == path]

    def _answer(self, path):
        with self._lock:
            self.paths.append(path)
        url = urllib.parse.urlsplit(path)
        if url.path == BROKER_PATH:
            return self.broker_answer
        if url.path == SITE_PATH:
            qsid = urllib.parse.parse_qs(url.query).get("qsidList", [""])[0]
            return self.site_answers.get(qsid, Answer(404, b"unknown broker"))
        return Answer(404, b"not found")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output clean
        pass

    def do_GET(self):
        answer = self.server.lookup._answer(self.path)
        if answer.delay:
            time.sleep(answer.delay)
        try:
            self.send_response(answer.status)
            self.send_header("Content-Length", str(len(answer.body)))
            self.end_headers()
            self.wfile.write(answer.body)
        except OSError:  # the client gave up waiting
            pass


def receive_threads():
    """Receive threads of gateway sessions now running (daemon or not: a receive thread takes
    the kind of the thread that opened its session)."""
    return {t for t in threading.enumerate() if t.name.endswith("(_recv_data)")}


def left_running(before, timeout=5.0):
    """Receive threads not in `before` that are still running after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while receive_threads() - before and time.monotonic() < deadline:
        time.sleep(0.02)
    return receive_threads() - before


def make_ca():
    return trustme.CA()


def auth_code_key(user_id, exp, version):
    return hashlib.md5((user_id + exp + version).encode("utf-8")).hexdigest()[8:16]


def auth_answer(code, user_id, exp, version, upper=True):
    """What the SDK web service's `trade_api` answers: the auth code under DES with the key
    made of the user, `exp` and the package version, inside Base16 JSON."""
    key = auth_code_key(user_id, exp, version).encode()
    plain = code.encode()
    pad = 8 - len(plain) % 8
    cipher = DES.new(key, DES.MODE_ECB).encrypt(plain + bytes([pad]) * pad)
    info = json.dumps({"auth_code": base64.b64encode(cipher).decode()}).encode()
    data = base64.b16encode(info).decode()
    return {"data": data if upper else data.lower(), "exp": exp}


class FuturesSite:
    """Every peer a futures GatewayClient logs in with, on loopback: the platform user
    "10001", the SDK web service's auth code, the broker "AB Futures" (qsid "1001", wtid
    "77") whose one site is a FakeGateway with the futures start byte, and an account login
    that answers the investor key 123456. Tests change any of it before making a client."""

    USER, EXP, CODE = "10001", "1700000000", "AUTH-CODE-1"

    def __init__(self, lookup, sdk, monkeypatch):
        import uuid
        import platform

        import corvane
        from corvane.mod.tradeapi.ctp import datacollect
        from corvane.mod.zelmo.utils import paths
        from gateway_server import FakeGateway, Part

        self.lookup, self.sdk = lookup, sdk
        self.version = corvane.__version__
        self.gateway = FakeGateway(begin=b"\x0f").start()
        self._clients = []
        monkeypatch.setattr(paths.User, "user_id", self.USER)
        monkeypatch.setattr(datacollect, "get_system_info", lambda: b"hello")
        monkeypatch.setattr(uuid, "getnode", lambda: 0x0123456789AB)
        monkeypatch.setattr(platform, "platform", lambda: "TestOS-1.0")
        lookup.brokers(("AB Futures", "1001", "77"))
        lookup.sites("1001", [{"ip": "127.0.0.1", "port": self.gateway.port}])
        sdk.answer("trade_api", auth_answer(self.CODE, self.USER, self.EXP, self.version))
        self.gateway.script("login", Part({"login": {"investor_key": 123456}}))

    def client(self, broker="AB Futures", account="8800001", password="abc123", **kwargs):
        """A logged-in client (made within the time limit); closed after the test."""
        from corvane.mod.tradeapi.sdk.futures_client import GatewayClient
        from gateway_server import call_within

        client = call_within(GatewayClient, broker, account, password, **kwargs)
        self._clients.append(client)
        return client

    def close(self):
        from gateway_server import WAIT

        for client in self._clients:
            session = client.session
            client.close()
            if session is not None:
                session._recv_d.join(WAIT)
        self.gateway.close()
