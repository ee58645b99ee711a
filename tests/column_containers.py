"""Helpers of the column store's tests: folders moved to another disk and left as links, what
a folder holds, and bcolz as a writer sees it with appends that misbehave."""
import os
import shutil
import signal
import stat

import bcolz


def moved_away(path, elsewhere):
    """The folder at `path` moved to `elsewhere` (another disk) and left there as a link."""
    target = os.path.join(str(elsewhere), os.path.relpath(path, str(elsewhere.parent)))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.move(path, target)
    os.symlink(target, path)


def listing(top):
    """Every entry under `top` (links not followed) with its kind, size and mtime; a folder
    of lock files without its mtime, as a writer's lock adds and removes its owner marker
    there (what it leaves behind still shows as an entry)."""
    out = {}
    for folder, dirs, files in os.walk(str(top)):
        for name in dirs + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            stamp = st.st_mtime_ns
            if stat.S_ISDIR(st.st_mode) and any(n.endswith(".lock") for n in os.listdir(p)):
                stamp = None
            out[os.path.relpath(p, str(top))] = (st.st_mode, st.st_size, stamp)
    return out


def tree(path):
    """Every file under `path` with its bytes."""
    out = {}
    for top, _, files in os.walk(str(path)):
        for f in files:
            with open(os.path.join(top, f), "rb") as fh:
                out[os.path.relpath(os.path.join(top, f), str(path))] = fh.read()
    return out


class BcolzAppending(object):
    """bcolz as a writer sees it, each container's `append(rows)` done by `append(container,
    rows)`."""

    def __init__(self, append):
        self._append = append

    def __getattr__(self, name):
        return getattr(bcolz, name)

    def open(self, *args, **kwargs):
        return _Appending(bcolz.open(*args, **kwargs), self._append)


class _Appending(object):
    def __init__(self, container, append):
        self._c, self._append = container, append

    def __getattr__(self, name):
        return getattr(self._c, name)

    def append(self, data):
        self._append(self._c, data)


def append_then_die(container, data):
    """An append for BcolzAppending: the rows appended (part on disk), then the writer killed
    before its flush."""
    container.append(data)
    os.kill(os.getpid(), signal.SIGKILL)
