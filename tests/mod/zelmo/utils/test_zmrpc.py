import base64
import json
import logging
import os
import pickle
import stat
import time
import zlib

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
