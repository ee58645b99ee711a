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


def check_user_id(user_id):
    """Refuses an id that is not one plain directory name: it names the user's directory."""
    text = str(user_id)
    if not text or text in (".", "..") or any(c in text for c in ("/", "\\", "\0")):
        raise ValueError("user id %r is not a single path component" % (user_id,))


class _UserType(type):
    def __setattr__(cls, name, value):
        # Setting `User.user_id` makes a user current: checked before it takes effect.
        if name == "user_id":
            check_user_id(value)
        super().__setattr__(name, value)


class User(object, metaclass=_UserType):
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
    user_id = get_user_id()
    check_user_id(user_id)
    user_dir = os.path.join(_root(), "users", user_id)
    if path is None:
        os.makedirs(user_dir, exist_ok=True)
        return user_dir
    return os.path.join(user_dir, path)
