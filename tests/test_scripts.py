"""The set-up script makes .venv again when it runs another Python version."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SETUP = Path(__file__).parents[1] / "scripts" / "venv-setup"


def fake_python(path, version):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\necho %s\n" % version)
    path.chmod(0o755)
    return path


@pytest.fixture
def checkout(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(SETUP, tmp_path / "scripts" / "venv-setup")
    return tmp_path


def setup(checkout, python):
    return subprocess.run([str(checkout / "scripts" / "venv-setup")], cwd=checkout,
                          env=dict(os.environ, PYTHON=str(python)), capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("old", ["3.9", None])
def test_a_venv_of_another_version_or_none_is_made_again(checkout, old):
    if old:
        fake_python(checkout / ".venv" / "bin" / "python", old)
        (checkout / "build" / "dev").mkdir(parents=True)
    proc = setup(checkout, sys.executable)
    assert proc.returncode == 0, proc.stderr
    out = subprocess.run([str(checkout / ".venv" / "bin" / "python"), "-c",
                          "import sys; print(sys.version_info[:2])"],
                         capture_output=True, text=True, timeout=60).stdout
    assert out.strip() == str(tuple(sys.version_info[:2]))
    assert ("runs Python 3.9, not 3.11: making it again" in proc.stderr) == bool(old)
    assert not (checkout / "build" / "dev").exists()


def test_a_venv_of_the_right_version_is_kept(checkout):
    python = fake_python(checkout / ".venv" / "bin" / "python", "3.11")
    assert setup(checkout, sys.executable).returncode == 0
    assert python.read_text() == "#!/bin/sh\necho 3.11\n"


def test_another_python_is_refused_with_what_to_do(checkout, tmp_path):
    proc = setup(checkout, fake_python(tmp_path / "py312" / "python3", "3.12"))
    assert proc.returncode == 1
    assert "corvane needs Python 3.11" in proc.stderr
    assert "set PYTHON=python3.11" in proc.stderr
    assert not (checkout / ".venv").exists()
