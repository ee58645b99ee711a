"""Shared reading of the column store for the platform's data stores (stand-in): whole
containers read under their shared lock and kept in memory, re-read when the container
changes on disk (checked at most once a second per container)."""
import os
import time

import bcolz

_CHECK_EVERY = 1.0


def setting():
    from corvane.mod.zelmo import setting as s

    return s


def data_root():
    return setting().DATA_PATH


def info_root():
    return setting().INFO_PATH


def _stamp(rootdir):
    # A carray rewrites meta/sizes on every flush; a ctable does it in each column.
    probe = os.path.join(rootdir, "meta", "sizes")
    if not os.path.exists(probe):
        names = os.path.join(rootdir, "__rootdirs__")
        if os.path.exists(names):
            probe = names
            for entry in sorted(os.listdir(rootdir)):
                sizes = os.path.join(rootdir, entry, "meta", "sizes")
                if os.path.exists(sizes):
                    probe = sizes
                    break
    st = os.stat(probe)
    return st.st_mtime_ns, st.st_size


def _inside(path, folder):
    real, top = os.path.realpath(path), os.path.realpath(folder)
    return real.startswith(top + os.sep)


def read_container(rootdir):
    """The whole container at `rootdir` as a numpy array (a structured array for a ctable),
    read while its shared lock is held, after an append cut short was rolled back and once its
    files passed the column store's check (object columns included: they would be
    unpickled); None when there is no container."""
    if not os.path.isdir(rootdir):
        return None
    if not _inside(rootdir, os.path.dirname(rootdir)):
        raise ValueError("container leaves its folder: %s" % rootdir)
    from corvane.mod.zelmo.utils import zmbcolz

    return zmbcolz._read_committed(rootdir, lambda p: bcolz.open(p, "r")[:])


class ContainerCache(object):
    """Containers of one directory by symbol, each turned by `convert` into what the store
    keeps (converted once per change on disk)."""

    def __init__(self, directory, convert):
        self._directory = directory
        self._convert = convert
        self._entries = {}

    def directory(self):
        return self._directory() if callable(self._directory) else self._directory

    def get(self, symbol):
        entry = self._entries.get(symbol)
        now = time.monotonic()
        if entry is not None and now - entry[0] < _CHECK_EVERY:
            return entry[2]
        if not isinstance(symbol, str) or symbol in ("", ".", "..") or "/" in symbol \
                or "\0" in symbol:
            raise ValueError("not a symbol: %r" % (symbol,))
        path = os.path.join(self.directory(), symbol)
        try:
            stamp = _stamp(path)
        except OSError:
            stamp = None
        if entry is not None and entry[1] == stamp:
            self._entries[symbol] = (now, stamp, entry[2])
            return entry[2]
        raw = read_container(path) if stamp is not None else None
        value = self._convert(raw)
        self._entries[symbol] = (now, stamp, value)
        return value

    def clear(self):
        self._entries.clear()
