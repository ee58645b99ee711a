"""Platform paths (stand-in): a scratch directory for the duration of a block, the current
platform user, the user's directories and the data bundles."""
import os
import shutil
import tempfile


class TempDir(object):
    """Creates a private temporary directory on entry and removes it on exit; errors of the
    block are not handled."""

    def __init__(self):
        self.path = None

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="corvane-")
        return self.path

    def __exit__(self, exc_type, exc_value, tb):
        shutil.rmtree(self.path, ignore_errors=True)
        self.path = None
        return False


class User(object):
    """The platform user of this process; set `User.user_id` to make another user current."""

    user_id = "0"


def get_user_id():
    """The current platform user's id, as text."""
    return str(User.user_id)


def _root():
    # Read at each call: the home directory is the process's, and tests move it.
    return os.path.join(os.path.expanduser("~"), ".zelmo")


# The platform's working directory, which always exists: runs return to it.
WORK_DIR = os.path.join(os.path.expanduser("~"), ".zelmo", "work")
os.makedirs(WORK_DIR, exist_ok=True)


def backtest_path(parts):
    """The directory of a data bundle: `backtest_path(["zmquant", "stock"])`."""
    return os.path.join(_root(), "backtest", *parts)


def get_user_path(path=None):
    """The current user's directory (created when missing), or `path` inside it (created by
    nobody but the caller)."""
    user_dir = os.path.join(_root(), "users", get_user_id())
    if path is None:
        os.makedirs(user_dir, exist_ok=True)
        return user_dir
    return os.path.join(user_dir, path)
