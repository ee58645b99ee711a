import atexit
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

# The tests exercise the installed package, never the source tree beside them (which holds
# only the stand-ins and sources): `python -m pytest` would otherwise put it first on the path.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _ROOT]

# Before anything imports corvane: no test may read or write the real home directory.
_HOME = tempfile.mkdtemp(prefix="corvane-home-")
os.environ["HOME"] = _HOME
# Removed when the session's process ends, whatever became of the tests.
atexit.register(shutil.rmtree, _HOME, ignore_errors=True)
os.environ.pop("CORVANE_URL", None)

import pytest  # noqa: E402

# Test helpers beside this file (after everything else, so they shadow nothing).
sys.path.append(os.path.dirname(os.path.abspath(__file__)))
from sdk_server import SdkServer  # noqa: E402
from gateway_server import WAIT, FakeGateway, call_within  # noqa: E402
from lock_shims import SHIMS, nfs_flock, no_lock_manager  # noqa: E402

# Every test's child processes end with it (see child_processes.py).
pytest_plugins = ["child_processes"]


@pytest.fixture
def run_python(tmp_path):
    """Runs `code` in a fresh interpreter with HOME at `home` (default: a new directory,
    removed after the test), from a directory outside the source tree. Returns the completed
    process."""
    homes = []

    def run(code, home=None, env=None, check=True):
        if home is None:
            home = tempfile.mkdtemp(prefix="corvane-home-")
            homes.append(home)
        os.makedirs(home, exist_ok=True)
        full_env = dict(os.environ, HOME=str(home))
        full_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=str(tmp_path),
            env=full_env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        if check and proc.returncode != 0:
            raise AssertionError("subprocess failed:\n" + proc.stderr)
        return proc

    yield run
    for home in homes:
        shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def gateway():
    """A loopback trading gateway (see gateway_server.py), closed after the test."""
    server = FakeGateway().start()
    yield server
    server.close()


@pytest.fixture
def open_session(gateway):
    """Opens a GatewaySession to `gateway` (or the `server` given) and, unless `login` is
    false, runs the four opening exchanges within a time limit. Every session is closed and
    its receive thread joined after the test."""
    from corvane.mod.tradeapi.sdk.session import GatewaySession

    made = []

    def open_(server=None, login=True, **kwargs):
        server = server or gateway
        session = GatewaySession("127.0.0.1", server.port, **kwargs)
        made.append(session)
        if login:
            call_within(session.protocol_comfirm)
            call_within(session.protocol_auth)
            call_within(session.client_auth)
            call_within(session.client_login, "10001", "secret")
        return session

    yield open_
    for session in made:
        session.close()
        session._recv_d.join(WAIT)
        assert not session._recv_d.is_alive()


@pytest.fixture(scope="session")
def _lookup_service():
    from futures_site import LookupServer, make_ca

    ca = make_ca()
    with ca.cert_pem.tempfile() as bundle:
        server = LookupServer(ca).start()
        server.ca_bundle = bundle
        yield server
        server.close()


@pytest.fixture
def lookup_server(_lookup_service, monkeypatch):
    """The loopback HTTPS broker list and gateway configuration service (see futures_site.py),
    reset for this test. The futures client points at it, trusts its test certificate
    authority and starts without a broker list."""
    from corvane.mod.tradeapi.sdk.futures_client import GatewayClient

    _lookup_service.reset()
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", _lookup_service.ca_bundle)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setattr(GatewayClient, "qs_info_url", _lookup_service.broker_url)
    monkeypatch.setattr(GatewayClient, "qs_site_url", _lookup_service.site_url)
    monkeypatch.setattr(GatewayClient, "_qs_info", {})
    return _lookup_service


@pytest.fixture
def futures_site(lookup_server, sdk_server, sdk_zm_api, monkeypatch):
    """Loopback peers for a full futures login (see FuturesSite in futures_site.py);
    `futures_site.client()` makes a logged-in futures GatewayClient."""
    from futures_site import FuturesSite

    site = FuturesSite(lookup_server, sdk_server, monkeypatch)
    yield site
    site.close()


@pytest.fixture(scope="session")
def _sdk_service():
    server = SdkServer().start()
    yield server
    server.close()


@pytest.fixture
def sdk_server(_sdk_service):
    """The loopback SDK web service (see sdk_server.py), reset for this test. The session's
    `~/.zmquant` exists and holds no `auth` or `notice` file before and after the test."""
    from corvane.mod.zelmo import setting

    def clean():
        os.makedirs(setting.ROOT_PATH, exist_ok=True)
        for name in ("auth", "notice"):
            path = os.path.join(setting.ROOT_PATH, name)
            if os.path.exists(path):
                os.remove(path)

    clean()
    _sdk_service.reset()
    yield _sdk_service
    _forget_bearer_tokens()
    clean()


@pytest.fixture
def sdk_zm_api(sdk_server, monkeypatch):
    """The process-wide `zm_api`, pointed at the loopback service and holding a granted
    refresh token for this test."""
    from corvane.mod.zelmo.utils.zmrpc import zm_api

    monkeypatch.setattr(zm_api, "base_url", sdk_server.base_url)
    monkeypatch.setattr(zm_api, "_refresh_token", sdk_server.grant())
    _forget_bearer_tokens()
    return zm_api


def _forget_bearer_tokens():
    from corvane.mod.zelmo.utils.zmrpc import APIClient

    APIClient._get_token.cache_clear()


@pytest.fixture
def lumora_server():
    """A fake desktop client on 127.0.0.1 (see lumora_server.py), closed after the test."""
    from lumora_server import LumoraServer

    server = LumoraServer().start()
    yield server
    server.close()


@pytest.fixture(params=[nfs_flock, no_lock_manager], ids=["nfs", "no-lock-manager"])
def failing_flock(request, monkeypatch):
    """`fcntl.flock` of this process behaving as on NFS or as where no lock manager answers,
    for every file (the persist folders, the data directory and the configuration alike)."""
    monkeypatch.setattr(fcntl, "flock", request.param(fcntl.flock))


@pytest.fixture(params=sorted(SHIMS))
def any_flock(request, monkeypatch):
    """`fcntl.flock` of this process as it works here, as on NFS, or as where no lock manager
    answers; the fixture's value is that name (lock_shims.install makes a child's the same)."""
    if SHIMS[request.param] is not None:
        monkeypatch.setattr(fcntl, "flock", SHIMS[request.param](fcntl.flock))
    return request.param


@pytest.fixture(scope="session")
def sample_data():
    """The small synthetic sample data set, built once per session into the session's data
    directories (`setting.INFO_PATH` / `setting.DATA_PATH`); its summary dict (symbols by
    role, dates, paths; see corvane.mod.zelmo.data.sample_data)."""
    from corvane.mod.zelmo.data.sample_data import build_sample_data

    return build_sample_data()


@pytest.fixture
def weekday_calendar():
    """The platform research module's trading calendar set to every weekday (for fake dates
    outside the sample data's calendar), back to the data source's afterwards."""
    import pandas as pd

    from corvane.mod.zelmo.research import research_data

    research_data.set_all_trade_days(pd.bdate_range("2005-01-04", "2030-12-31"))
    yield
    research_data.set_all_trade_days(None)


@pytest.fixture
def quote_service(sdk_zm_api, sdk_server):
    """The loopback quotation services and daily factor table (see quote_service.py),
    answering through the SDK web service stand-in that `zm_api` is pointed at."""
    from quote_service import QuoteService

    return QuoteService(sdk_server)


@pytest.fixture
def in_threads():
    """in_threads(body, n): runs `body` in n threads at once; answers the exceptions raised."""
    import threading

    def run(body, n):
        errors = []

        def guarded():
            try:
                body()
            except Exception as e:  # handed to the test
                errors.append(e)

        threads = [threading.Thread(target=guarded) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return errors

    return run
