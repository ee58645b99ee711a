"""Platform paths (stand-in): a scratch directory for the duration of a block, and the
current platform user."""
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
