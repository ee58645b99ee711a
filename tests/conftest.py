import os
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
os.environ.pop("CORVANE_URL", None)

import pytest  # noqa: E402


@pytest.fixture
def run_python(tmp_path):
    """Runs `code` in a fresh interpreter with HOME at `home` (default: a new directory),
    from a directory outside the source tree. Returns the completed process."""

    def run(code, home=None, env=None, check=True):
        home = home or tmp_path / "home"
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

    return run
