"""`fcntl.flock` as it works here, as on NFS, and as where no lock manager answers, by name, for
this process or a child interpreter (`install(name)`)."""
import errno
import fcntl
import os

REAL_FLOCK = fcntl.flock


def nfs_flock(real):
    # Linux emulates flock on NFS as a byte-range lock over the whole file: an exclusive one
    # needs a descriptor open for writing, which a directory never is.
    def flock(fd, operation):
        reading_only = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY
        if operation & fcntl.LOCK_EX and reading_only:
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        return real(fd, operation)

    return flock


def no_lock_manager(real):
    def flock(fd, operation):
        raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))

    return flock


SHIMS = {"flock": None, "nfs": nfs_flock, "no-lock-manager": no_lock_manager}


def install(name):
    """Makes this process's `fcntl.flock` behave as `name` says."""
    shim = SHIMS[name]
    fcntl.flock = REAL_FLOCK if shim is None else shim(REAL_FLOCK)
