"""Persisted run state on disk (stand-in): one file per key in one directory."""
import errno
import os
import stat


def open_new(path):
    """`path` opened for writing as a new file: whatever lay there (a file a killed writer
    left, a planted link or FIFO) is removed first, never followed or waited on."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    return open(path, "xb")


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
        with open_new(tmp) as f:
            f.write(value)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)

    def open(self, key):
        """The file persisted under `key`, opened for reading in binary, or None. Only a regular
        file is opened: a link or a FIFO is refused ("not a regular file"), never followed or
        waited on."""
        path = self._file(key)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            return None
        except OSError as e:
            if e.errno == errno.ELOOP:  # the key itself is a link
                raise OSError(errno.EINVAL, "not a regular file", path) from None
            raise
        try:
            mode = os.fstat(fd).st_mode
            if stat.S_ISDIR(mode):
                raise IsADirectoryError(errno.EISDIR, "Is a directory", path)
            if not stat.S_ISREG(mode):
                raise OSError(errno.EINVAL, "not a regular file", path)
        except BaseException:
            os.close(fd)
            raise
        return os.fdopen(fd, "rb")

    def load(self, key):
        """The bytes persisted under `key`, or None (see `open`)."""
        f = self.open(key)
        if f is None:
            return None
        with f:
            return f.read()
