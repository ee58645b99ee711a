import atexit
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


@pytest.fixture(scope="session")
def sample_data():
    """The small synthetic sample data set, built once per session into the session's data
    directories (`setting.INFO_PATH` / `setting.DATA_PATH`); its summary dict (symbols by
    role, dates, paths; see corvane.mod.zelmo.data.sample_data)."""
    from corvane.mod.zelmo.data.sample_data import build_sample_data

    return build_sample_data()
