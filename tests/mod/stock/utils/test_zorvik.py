import datetime
import gzip
import json
import logging
import math
import ssl
import subprocess
import sys
import threading
import time
import tracemalloc
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import pytest
import trustme

from corvane.mod.stock.utils import zorvik
from corvane.mod.stock.utils.zorvik import Zorvik
from corvane.mod.zelmo import setting

FAIL = "初始化zorvik股票池失败."
RETRY = "Retrying in 1 seconds..."
D1, D2 = datetime.date(2024, 1, 2), datetime.datetime(2024, 3, 5, 9, 30)


class Trickle(object):
    """An answer sent slowly, one header line or one body byte each `interval` seconds, as a
    server that is stuck but alive sends it: in `phase` "headers" the header lines trickle, in
    "body" the body trickles after a Content-Length, in "body without length" it trickles
    until the connection ends. The body is a whole successful reply followed by blanks. Ends
    by itself after `steps` lines or bytes, or when the client has gone."""

    REPLY = json.dumps({"status_code": 0, "result": {"A": ",000001.SZ,"}}).encode()

    def __init__(self, phase, interval=0.3, steps=60):
        self.phase, self.interval, self.steps = phase, interval, steps

    def send(self, handler):
        pause = threading.Event().wait  # not time.sleep, which tests replace
        body = self.REPLY + b" " * (self.steps if self.phase != "headers" else 0)
        out = handler.wfile
        try:
            out.write(b"HTTP/1.1 200 OK\r\n")
            if self.phase == "headers":
                for i in range(self.steps):
                    out.write(b"X-Wait-%d: still here\r\n" % i)
                    out.flush()
                    pause(self.interval)
            if self.phase != "body without length":
                out.write(b"Content-Length: %d\r\n" % len(body))
            out.write(b"Connection: close\r\n\r\n")
            out.write(body[:len(self.REPLY)])
            out.flush()
            for i in range(len(self.REPLY), len(body)):
                pause(self.interval)
                out.write(body[i:i + 1])
                out.flush()
        except OSError:
            pass  # the client gave up
        handler.close_connection = True


class ScreeningService(object):
    """The screening service on loopback: answers are (status, body[, headers]) or `Trickle`
    answers, taken in turn; the last one repeats. With a `trustme` CA, over HTTPS."""

    def __init__(self, ca=None):
        self.answers = [(200, {"status_code": 0, "result": {}})]
        self.requests = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                url = urlsplit(self.path)
                service.requests.append((url.path, parse_qsl(url.query, keep_blank_values=True)))
                answer = service.answers.pop(0) if len(service.answers) > 1 else service.answers[0]
                if isinstance(answer, Trickle):
                    return answer.send(self)
                status, body, headers = (answer + ({},))[:3]
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                for name, value in headers.items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        scheme = "http"
        if ca is not None:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ca.issue_cert("127.0.0.1").configure_cert(context)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = "%s://127.0.0.1:%d/zorvik/query" % (scheme, self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def _service():
    s = ScreeningService()
    yield s
    s.close()


@pytest.fixture(scope="module")
def _tls_service(tmp_path_factory):
    ca = trustme.CA()
    s = ScreeningService(ca)
    s.ca_file = str(tmp_path_factory.mktemp("ca") / "ca.pem")
    ca.cert_pem.write_to_path(s.ca_file)
    yield s
    s.close()


def use(s, monkeypatch):
    s.answers = [(200, {"status_code": 0, "result": {}})]
    s.requests = []
    monkeypatch.setattr(setting, "ZORVIK_URL", s.url, raising=False)
    if hasattr(s, "ca_file"):
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", s.ca_file)
    return s


@pytest.fixture
def service(_service, monkeypatch):
    return use(_service, monkeypatch)


@pytest.fixture(params=["http", "https"])
def either_service(request, monkeypatch):
    """The service over HTTP, then over HTTPS."""
    return use(request.getfixturevalue("_service" if request.param == "http" else "_tls_service"),
               monkeypatch)


class Warnings(object):
    """The strategy log's warnings, and the retry's pauses (not slept)."""

    def __init__(self, caplog):
        self.caplog = caplog
        self.pauses = []

    def __call__(self):
        return [r.getMessage() for r in self.caplog.records if r.name == "zmquant.user_normal_log"]


@pytest.fixture
def warnings(caplog, monkeypatch):
    w = Warnings(caplog)
    monkeypatch.setattr(time, "sleep", w.pauses.append)
    caplog.set_level(logging.WARNING, logger="zmquant.user_normal_log")
    return w


def test_answer(service, warnings):
    service.answers = [(200, {"status_code": 0, "status_msg": "", "result": {
        "A": ",000001.SZ,600000.SH,", "B": "", "C": "000001.SZ, 600000.SH", "D": "a,,b", "E": None}})]
    got = Zorvik().question("市盈率小于10", D1, D2)
    assert got == {"A": ["000001.SZ", "600000.SH"], "B": [], "C": ["000001.SZ", " 600000.SH"],
                   "D": ["a", "", "b"], "E": []}
    assert list(got) == ["A", "B", "C", "D", "E"]
    assert service.requests == [("/zorvik/query", [
        ("query", "市盈率小于10"), ("startDate", "20240102"), ("endDate", "20240305"), ("parserVersion", "")])]
    assert warnings() == []


@pytest.mark.parametrize("version, sent", [(None, ""), ("stable", "stable"), ("online", "online"), ("", "")])
def test_version(service, warnings, version, sent):
    z = Zorvik(version) if version is not None else Zorvik()
    assert z.version == sent
    z.question("q", D1, D1)
    assert service.requests[0][1][-1] == ("parserVersion", sent)


@pytest.mark.parametrize(
    "answer, first_warning",
    [
        ((500, b"oops"), FAIL),
        ((200, {"status_code": 1, "status_msg": "bad"}), "初始化zorvik股票池失败: bad."),
        ((200, {"status_msg": "x"}), "初始化zorvik股票池失败: x."),
        ((200, {"status_code": "0"}), "初始化zorvik股票池失败: None."),
        ((200, b"not json"), FAIL),
        ((200, b"\xff\xfe"), FAIL),
        ((200, [1, 2]), FAIL),
        ((200, {"status_code": 0, "result": {"A": 5}}), FAIL),
    ],
)
def test_failures_give_a_new_empty_mapping(service, warnings, answer, first_warning):
    service.answers = [answer]
    z = Zorvik()
    first = z.question("q", D1, D2)
    assert first == {}
    assert warnings() == [first_warning, RETRY, first_warning]
    assert warnings.pauses == [1]
    first["filled"] = 1
    assert z.question("q", D1, D2) == {}
    assert len(service.requests) == 4


def test_second_attempt_succeeds(service, warnings):
    service.answers = [(500, b""), (200, {"status_code": 0, "result": {"A": "x"}})]
    assert Zorvik().question(question_str="q", start_dt=D1, end_dt=D2) == {"A": ["x"]}
    assert warnings() == [FAIL, RETRY]


def test_success_without_result_is_not_retried(service, warnings):
    service.answers = [(200, {"status_code": 0})]
    assert Zorvik().question("q", D1, D2) == {}
    assert len(service.requests) == 1 and warnings() == []


def test_no_url_or_bad_dates_send_nothing(service, warnings, monkeypatch):
    monkeypatch.delattr(setting, "ZORVIK_URL")
    assert Zorvik().question("q", D1, D2) == {}
    monkeypatch.setattr(setting, "ZORVIK_URL", service.url, raising=False)
    assert Zorvik().question("q", "20240102", D2) == {}
    assert service.requests == []
    assert warnings() == [FAIL, RETRY, FAIL] * 2


def test_wrong_calls_raise_at_once(service, warnings):
    with pytest.raises(TypeError):
        Zorvik().question("q", D1)
    with pytest.raises(TypeError):
        Zorvik().question("q", D1, D2, 4)
    assert service.requests == [] and warnings() == []


def test_documentation():
    assert Zorvik.question.__doc__ == "查询问句，筛选股票"
    assert Zorvik.__init__.__doc__ == "使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版"


# ---- bounded replies ---------------------------------------------------------------------

MiB = 1 << 20


def compressed(size, wbits):
    """A stream of `size` bytes of JSON white space, compressed (31: gzip, 15: zlib, -15: raw
    deflate), made without holding `size` bytes at once."""
    packer = zlib.compressobj(9, zlib.DEFLATED, wbits)
    parts = [packer.compress(b" " * min(MiB, size - done)) for done in range(0, size, MiB)]
    return b"".join(parts) + packer.flush()


def padded(answer, size):
    """`answer` as JSON padded with white space to exactly `size` bytes."""
    text = json.dumps(answer).encode()
    return text + b" " * (size - len(text))


def test_the_reply_limit_is_a_module_setting():
    assert zorvik.MAX_REPLY_SIZE == 64 * MiB


@pytest.mark.parametrize("coding, wbits", [(None, None), ("gzip", 31), ("deflate", 15),
                                           ("deflate", -15)])
def test_replies_up_to_the_limit_pass_and_beyond_it_fail(service, warnings, monkeypatch, coding,
                                                         wbits):
    monkeypatch.setattr(zorvik, "MAX_REPLY_SIZE", 200 * 1024)
    good = {"status_code": 0, "result": {"A": ",000001.SZ,"}}

    def answer(size):
        body = padded(good, size)
        if coding is None:
            return (200, body)
        packer = zlib.compressobj(9, zlib.DEFLATED, wbits)
        return (200, packer.compress(body) + packer.flush(), {"Content-Encoding": coding})

    service.answers = [answer(200 * 1024)]
    assert Zorvik().question("q", D1, D2) == {"A": ["000001.SZ"]}
    assert warnings() == []
    service.answers = [answer(200 * 1024 + 1)]
    assert Zorvik().question("q", D1, D2) == {}
    assert warnings() == [FAIL, RETRY, FAIL]


def test_a_gzip_bomb_is_a_failed_call_in_bounded_memory(service, warnings, monkeypatch):
    monkeypatch.setattr(zorvik, "MAX_REPLY_SIZE", MiB)
    service.answers = [(200, compressed(256 * MiB, 31), {"Content-Encoding": "gzip"})]
    tracemalloc.start()
    try:
        assert Zorvik().question("q", D1, D2) == {}
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 16 * MiB
    assert warnings() == [FAIL, RETRY, FAIL]
    assert len(service.requests) == 2


@pytest.mark.parametrize("value, error", [(-1, ValueError), ("1", TypeError), (1.5, TypeError),
                                          (True, TypeError), (None, TypeError)])
def test_bad_limit_settings_are_refused(service, warnings, monkeypatch, value, error):
    monkeypatch.setattr(zorvik, "MAX_REPLY_SIZE", value)
    with pytest.raises(error, match="MAX_REPLY_SIZE"):
        Zorvik().question("q", D1, D2)
    assert service.requests == [] and warnings() == []


@pytest.mark.parametrize("body, headers, got", [
    (b"not gzip at all", {"Content-Encoding": "gzip"}, {}),
    (gzip.compress(b'{"status_code": 0, "result": {"A": "x,"}}')[:40], {"Content-Encoding": "gzip"},
     {}),
    # A coding the client does not know is taken as it came.
    (b'{"status_code": 0, "result": {"A": "x,"}}', {"Content-Encoding": "compress"},
     {"A": ["x"]}),
])
def test_codings_are_undone_as_the_http_library_undoes_them(service, warnings, body, headers,
                                                            got):
    service.answers = [(200, body, headers)]
    assert Zorvik().question("q", D1, D2) == got
    assert warnings() == ([] if got else [FAIL, RETRY, FAIL])


# ---- bounded time --------------------------------------------------------------------------

def test_the_time_limit_is_a_module_setting():
    assert zorvik.MAX_REPLY_SECONDS == 60


# A server that trickles keeps each wait under the 8 s time-out; the whole attempt still ends
# when MAX_REPLY_SECONDS have passed, as a failed one. Unbounded, each attempt would last the
# trickle's 18 s and then succeed.
@pytest.mark.parametrize("phase", ["headers", "body", "body without length"])
def test_a_trickling_server_is_a_failed_attempt_once_time_is_up(either_service, warnings,
                                                                monkeypatch, phase):
    service = either_service
    monkeypatch.setattr(zorvik, "MAX_REPLY_SECONDS", 1.5)
    service.answers = [Trickle(phase)]
    started = time.monotonic()
    assert Zorvik().question("q", D1, D2) == {}
    elapsed = time.monotonic() - started
    assert 2 * 1.5 - 0.1 <= elapsed < 2 * 1.5 + 5  # the retry's pause is not slept here
    assert warnings() == [FAIL, RETRY, FAIL]
    assert len(service.requests) == 2


def timers_left():
    left = [t for t in threading.enumerate() if isinstance(t, threading.Timer)]
    for t in left:
        t.join(5)
    return [t for t in left if t.is_alive()]


@pytest.mark.parametrize("limit", [3, 60, math.inf, 10 ** 400])
def test_a_reply_within_the_time_limit_is_taken(either_service, warnings, monkeypatch, limit):
    service = either_service
    monkeypatch.setattr(zorvik, "MAX_REPLY_SECONDS", limit)
    # Slow waits that add up to more than each wait, within the whole limit.
    service.answers = [Trickle("headers", interval=0.1, steps=8)]
    assert Zorvik().question("q", D1, D2) == {"A": ["000001.SZ"]}
    assert warnings() == [] and len(service.requests) == 1
    assert timers_left() == []


@pytest.mark.parametrize("value, error", [
    (0, ValueError), (-1, ValueError), (-0.5, ValueError), (math.nan, ValueError),
    (-math.inf, ValueError), (-10 ** 400, ValueError), ("60", TypeError), (None, TypeError),
    (True, TypeError),
])
def test_bad_time_limit_settings_are_refused(service, warnings, monkeypatch, value, error):
    monkeypatch.setattr(zorvik, "MAX_REPLY_SECONDS", value)
    with pytest.raises(error, match="MAX_REPLY_SECONDS"):
        Zorvik().question("q", D1, D2)
    assert service.requests == [] and warnings() == []


INTERRUPTED = """
import datetime, os, signal, sys, threading
from corvane.mod.stock.utils import zorvik
from corvane.mod.zelmo import setting
setting.ZORVIK_URL = sys.argv[1]
# Ctrl-C as at a terminal, even where the tests run in the background with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
ctrl_c = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
ctrl_c.start()
try:
    zorvik.Zorvik().question("q", datetime.date(2024, 1, 2), datetime.date(2024, 1, 2))
except KeyboardInterrupt:
    ctrl_c.join()
    timers = [t for t in threading.enumerate() if isinstance(t, threading.Timer)]
    for t in timers:
        t.join(5)
    print("interrupted, timers left:", sum(t.is_alive() for t in timers))
"""


def test_ctrl_c_leaves_a_slow_attempt_at_once_and_stops_its_timer(service, tmp_path):
    service.answers = [Trickle("body")]
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, service.url], cwd=str(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = time.monotonic()
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert out.strip() == "interrupted, timers left: 0", err
    assert time.monotonic() - started < 15
