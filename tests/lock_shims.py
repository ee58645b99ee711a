"""`fcntl.flock` as it works here, as on NFS, and as where no lock manager answers, by name, for
this process or a child interpreter (`install(name)`); system calls slowed or signalling, for a
child interpreter (`syscall_shim`); and what a process holds of a lock file, seen from outside
the lock."""
import atexit
import errno
import fcntl
import os
import shutil
import subprocess
import sysconfig
import tempfile
import time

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


def flock_within(lock, seconds):
    """Whether this process gets the kernel's exclusive lock on `lock` within `seconds` (it
    lets go of it at once)."""
    fd = os.open(lock, os.O_RDWR)
    try:
        deadline = time.monotonic() + seconds
        while True:
            try:
                REAL_FLOCK(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.005)
    finally:
        os.close(fd)


def holding(lock):
    """Whether a descriptor of this process holds a kernel lock on the file `lock`."""
    mark = ":%d " % os.stat(lock).st_ino
    for name in os.listdir("/proc/self/fdinfo"):
        try:
            with open("/proc/self/fdinfo/" + name) as f:
                info = f.read()
        except OSError:  # the listing's own descriptor
            continue
        if any(line.startswith("lock:") and mark in line for line in info.splitlines()):
            return True
    return False


def descriptors_of(lock):
    """How many descriptors of this process are open on the file `lock`."""
    st, count = os.stat(lock), 0
    for name in os.listdir("/proc/self/fd"):
        try:
            got = os.stat("/proc/self/fd/" + name)
        except OSError:
            continue
        count += (got.st_dev, got.st_ino) == (st.st_dev, st.st_ino)
    return count


_shim = []


def syscall_shim():
    """The path of the library built from syscall_shim.c, once a session: a child interpreter
    with it in LD_PRELOAD makes its system calls as the file's CORVANE_SHIM_* settings say."""
    if not _shim:
        folder = tempfile.mkdtemp(prefix="corvane-shim-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        out = os.path.join(folder, "syscall_shim.so")
        cc = os.environ.get("CC") or (sysconfig.get_config_var("CC") or "cc").split()[0]
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syscall_shim.c")
        subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", out, source, "-ldl"], check=True)
        _shim.append(out)
    return _shim[0]
