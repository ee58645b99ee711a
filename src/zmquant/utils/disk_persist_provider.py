"""Persisted run state on disk (stand-in): one file per key in one directory."""
import os


class DiskPersistProvider(object):
    def __init__(self, path):
        self._path = path

    def _file(self, key):
        # Keys name files of this directory only.
        if not key or os.sep in key or key in (".", "..") or (os.altsep and os.altsep in key):
            raise ValueError("bad persist key: %r" % (key,))
        return os.path.join(self._path, key)

    def store(self, key, value):
        os.makedirs(self._path, exist_ok=True)
        target = self._file(key)
        tmp = target + ".tmp"
        with open(tmp, "wb") as f:
            f.write(value)
        os.replace(tmp, target)

    def load(self, key):
        """The bytes persisted under `key`, or None."""
        try:
            with open(self._file(key), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
