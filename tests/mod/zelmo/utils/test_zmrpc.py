import base64
import json
import logging
import os
import pickle
import stat
import time
import types
import zlib

import msgpack
import numpy as np
import pandas as pd
import pytest
import requests

import corvane
from corvane.mod.zelmo import setting
from corvane.mod.zelmo.utils import zmrpc
from corvane.mod.zelmo.utils.zmrpc import APIClient, zm_api
from corvane.utils.exception import APIException
from sdk_server import Reply

NOT_LOGGED_IN = "账号未登录, 请先登录!"
AUTH_FAILED = "账号认证失败, 请重新登录!"


def auth_path():
    return os.path.join(setting.ROOT_PATH, "auth")


def notice_path():
    return os.path.join(setting.ROOT_PATH, "notice")


@pytest.fixture
def spy(monkeypatch):
    """Records the keyword arguments of every requests.post / requests.request call and
    passes the call on to the real function."""
    seen = []

    def wrap(name):
        real = getattr(requests, name)

        def spy_call(*args, **kwargs):
            seen.append((name, args, kwargs))
            return real(*args, **kwargs)

        monkeypatch.setattr(requests, name, spy_call)

    wrap("post")
    wrap("request")
    return seen


def bearer(call):
    return dict(call.headers)["Authorization"]


# --- construction and dispatch -----------------------------------------------------------


def test_request_table_names_paths_and_order():
    table = APIClient.request_methods
    assert list(table) == [
        "api_usage", "instruments", "trading_dates", "hdf_cache_store", "keldra_request",
        "data_array", "all_api", "run_api", "trade_api", "upload_file", "download_file",
        "get_fundamentals",
    ]
    timeouts = {"all_api": 30, "run_api": 30, "trade_api": 30, "upload_file": 30,
                "download_file": 30, "get_fundamentals": 60}
    for name, settings in table.items():
        expected = {"_method": "POST", "_path": "api/sdk_" + name}
        if name in timeouts:
            expected["_timeout"] = timeouts[name]
        assert settings == expected
        assert list(settings) == list(expected)
        call = getattr(zm_api, name)
        assert call.func == zm_api._request and call.keywords == expected and not call.args
        assert getattr(zm_api, name) is not call


@pytest.mark.parametrize("name", ["nope", "__deepcopy__", "keldra"])
def test_unknown_names_raise_api_exception(name):
    with pytest.raises(APIException) as info:
        getattr(zm_api, name)
    assert str(info.value) == "该方法(%s)暂不支持." % name
    with pytest.raises(APIException):
        hasattr(zm_api, name)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: zm_api.instruments("x"),
         "APIClient._request() got multiple values for argument '_method'"),
        (lambda: APIClient.__getattr__(zm_api), "APIClient.__getattr__() missing 1 required "
                                                "positional argument: 'name'"),
    ],
)
def test_wrong_calls_read_as_the_interpreter_words_them(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_base_url_argument(sdk_server):
    assert APIClient(base_url="").base_url == APIClient.base_url

    class NoTruth(object):
        def __bool__(self):
            raise ValueError("no truth value")

    with pytest.raises(ValueError, match="no truth value"):
        APIClient(base_url=NoTruth())
    assert APIClient().base_url == APIClient.base_url
    client = APIClient(base_url="https://h.example/x")
    assert client._compose_url("login") == "https://h.example/xlogin"
    assert client.encoding == "utf-8"
    assert client._token_file == auth_path()
    assert client._notice_file == notice_path()


def test_files_live_under_the_modules_setting(monkeypatch, tmp_path):
    monkeypatch.setattr(zmrpc, "setting", type("S", (), {"ROOT_PATH": str(tmp_path)}))
    (tmp_path / "auth").write_text("elsewhere")
    client = APIClient()
    assert client._token_file == str(tmp_path / "auth")
    assert client._notice_file == str(tmp_path / "notice")
    assert client._refresh_token == "elsewhere"


# --- login, logout and the bearer-token memo ----------------------------------------------


def test_login_stores_exactly_the_token_privately(sdk_server):
    sdk_server.users["alice"] = "secret"
    with open(auth_path(), "w") as f:  # an older, world-readable file is replaced
        f.write("old-token")
    os.chmod(auth_path(), 0o644)
    client = sdk_server.client(token=False)

    assert client.login("alice", "secret") is True

    [(action, passport)] = sdk_server.logins
    assert action == "login"
    raw = base64.b64decode(passport)
    assert raw[:2] == b"\x80\x04" and pickle.loads(raw) == ("alice", "secret")
    with open(auth_path()) as f:
        assert f.read() == client._refresh_token
    assert client._refresh_token.startswith("token-")
    assert stat.S_IMODE(os.stat(auth_path()).st_mode) == 0o600
    # no temporary left behind (the data directories of the session may lie beside it)
    root = setting.ROOT_PATH
    files = [n for n in os.listdir(root) if not os.path.isdir(os.path.join(root, n))]
    assert sorted(files) == ["auth"]


@pytest.mark.parametrize("notice, expected", [(None, "earlier"), ("维护通知", "维护通知")])
def test_login_notice(sdk_server, notice, expected):
    sdk_server.users["u"] = "p"
    sdk_server.notice = notice
    with open(notice_path(), "w") as f:
        f.write("earlier")
    sdk_server.client(token=False).login("u", "p")
    with open(notice_path()) as f:
        assert f.read() == expected


@pytest.mark.parametrize(
    "data, meta_message, message",
    [(None, "meta says no", "meta says no"), ("", "meta says no", "meta says no"),
     ("用户已冻结", "meta says no", "用户已冻结"), (None, None, None), ([0], "m", [0])],
    ids=["data-null", "data-empty", "data-text", "both-null", "data-list"],
)
def test_login_refused(sdk_server, data, meta_message, message):
    sdk_server.login_replies.append({"meta": {"code": 403, "message": meta_message}, "data": data})
    client = sdk_server.client(token="kept")
    with pytest.raises(APIException) as info:
        client.login("u", "p")
    assert info.value.error == message
    assert info.value.args == (message,)
    assert client._refresh_token == "kept"
    assert not os.path.exists(auth_path())


def test_refresh_once_per_memo_lifetime(sdk_server):
    sdk_server.answer("api_usage", {"n": 1})
    # The stored token is sent verbatim, line end included.
    with open(auth_path(), "w") as f:
        f.write("stored\n")
    sdk_server.grant("stored\n")
    client = APIClient(base_url=sdk_server.base_url)
    assert client._refresh_token == "stored\n"

    assert client.api_usage() == {"n": 1}
    assert client.api_usage() == {"n": 1}
    first = client._refresh_token
    assert sdk_server.refreshes() == ["stored\n"]
    assert [bearer(c) for c in sdk_server.calls] == ["Bearer " + first] * 2

    memo = APIClient._get_token.cache
    memo.expire(time.monotonic() + 7200 - 5)  # not yet
    client.api_usage()
    assert sdk_server.refreshes() == ["stored\n"]

    memo.expire(time.monotonic() + 7200)
    client.api_usage()
    assert sdk_server.refreshes() == ["stored\n", first]
    assert bearer(sdk_server.calls[-1]) == "Bearer " + client._refresh_token != "Bearer " + first
    with open(auth_path()) as f:  # a refresh never rewrites the file
        assert f.read() == "stored\n"


def test_refresh_refused_memoises_nothing(sdk_server):
    sdk_server.answer("api_usage", 1)
    client = sdk_server.client(token=False)
    client._refresh_token = "unknown-to-the-service"
    for _ in range(2):
        with pytest.raises(APIException) as info:
            client.api_usage()
        assert str(info.value) == AUTH_FAILED
    assert sdk_server.refreshes() == ["unknown-to-the-service"] * 2
    assert client._refresh_token == "unknown-to-the-service"
    assert sdk_server.calls == []


def test_without_token_nothing_is_sent(sdk_server):
    client = sdk_server.client(token=False)
    with pytest.raises(APIException) as info:
        client.keldra_request(service="s")
    assert str(info.value) == NOT_LOGGED_IN
    assert sdk_server.logins == [] and sdk_server.calls == []


def test_logout(sdk_server):
    sdk_server.answer("api_usage", 1)
    sdk_server.users["u"] = "p"
    sdk_server.notice = "n"
    client = sdk_server.client(token=False)
    client.login("u", "p")
    client.api_usage()

    assert client.logout() is None
    assert not os.path.exists(auth_path())
    assert os.path.exists(notice_path())
    assert client.logout() is False
    assert client._refresh_token is None
    sent = len(sdk_server.logins), len(sdk_server.calls)
    with pytest.raises(APIException) as info:
        client.api_usage()  # the memoised bearer token is gone too
    assert str(info.value) == NOT_LOGGED_IN
    assert (len(sdk_server.logins), len(sdk_server.calls)) == sent


def test_login_drops_the_previous_users_bearer_token(sdk_server):
    sdk_server.answer("api_usage", 1)
    sdk_server.users["bob"] = "pw"
    client = sdk_server.client()
    client.api_usage()
    before = bearer(sdk_server.calls[-1])

    client.login("bob", "pw")
    bob_token = client._refresh_token
    client.api_usage()

    assert sdk_server.refreshes()[-1] == bob_token
    assert bearer(sdk_server.calls[-1]) not in (before, "Bearer " + bob_token)
    assert bearer(sdk_server.calls[-1]) == "Bearer " + client._refresh_token


def test_login_and_refresh_are_bounded_in_time(sdk_server, spy):
    sdk_server.users["u"] = "p"
    sdk_server.answer("api_usage", 1)
    client = sdk_server.client(token=False)
    client.login("u", "p")
    client.api_usage()
    posts = [kwargs for name, _, kwargs in spy if name == "post"]
    assert [p["json"]["action"] for p in posts] == ["login", "refresh"]
    assert all(p["timeout"] == 10 for p in posts)
    assert all(set(p) == {"json", "timeout"} for p in posts)  # no sdk headers on login


def test_no_token_or_passport_in_logs(sdk_server, caplog):
    caplog.set_level(logging.DEBUG)
    sdk_server.users["u"] = "pass-word"
    sdk_server.answer("api_usage", 1)
    client = sdk_server.client(token=False)
    client.login("u", "pass-word")
    login_token = client._refresh_token
    client.api_usage()
    passport = sdk_server.logins[0][1]
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert caplog.records  # the HTTP library did log the exchanges
    for secret in (login_token, client._refresh_token, passport, "pass-word"):
        assert secret not in text


# --- requests -------------------------------------------------------------------------------


def test_named_request_on_the_wire(sdk_server, spy):
    answer = {"rows": [[1, 2.5, "a"]], 7: "int key", "nested": {1: None}}
    sdk_server.answer("keldra_request", answer)
    client = sdk_server.client()

    got = client.keldra_request(service="quote", url="/bars", data={"symbol": "600000.SH"})

    assert got == answer
    [call] = sdk_server.calls
    assert call.path == "/sdk/api/sdk_keldra_request"
    assert call.body[:2] == b"\x80\x04"
    assert call.kwargs == {"service": "quote", "url": "/bars", "data": {"symbol": "600000.SH"}}
    ours = [(k, v) for k, v in call.headers
            if k in ("serialize-type", "x-consumer-sdk-version", "Authorization")]
    assert ours == [
        ("serialize-type", "0"),
        ("x-consumer-sdk-version", corvane.__version__),
        ("Authorization", "Bearer " + client._refresh_token),
    ]
    [(_, args, kwargs)] = [s for s in spy if s[0] == "request"]
    assert args == ("POST", sdk_server.base_url + "api/sdk_keldra_request")
    assert kwargs["timeout"] == 10


@pytest.mark.parametrize(
    "name, extra, timeout",
    [("get_fundamentals", {}, 60), ("trade_api", {"atype": "futures"}, 30),
     ("instruments", {"_timeout": 5}, 5), ("all_api", {"_timeout": 2.5}, 2.5)],
)
def test_time_outs(sdk_server, spy, name, extra, timeout):
    sdk_server.answer(name, "ok")
    assert getattr(sdk_server.client(), name)(**extra) == "ok"
    [(_, _, kwargs)] = [s for s in spy if s[0] == "request"]
    assert kwargs["timeout"] == timeout
    assert sdk_server.calls[0].kwargs == {k: v for k, v in extra.items() if k != "_timeout"}


def test_caller_settings_replace_the_tables(sdk_server, spy):
    sdk_server.answer("instruments", "here")
    client = sdk_server.client()
    assert client.api_usage(_path="api/sdk_instruments", _method="post", b=1, a=2) == "here"
    [(_, args, _)] = [s for s in spy if s[0] == "request"]
    assert args == ("POST", sdk_server.base_url + "api/sdk_instruments")
    assert sdk_server.calls[0].body == pickle.dumps({"b": 1, "a": 2}, 4)


def test_urls_come_from_compose_url(sdk_server, monkeypatch):
    sdk_server.answer("api_usage", 1)
    sdk_server.users["u"] = "p"
    client = sdk_server.client(token=False)
    client.base_url = "https://unused.example/sdk/"
    monkeypatch.setattr(client, "_compose_url", lambda path: sdk_server.base_url + path)
    assert client.login("u", "p") is True
    assert client.api_usage() == 1


def test_caller_headers_replace_fixed_ones(sdk_server):
    sdk_server.answer("api_usage", 1)
    client = sdk_server.client()
    with pytest.raises(APIException, match="unsupported serialize-type"):
        client.api_usage(_headers={"serialize-type": "1", "X-Trace": "t"})
    headers = sdk_server.calls[-1].headers
    assert ("serialize-type", "1") in headers and ("X-Trace", "t") in headers
    assert [k for k, _ in headers].count("serialize-type") == 1

    with pytest.raises(TypeError):
        client.api_usage(_headers=None)
    assert len(sdk_server.calls) == 1


def test_a_rejected_bearer_token_is_refreshed_on_the_next_call(sdk_server):
    sdk_server.answer("api_usage", 1)
    client = sdk_server.client()
    client.api_usage()
    assert len(sdk_server.refreshes()) == 1

    with pytest.raises(APIException) as info:
        client.api_usage(_headers={"Authorization": "Bearer forged"})
    assert info.value.error == "invalid bearer token"
    assert client.api_usage() == 1
    assert len(sdk_server.refreshes()) == 2


@pytest.mark.parametrize("status", [500, 401, 404])
def test_error_answers_raise_with_the_body_text(sdk_server, status):
    sdk_server.answer("data_array", Reply.error(status, "服务错误 %d" % status))
    with pytest.raises(APIException) as info:
        sdk_server.client().data_array()
    assert info.value.error == "服务错误 %d" % status
    assert info.value.args == (info.value.error,)


def test_error_text_in_the_clients_encoding(sdk_server):
    sdk_server.answer("data_array", Reply.error(500, "行情错误", encoding="gbk"))
    with pytest.raises(APIException, match="行情错误"):
        sdk_server.client(encoding="gbk").data_array()
    with pytest.raises(UnicodeDecodeError):
        sdk_server.client().data_array()


def test_pickle_fallback_carries_frames(sdk_server):
    frame = pd.DataFrame(
        {"close": [10.5, 10.7], "volume": [100, 200], "code": ["a", "b"]},
        index=pd.DatetimeIndex(["2021-01-04", "2021-01-05"], name="date"),
    )
    sdk_server.answer("hdf_cache_store", Reply.pickled(frame), Reply.pickled({1, 2}))
    client = sdk_server.client()
    pd.testing.assert_frame_equal(client.hdf_cache_store(sql="c2VsZWN0"), frame)
    assert client.hdf_cache_store(sql="x") == {1, 2}


class _Exploit:
    def __reduce__(self):
        return (os.system, ("echo owned > " + os.path.join(setting.ROOT_PATH, "owned"),))


@pytest.mark.parametrize(
    "body",
    [
        pickle.dumps(zlib.compress(pickle.dumps(_Exploit()))),  # inside the fallback
        pickle.dumps(_Exploit()),  # the outer layer
        pickle.dumps(zlib.compress(pickle.dumps(pd.read_pickle))),  # a pandas function
    ],
    ids=["inner", "outer", "pandas-function"],
)
def test_answers_cannot_run_code(sdk_server, body):
    sdk_server.answer("all_api", Reply(200, body))
    with pytest.raises(pickle.UnpicklingError, match="forbidden"):
        sdk_server.client().all_api()
    assert not os.path.exists(os.path.join(setting.ROOT_PATH, "owned"))


@pytest.mark.parametrize(
    "replies, retry, attempts, outcome",
    [
        ([Reply.slow(1.0)], {"_timeout_retry": 0}, 1, requests.exceptions.ReadTimeout),
        ([Reply.slow(1.0)], {}, 2, requests.exceptions.ReadTimeout),
        ([Reply.slow(1.0), "late but fine"], {}, 2, "late but fine"),
        ([Reply.slow(1.0)], {"_timeout_retry": 2}, 3, requests.exceptions.ReadTimeout),
    ],
    ids=["no-retry", "default-retry-fails", "retry-succeeds", "two-retries"],
)
def test_read_time_outs_are_retried(sdk_server, replies, retry, attempts, outcome):
    sdk_server.answer("run_api", *replies)
    client = sdk_server.client()
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            client.run_api(_timeout=0.3, job=1, **retry)
    else:
        assert client.run_api(_timeout=0.3, job=1, **retry) == outcome
    calls = sdk_server.calls_of("run_api")
    assert len(calls) == attempts
    assert calls[0].kwargs == {"job": 1}
    assert len({(c.body, tuple(c.headers)) for c in calls}) == 1  # the same request each time


def test_connection_errors_are_not_retried(sdk_server, spy):
    sdk_server.answer("api_usage", 1)
    client = sdk_server.client()
    client.api_usage()  # the bearer token is memoised
    with __import__("socket").socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = "http://127.0.0.1:%d/sdk/" % s.getsockname()[1]
    client.base_url = dead
    del spy[:]
    with pytest.raises(requests.exceptions.ConnectionError):
        client.api_usage()
    assert len(spy) == 1


# --- transport safety -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "base", ["http://example.com/sdk/", "http://10.1.2.3:8080/sdk/", "HTTP://127.0.0.1.nip.io/sdk/"]
)
def test_plain_http_to_other_hosts_is_refused(sdk_server, spy, base):
    client = APIClient(base_url=base)
    client._refresh_token = "secret"
    with pytest.raises(requests.exceptions.InvalidSchema):
        client.api_usage()
    with pytest.raises(requests.exceptions.InvalidSchema):
        client.login("u", "p")
    assert spy == []


@pytest.mark.parametrize("base", ["https://127.0.0.1:{port}/sdk/", "http://localhost:{port}/sdk/"])
def test_https_and_loopback_http_pass_the_check(sdk_server, base):
    port = sdk_server.base_url.split(":")[2].split("/")[0]
    client = sdk_server.client()
    client.base_url = base.format(port=port)
    sdk_server.answer("api_usage", 1)
    if base.startswith("https"):
        with pytest.raises(requests.exceptions.SSLError):  # verified TLS, not a refusal
            client.api_usage()
    else:
        assert client.api_usage() == 1


def test_empty_base_url_fails_in_the_http_library(sdk_server):
    client = sdk_server.client()
    client.base_url = ""
    with pytest.raises(requests.exceptions.MissingSchema):
        client.api_usage()


# --- the process-wide client ----------------------------------------------------------------


def test_zm_api_against_the_loopback_service(sdk_zm_api, sdk_server):
    sdk_server.answer("trade_api", lambda call: {"echo": call.kwargs})
    assert sdk_zm_api is zm_api
    assert zm_api.trade_api(atype="futures") == {"echo": {"atype": "futures"}}
    assert zmrpc.zm_api is zm_api and zmrpc.APIException is APIException


IMPORT_STATE = """
import json
from corvane.mod.zelmo.utils import zmrpc
print(json.dumps([zmrpc.APIClient.base_url, zmrpc.zm_api.base_url, zmrpc.zm_api._refresh_token]))
"""


@pytest.mark.parametrize("url", [None, "", "http://127.0.0.1:9/no-slash"])
def test_corvane_url_at_import(run_python, url):
    env = {} if url is None else {"CORVANE_URL": url}
    base, client_base, token = json.loads(run_python(IMPORT_STATE, env=env).stdout)
    if url is None:
        assert base.startswith("https://") and base.endswith("/sdk/")
    else:
        assert base == url
    assert client_base == base and token is None


def test_zm_api_reads_auth_at_import_and_serves(run_python, sdk_server, tmp_path):
    home = tmp_path / "home"
    (home / ".zmquant").mkdir(parents=True)
    (home / ".zmquant" / "auth").write_text("from-file")
    sdk_server.grant("from-file")
    sdk_server.answer("keldra_request", {"price": 10.5})
    code = """
        import json
        from corvane.mod.zelmo.utils.zmrpc import zm_api
        print(json.dumps([zm_api._refresh_token, zm_api.keldra_request(service="q")]))
    """
    out = run_python(code, home=home, env={"CORVANE_URL": sdk_server.base_url}).stdout
    assert json.loads(out) == ["from-file", {"price": 10.5}]
    assert sdk_server.refreshes() == ["from-file"]


def test_unreadable_auth_fails_the_import(run_python, tmp_path):
    home = tmp_path / "home"
    (home / ".zmquant" / "auth").mkdir(parents=True)  # exists, cannot be read as a file
    proc = run_python("import corvane.mod.zelmo.utils.zmrpc", home=home, check=False)
    assert proc.returncode != 0
    assert "IsADirectoryError" in proc.stderr


# --- hostile answers: sizes and changes to shared objects --------------------------------

MiB = 1 << 20
LIMIT = 512 * MiB


def inner(packed):
    """An answer body around the bytes the client decodes after zlib."""
    return pickle.dumps(zlib.compress(packed))


def zlib_of_zeros(size, block=MiB):
    """A zlib stream of `size` zero bytes, made without compressing them all."""
    out = zlib.compressobj(9)
    zeros = bytes(block)
    # after a full flush, the deflate blocks of one more block of zeros repeat exactly
    first = out.compress(zeros) + out.flush(zlib.Z_FULL_FLUSH)
    again = out.compress(zeros) + out.flush(zlib.Z_FULL_FLUSH)
    end = out.flush()[:-4]
    assert first[2:] == again
    adler = ((size % 65521) << 16) | 1  # of zero bytes only
    return first + again * (size // block - 1) + end + adler.to_bytes(4, "big")


def reduce_call(module, name, *args):
    """A protocol-2 pickle calling module.name(*args), args given as pickles of their own."""
    body = b"".join(pickle.dumps(a, 2)[2:-1] for a in args)
    return b"\x80\x02c%s\n%s\n(%stR." % (module.encode(), name.encode(), body)


# The bodies of the memory cases, and how each is refused. Each decoded without a bound takes
# more than the 768 MiB of address space the child has left; each is small on the wire.
TOO_LARGE = "ValueError answer exceeds %d bytes when decoded" % LIMIT
OVER_LIMIT = "UnpicklingError .* exceeds the answer size limit of %d bytes" % LIMIT
BIG_MEMO = "UnpicklingError memo index 134217728 at byte \\d+ is beyond the slots filled so far"
TRUNCATED = "UnpicklingError pickle data was truncated"
BOMBS = {
    # 1 MB answer, 1 GiB inflated
    "zlib": (lambda: pickle.dumps(zlib_of_zeros(1 << 30)), TOO_LARGE),
    # 16 KB answer: one msgpack array of 2^24 empty arrays, 1.2 GB of lists
    "msgpack": (lambda: inner(b"\xdd" + (1 << 24).to_bytes(4, "big") + b"\x90" * (1 << 24)),
                TOO_LARGE),
    # 9 bytes: memo index 2^27 makes the unpickler reserve 2 GB of slots
    "memo": (lambda: b"\x80\x04Nr" + (1 << 27).to_bytes(4, "little") + b".", BIG_MEMO),
    "memo-text": (lambda: b"N" + b"p%d\n." % (1 << 27), BIG_MEMO),
    "memo-inner": (lambda: inner(b"\x80\x04Nr" + (1 << 27).to_bytes(4, "little") + b"."),
                   BIG_MEMO),
    # the unpickler reserves what a byte string declares before reading it
    "bytes8": (lambda: b"\x80\x05\x8e" + (1 << 33).to_bytes(8, "little") + b".", TRUNCATED),
    "bytearray8": (lambda: b"\x80\x05\x96" + (1 << 33).to_bytes(8, "little") + b".", TRUNCATED),
    "bytes4": (lambda: inner(b"\x80\x03B" + (1 << 31).to_bytes(4, "little") + b"."), TRUNCATED),
    # allow-listed callables asked for 2 GB
    "bytearray": (lambda: reduce_call("builtins", "bytearray", 1 << 31), OVER_LIMIT),
    "bytes": (lambda: inner(reduce_call("builtins", "bytes", 1 << 31)), OVER_LIMIT),
    "ndarray": (lambda: reduce_call("numpy", "ndarray", (1 << 16, 1 << 15)), OVER_LIMIT),
    "ndarray-numpy-shape": (lambda: reduce_call("numpy", "ndarray", np.array([1 << 16, 1 << 15])),
                            OVER_LIMIT),
    "bytearray-numpy-int": (lambda: reduce_call("builtins", "bytearray", np.int64(1 << 31)),
                            OVER_LIMIT),
    # a scalar of a dtype whose item takes 2 GB (numpy reports 2^31 as negative)
    "dtype": (lambda: b"\x80\x02cnumpy.core.multiarray\nscalar\n" + reduce_call(
        "numpy", "dtype", "V%d" % ((1 << 31) - 8))[2:-1] + b"\x85R.", OVER_LIMIT),
    "dtype-negative": (lambda: b"\x80\x02cnumpy.core.multiarray\nscalar\n" + reduce_call(
        "numpy", "dtype", "V%d" % (1 << 31))[2:-1] + b"\x85R.", OVER_LIMIT),
    "reconstruct": (lambda: pickle.dumps(np.arange(3), 2).replace(
        b"K\x00\x85", b"\x8a\x05" + (1 << 33).to_bytes(5, "little") + b"\x85", 1), OVER_LIMIT),
    # lazy sequences any other callable fills in: list(range(2^31)), Series(0, RangeIndex)
    "range": (lambda: b"\x80\x02cbuiltins\nlist\ncbuiltins\nrange\n\x8a\x05\x00\x00\x00\x80\x00"
                      b"\x85R\x85R.", OVER_LIMIT),
    "range-index": (lambda: b"\x80\x02cpandas.core.series\nSeries\nK\x00" + pickle.dumps(
        pd.RangeIndex(0, 1 << 31), 2)[2:-1] + b"\x86R.", OVER_LIMIT),
}

CAPPED_ANSWERS = """
import json, resource, sys, types
from corvane.mod.zelmo.utils import zmrpc
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (768 << 20), resource.RLIM_INFINITY))
for path in sys.argv[1:]:
    body = open(path, "rb").read()
    try:
        zmrpc.zm_api._handle_response(types.SimpleNamespace(status_code=200, content=body))
        out = "decoded"
    except BaseException as e:
        out = "%s %s" % (type(e).__name__, e)
    print(json.dumps(out), flush=True)
"""


@pytest.fixture(scope="module")
def bomb_refusals(tmp_path_factory):
    """How each body of BOMBS fares in one child whose address space is capped; each is
    refused before it allocates, so one child serves them all."""
    import subprocess
    import sys

    folder = tmp_path_factory.mktemp("bombs")
    paths = []
    for name, (make, _) in BOMBS.items():
        body = make()
        assert len(body) < 1100 * 1024, name
        paths.append(folder / name)
        paths[-1].write_bytes(body)
    proc = subprocess.run(
        [sys.executable, "-c", CAPPED_ANSWERS] + [str(p) for p in paths],
        cwd=str(folder), capture_output=True, text=True, timeout=120,
    )
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    # a child killed halfway leaves the rest without an answer
    return dict(zip(BOMBS, lines + ["no answer: " + proc.stderr[-300:]] * len(BOMBS)))


@pytest.mark.parametrize("name", list(BOMBS))
def test_answer_bombs_are_refused_under_an_address_space_limit(bomb_refusals, name):
    import re

    assert re.fullmatch(BOMBS[name][1], bomb_refusals[name])


@pytest.fixture
def answer_limit(monkeypatch):
    def set_limit(value):
        monkeypatch.setattr(zmrpc, "MAX_ANSWER_SIZE", value)

    return set_limit


def handle(body):
    return zm_api._handle_response(types.SimpleNamespace(status_code=200, content=body))


def test_answers_at_the_limit_pass(answer_limit):
    assert zmrpc.MAX_ANSWER_SIZE == LIMIT
    packed = pickle.dumps(os.urandom(1000), 4)  # through the pickle fallback
    answer_limit(len(packed))
    assert handle(inner(packed)) == pickle.loads(packed)
    answer_limit(len(packed) - 1)
    with pytest.raises(ValueError, match="^answer exceeds %d bytes when decoded$" % (len(packed) - 1)):
        handle(inner(packed))
    # a msgpack list of 100 floats: 56 + 100 * (8 + 24) counted
    packed = msgpack.packb([0.5] * 100)
    answer_limit(3256)
    assert handle(inner(packed)) == [0.5] * 100
    answer_limit(3255)
    with pytest.raises(ValueError, match="^answer exceeds 3255 bytes when decoded$"):
        handle(inner(packed))


def test_a_limit_beyond_64_bits_is_no_limit(answer_limit):
    answer_limit(2**70)
    assert handle(inner(msgpack.packb({"a": [1, 2]}))) == {"a": [1, 2]}


@pytest.mark.parametrize(
    "value, error",
    [(-1, ValueError), (-(2**70), ValueError), ("1", TypeError), (1.5, TypeError), (True, TypeError)],
)
def test_bad_limit_setting(answer_limit, value, error):
    answer_limit(value)
    with pytest.raises(error, match="MAX_ANSWER_SIZE"):
        handle(inner(msgpack.packb(1)))


@pytest.mark.parametrize(
    "packed",
    [zlib.compress(b"abc")[:-3], b"", b"garbage", zlib.compress(os.urandom(5000))[:100],
     zlib.compress(bytes(30 * MiB))[:-10]],
    ids=["cut-trailer", "empty", "garbage", "cut-data", "cut-after-steps"],
)
def test_bad_zlib_fails_as_the_library_does(packed):
    with pytest.raises(zlib.error) as ours:
        handle(pickle.dumps(packed))
    with pytest.raises(zlib.error) as theirs:
        zlib.decompress(packed)
    assert str(ours.value) == str(theirs.value)


def test_zlib_data_after_the_stream_is_ignored_as_the_library_does():
    assert handle(pickle.dumps(zlib.compress(msgpack.packb([1])) + b"junk")) == [1]


@pytest.mark.parametrize(
    "value",
    [[{"code": "%06d" % i, "close": i / 7} for i in range(20000)], bytes(20 * MiB), "短"],
    ids=["rows", "many-steps", "small"],
)
def test_answers_inflate_whole(value):
    assert handle(inner(msgpack.packb(value))) == value


# Malformed pickles are refused before the unpickler runs, in the unpickler's own words.
@pytest.mark.parametrize(
    "body",
    [b"", b"x", b"\x80\x06N.", b"\x80\x02N", b"\x80\x02.", b"\x80\x02e.", b"(0.", b"\x80\x02X\xff\xff\xff\x7f",
     b"\x80\x02NNb0b.", b"\x80\x02N\x85\x86.", b"\x80\x02\x95\x10\x00\x00\x00\x00\x00\x00\x00N.", b"\xfe",
     b"'"],
)
def test_malformed_pickles_fail_as_the_unpickler_does(body):
    with pytest.raises(Exception) as ours:
        handle(body)
    with pytest.raises(Exception) as theirs:
        pickle.loads(body)
    assert (type(ours.value), str(ours.value)) == (type(theirs.value), str(theirs.value))


# Payloads that try to change a class, function or module-level object named in the answer.
CHANGE_SHARED = {
    "build-slots": b"\x80\x02cpandas.core.indexes.base\nIndex\nN}X\x0c\x00\x00\x00__contains__"
                   b"cbuiltins\nslice\ns\x86b.",
    "build-via-memo": b"\x80\x02cpandas.core.indexes.base\nIndex\nq\x000h\x00N}X\x0c\x00\x00\x00"
                      b"__contains__cbuiltins\nslice\ns\x86b.",
    "build-stack-global": b"\x80\x04\x8c\x18pandas.core.indexes.base\x8c\x05Index\x93\x94N}"
                          b"\x8c\x0c__contains__\x8c\x08builtins\x8c\x05slice\x93s\x86b.",
    "build-dup": b"\x80\x02cpandas.core.indexes.base\nIndex\n2N}X\x0c\x00\x00\x00__contains__"
                 b"cbuiltins\nslice\ns\x86b0.",
    "build-function": b"\x80\x02cpandas.core.indexes.base\n_new_Index\nN}X\x07\x00\x00\x00__doc__"
                      b"X\x01\x00\x00\x00xs\x86b.",
    "setitem": b"\x80\x02ccollections\nOrderedDict\nX\x01\x00\x00\x00aK\x01s.",
    "setitems": b"\x80\x02cbuiltins\ndict\n(X\x01\x00\x00\x00aK\x01u.",
    "append": b"\x80\x02cbuiltins\nlist\nK\x01a.",
    "appends": b"\x80\x02cbuiltins\nlist\n(K\x01e.",
    "additems": b"\x80\x04cbuiltins\nset\n(K\x01\x90.",
}


@pytest.mark.parametrize("layer", ["outer", "inner"])
@pytest.mark.parametrize("name", list(CHANGE_SHARED))
def test_answers_cannot_change_what_they_name(sdk_server, name, layer):
    body = CHANGE_SHARED[name]
    before = pd.Index.__dict__.get("__contains__"), pd.core.indexes.base._new_Index.__doc__
    sdk_server.answer("all_api", Reply(200, body if layer == "outer" else inner(body)))
    with pytest.raises(pickle.UnpicklingError, match="an answer may change only objects it made"):
        sdk_server.client().all_api()
    assert (pd.Index.__dict__.get("__contains__"), pd.core.indexes.base._new_Index.__doc__) == before
    assert "zzz" not in pd.DataFrame({"a": [1]})


# What answers carry, in every protocol that names its classes the way the allow-list does.
CARRIED = [
    pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}, index=pd.RangeIndex(3, 5)),
    pd.Series([1.5, 2.5], index=pd.date_range("2021-01-04", periods=2, tz="Asia/Shanghai")),
    pd.RangeIndex(0, 10, 2),
    pd.MultiIndex.from_tuples([(1, "a"), (2, "b")]),
    pd.Categorical(["a", "b", "a"]),
    np.arange(12).reshape(3, 4),
    np.zeros((2, 0)),
    np.array(["a", None], dtype=object),
    range(5),
    bytearray(b"xyz"),
    bytes(3),
    {"k": [1, 2], "s": {1, 2}},
    list(range(30000)),  # many frames
    np.arange(100000),  # its data outside any frame
]


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("obj", CARRIED, ids=lambda o: type(o).__name__)
def test_answers_of_every_protocol_decode(protocol, obj):
    got = handle(inner(pickle.dumps(obj, protocol)))
    if isinstance(obj, (pd.DataFrame, pd.Series, pd.Index)):
        assert obj.equals(got) and type(got) is type(obj)
    elif isinstance(obj, np.ndarray):
        assert np.array_equal(got, obj) and got.dtype == obj.dtype
    elif isinstance(obj, pd.Categorical):
        assert list(got) == list(obj)
    else:
        assert got == obj and type(got) is type(obj)


def _crossing_exploit():
    """Read straight through, a harmless int, text and None. Read from a file the way the
    interpreter's unpickler reads one, the BININT that runs past its 2-byte frame drops the
    frame's last byte, and what follows becomes GLOBAL Index ... BUILD."""
    hidden = (b"cpandas.core.indexes.base\nIndex\nN}X\x0c\x00\x00\x00__contains__"
              b"cbuiltins\nslice\ns\x86b.")
    assert hidden[0] == 99 and len(hidden) <= 100
    return (b"\x80\x04\x95" + (2).to_bytes(8, "little") + b"Jx" + b"abc" + b"U"
            + hidden.ljust(100, b"N") + b"N.")


@pytest.mark.parametrize(
    "body",
    [
        _crossing_exploit(),
        # found by fuzzing: a BININT across the end of a frame
        base64.b64decode("gASVMQAAAAAAAABDLXica2CdqsIAAbVTeliK8suLp8RO0QAib0Z3BxaITA9jxZRUv47UYj0"
                         "AFNZKSkpKSkpKSkpKSkpKSkpKSkpKSkoMIpQu"),
        # a frame inside a frame, and text across the end of a frame
        b"\x80\x04\x95\x0b\x00\x00\x00\x00\x00\x00\x00\x95\x01\x00\x00\x00\x00\x00\x00\x00N.",
        b"\x80\x04\x95\x02\x00\x00\x00\x00\x00\x00\x00I1\n.",
    ],
    ids=["exploit", "fuzzed", "nested-frame", "line"],
)
@pytest.mark.parametrize("layer", ["outer", "inner"])
def test_opcodes_across_a_frame_end_are_refused(body, layer):
    before = pd.Index.__dict__.get("__contains__")
    with pytest.raises(pickle.UnpicklingError, match="runs past the end of its frame"):
        handle(body if layer == "outer" else inner(body))
    assert pd.Index.__dict__.get("__contains__") is before
    assert "zzz" not in pd.DataFrame({"a": [1]})


# msgpack gives up halfway on these and leaks what it built so far; the client never asks it.
MSGPACK_REFUSED = {
    "too-deep": b"\x91" * 2000 + b"\xc0",
    "cut": b"\x91" * 500 + b"\x92\xc0",
    "bad-utf8": b"\x91" * 500 + b"\xa1\xff",
    "surrogate": b"\x91" * 500 + b"\xa3\xed\xa0\x80",
    "array-key": b"\x91" * 500 + b"\x81\x91\x01\x02",
    "map-key": b"\x91" * 500 + b"\x81\x80\x02",
    "bad-timestamp": b"\x91" * 500 + b"\xd7\xff" + b"\xff" * 8,
    "reserved-ext": b"\x91" * 500 + b"\xd6\xfe" + b"\x00" * 4,  # found by fuzzing
    "unused-byte": b"\x91" * 500 + b"\xc1",
    "too-long": b"\x91" * 500 + b"\xdd\xff\xff\xff\xff",
}


@pytest.mark.parametrize("packed", list(MSGPACK_REFUSED.values()), ids=list(MSGPACK_REFUSED))
def test_documents_msgpack_refuses_fall_back_without_leaking(packed):
    import tracemalloc

    with pytest.raises(pickle.UnpicklingError):  # the pickle fallback's error
        handle(inner(packed))
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(50):
            with pytest.raises(pickle.UnpicklingError):
                handle(inner(packed))
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert grown < 100_000  # 50 leaks of 500 lists would be 1.6 MB


@pytest.mark.parametrize(
    "value",
    [[[[[]]]], {"k": {"n": [None, True, 1.5, -3, 2**63]}}, {1.5: "a", b"b": 2, None: 3},
     msgpack.ExtType(5, b"x"), msgpack.Timestamp(1, 5), msgpack.Timestamp(2**34, 999999999),
     "多字节文本\U0001f600", {msgpack.ExtType(1, b""): [b"\xff" * 40]}],
    ids=["nested", "map", "keys", "ext", "timestamp", "timestamp-96", "text", "ext-key"],
)
def test_documents_msgpack_reads_are_read_by_it(value):
    packed = msgpack.packb(value)
    expected = msgpack.unpackb(packed, raw=False, strict_map_key=False)
    assert handle(inner(packed)) == expected


def _object_array_state(shape_ops=b"K]\x85", data=None):
    """np.array(["close", "code"], dtype=object) pickled, its state's shape (2,) replaced by
    `shape_ops` (default (93,)) and, when given, the empty list its items go to by `data`."""
    body = pickle.dumps(np.array(["close", "code"], dtype=object), 2)
    assert body.count(b"K\x01K\x02\x85") == 1 and body.count(b"]q") == 1
    body = body.replace(b"K\x01K\x02\x85", b"K\x01" + shape_ops)
    return body if data is None else body.replace(b"]q", data + b"q")


# numpy copies as many objects as an array's shape names from the state's list without
# looking at its length: a longer shape read past the list and crashed the process (found
# by fuzzing). States not seen to hold enough are refused.
SHORT_STATES = {
    "long-shape": _object_array_state(),
    "two-dims": _object_array_state(b"K\x02K\x02\x86"),
    "list-made-by-a-call": _object_array_state(b"K\x02\x85", b"cbuiltins\nlist\n)R"),
    "state-made-by-a-call": pickle.dumps(np.array(["a"], dtype=object), 2).replace(
        b"b.", b"0cbuiltins\ntuple\n]\x85Rb.", 1),
}

CRASHING = """
import json, sys, types
from corvane.mod.zelmo.utils import zmrpc
for path in sys.argv[1:]:
    try:
        zmrpc.zm_api._handle_response(
            types.SimpleNamespace(status_code=200, content=open(path, "rb").read()))
        out = "decoded"
    except Exception as e:
        out = "%s %s" % (type(e).__name__, e)
    print(json.dumps(out), flush=True)
"""


def test_array_states_short_of_their_shape_are_refused(tmp_path):
    import subprocess
    import sys

    paths = []
    for name, body in SHORT_STATES.items():
        for layer, data in (("outer", body), ("inner", inner(body))):
            paths.append(tmp_path / ("%s-%s" % (name, layer)))
            paths[-1].write_bytes(data)
    proc = subprocess.run([sys.executable, "-c", CRASHING] + [str(p) for p in paths],
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outs = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(outs) == len(paths)
    for out in outs:
        assert out.startswith("UnpicklingError the array state at byte ")
        assert out.endswith(" is not seen to hold what its shape names")


def test_array_states_that_hold_their_shape_decode():
    assert list(handle(inner(_object_array_state(b"K\x01\x85")))) == ["close"]
    assert list(handle(inner(_object_array_state(b"K\x02\x85")))) == ["close", "code"]
    assert handle(inner(_object_array_state(b")"))) == np.array("close", dtype=object)
