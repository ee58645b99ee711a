"""File locks of the platform's utilities (stand-in): an exclusive or a shared advisory lock
on a lock file, held by the process that took it and dropped by the system when that process
dies (so a killed writer never leaves a container locked)."""
import errno
import fcntl
import os


class FileLock(object):
    """`with FileLock(path, share=False):` holds the lock on `path` (created when missing)
    for the block; it waits while another holder excludes it."""

    def __init__(self, path, share=False):
        self.path = path
        self.share = share
        self._fd = None

    def acquire(self):
        # A link is refused: it could make the lock file somewhere else.
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH if self.share else fcntl.LOCK_EX)
        except OSError as e:
            # Where no lock manager answers nothing can be locked: go on as a file system
            # without locks would, rather than fail every read and write.
            if e.errno != errno.ENOLCK:
                os.close(fd)
                raise
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        return self

    def release(self):
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)

    @property
    def is_locked(self):
        return self._fd is not None

    def __enter__(self):
        return self.acquire()

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.release()
        return None
