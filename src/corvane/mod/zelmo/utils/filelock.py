"""File locks of the platform's utilities (stand-in): an exclusive or a shared lock on a lock
file. The kernel's advisory lock is taken where the file system has one; an exclusive holder
also leaves an owner marker beside the lock file (`<lock file>.owner`), so writers exclude each
other on NFS and where no lock manager answers too, and a marker whose holder is gone (killed,
or its machine restarted) is broken by the next writer."""
import errno
import fcntl
import os
import socket
import stat
import threading
import time

_MAGIC = b"corvane filelock owner 1"
_KEYS = (b"host", b"boot", b"pidns", b"pid", b"start")
_UNKNOWN = b"-"
_READ_LIMIT = 4096
_FIRST_DELAY, _LAST_DELAY = 0.001, 0.05

_identity = None  # (pid, boot id, pid namespace, start time) of this process


class FileLock(object):
    """`with FileLock(path, share=False):` holds the lock on `path` (created when missing)
    for the block; it waits while another holder excludes it."""

    def __init__(self, path, share=False):
        self.path = path
        self.share = share
        self._fd = None
        self._marker = None  # ((st_dev, st_ino), record, pid) of the marker this lock linked

    @property
    def _marker_path(self):
        return self.path + ".owner"

    def acquire(self):
        if self._fd is not None:
            # Its own marker would look like a live holder: it would wait for itself.
            raise RuntimeError("%s: this lock is held already" % self.path)
        # A link is refused: it could make the lock file somewhere else.
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
        try:
            try:
                # Python retries on EINTR after running the signal handlers, so Ctrl-C ends
                # this wait at once.
                fcntl.flock(fd, fcntl.LOCK_SH if self.share else fcntl.LOCK_EX)
            except OSError as e:
                # No lock manager (ENOLCK), or NFS refusing this descriptor (EBADF): the file
                # system cannot lock, so a writer relies on the owner marker alone.
                if e.errno not in (errno.ENOLCK, errno.EBADF):
                    raise
            if not self.share:
                # Taken even when flock worked, so processes on either side of a failing
                # flock still exclude each other.
                self._take_marker()
        except BaseException:
            try:
                self._drop_marker()
            finally:
                os.close(fd)
            raise
        self._fd = fd
        return self

    def release(self):
        fd, self._fd = self._fd, None
        if fd is None:
            return
        try:
            self._drop_marker()
        finally:
            os.close(fd)

    @property
    def is_locked(self):
        return self._fd is not None

    def __enter__(self):
        return self.acquire()

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.release()
        return None

    def _take_marker(self):
        marker = self._marker_path
        # Unique per process and thread; the pid tells whose leftover it is.
        tmp = "%s.tmp.%d.%d.%s" % (marker, os.getpid(), threading.get_ident(), _token())
        record = _own_record()
        ident = _write_new(tmp, record)
        try:
            delay, moved = _FIRST_DELAY, False
            while True:
                if _link(tmp, marker):
                    self._marker = (ident, record, os.getpid())
                    return
                state = self._break_if_gone(marker)
                if state == "broken" or (state == "missing" and not moved):
                    moved = True
                    continue
                moved = False
                time.sleep(delay)
                delay = min(delay * 2, _LAST_DELAY)
        except BaseException:
            # Interrupted right after the link: the marker is ours, take it back.
            _unlink_if(marker, ident, record)
            raise
        finally:
            _unlink(tmp)

    def _drop_marker(self):
        held, self._marker = self._marker, None
        # A child forked while we hold must not drop its parent's marker.
        if held is not None and held[2] == os.getpid():
            # Only ours: after ours was broken the name may be someone else's.
            _unlink_if(self._marker_path, held[0], held[1])

    def _break_if_gone(self, marker):
        """'missing' when no marker is left, 'broken' when a gone holder's marker was
        removed, None when the holder may still run."""
        try:
            st, data = _read_small(marker)
        except FileNotFoundError:
            return "missing"
        except OSError as e:
            if e.errno not in (errno.ELOOP, errno.ENXIO):
                raise
            raise _not_ours(marker, "a symbolic link or socket")
        if not stat.S_ISREG(st.st_mode):
            raise _not_ours(marker, "not a regular file")
        record = _parse(data)
        if record is None:
            raise _not_ours(marker, "no owner record")
        if not _gone(record):
            return None
        judged = (st.st_dev, st.st_ino)
        broken = "%s.broken.%d.%s" % (marker, os.getpid(), _token())
        # What is left: a new holder can link the name between the check below and the
        # rename (we then take its marker and give it back), and another one between that
        # rename and the giving back; then two writers hold at once. Each window is a few
        # system calls wide; NFS has nothing that closes them.
        if _ident(marker) != judged:
            return "missing"
        try:
            os.rename(marker, broken)
        except FileNotFoundError:
            # On NFS a retransmitted rename answers ENOENT although it was done.
            if _ident(broken) is None:
                return "missing"
        if not _is(broken, judged, data):
            # A new holder linked the name after we judged: give its marker back.
            try:
                os.link(broken, marker)
            except OSError:
                pass
            _unlink(broken)
            return "missing"
        _unlink(broken)
        _sweep(marker)
        return "broken"


def _not_ours(marker, what):
    return OSError(errno.EEXIST, "not an owner marker of this lock (%s); remove it by hand "
                   "once no writer runs" % what, marker)


def _token():
    return os.urandom(6).hex()


def _write_new(path, data):
    """Creates `path` holding `data`, written through (a marker that outlived a crash still
    reads whole); its (st_dev, st_ino)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        st = os.fstat(fd)
    except BaseException:
        os.close(fd)
        _unlink(path)
        raise
    # Closed before the link: NFS writes the data back on close, so other clients read it.
    os.close(fd)
    return st.st_dev, st.st_ino


def _link(tmp, marker):
    try:
        os.link(tmp, marker)
        return True
    except OSError as e:
        # On NFS the answer to a retransmitted link can be an error although it was done.
        try:
            if os.lstat(tmp).st_nlink == 2:
                return True
        except OSError:
            pass
        if e.errno == errno.EEXIST:
            return False
        raise


def _ident(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return st.st_dev, st.st_ino


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _is(path, ident, data):
    """Whether `path` is still the file `ident` (st_dev, st_ino) holding `data`: a file
    system may give a removed file's inode number to the next file at once."""
    try:
        st, got = _read_small(path)
    except OSError:
        return False
    return (st.st_dev, st.st_ino) == ident and got == data


def _unlink_if(path, ident, data):
    if _is(path, ident, data):
        _unlink(path)


def _read_small(path, limit=_READ_LIMIT):
    """(fstat, at most limit + 1 bytes) of `path`; nothing is read unless it is a regular
    file."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        st = os.fstat(fd)
        chunks, size = [], 0
        while stat.S_ISREG(st.st_mode) and size <= limit:
            chunk = os.read(fd, limit + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        return st, b"".join(chunks)
    finally:
        os.close(fd)


def _clean(value):
    value = value.replace(b"\n", b"?")
    return value if value.strip() else _UNKNOWN


def _host():
    return _clean(os.fsencode(socket.gethostname()))


def _self():
    global _identity
    pid = os.getpid()
    if _identity is None or _identity[0] != pid:
        try:
            boot = _clean(_read_small("/proc/sys/kernel/random/boot_id")[1].strip())
        except OSError:
            boot = _UNKNOWN
        try:
            pidns = _clean(os.fsencode(os.readlink("/proc/self/ns/pid")))
        except OSError:
            pidns = _UNKNOWN
        start = _UNKNOWN
        try:
            data = _read_small("/proc/self/stat")[1]
            fields = data[data.rfind(b")") + 1:].split()
            # A /proc of another pid namespace would name other processes by our pids.
            if data.split(b" ", 1)[0] == b"%d" % pid and len(fields) > 19:
                start = fields[19]
        except OSError:
            pass
        _identity = (pid, boot, pidns, start)
    return _identity


def _own_record():
    pid, boot, pidns, start = _self()
    values = (_host(), boot, pidns, b"%d" % pid, start)
    return b"".join([_MAGIC, b"\n"] + [k + b" " + v + b"\n" for k, v in zip(_KEYS, values)])


def _parse(data):
    """(host, boot, pidns, pid, start) of an owner record, or None when `data` is none."""
    lines = data.split(b"\n")
    if len(lines) != len(_KEYS) + 2 or lines[0] != _MAGIC or lines[-1] != b"":
        return None
    values = []
    for key, line in zip(_KEYS, lines[1:-1]):
        k, _, v = line.partition(b" ")
        if k != key or not v.strip():
            return None
        values.append(v)
    pid, start = values[3], values[4]
    if not pid.isdigit() or int(pid) <= 0 or not (start.isdigit() or start == _UNKNOWN):
        return None
    values[3] = int(pid)
    return tuple(values)


def _gone(record):
    """Whether the holder of an owner record surely no longer runs."""
    host, boot, pidns, pid, start = record
    _, my_boot, my_pidns, my_start = _self()
    if host != _host() or _UNKNOWN in (boot, my_boot):
        return False
    if boot != my_boot:
        return True  # this machine was restarted since
    if pidns != my_pidns or _UNKNOWN in (pidns, start, my_start):
        return False
    return not _runs(pid, start)


def _runs(pid, start):
    try:
        st, data = _read_small("/proc/%d/stat" % pid)
    except (FileNotFoundError, ProcessLookupError):
        # hidepid hides other users' processes from /proc; a signal 0 still finds them.
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        except OSError:
            pass
        return True
    except OSError:
        return True
    fields = data[data.rfind(b")") + 1:].split()
    if len(fields) < 20:
        return True
    if fields[0] in (b"Z", b"X"):
        return False
    return fields[19] == start  # another start time: the pid was reused


def _sweep(marker):
    """Removes the temporaries and broken markers of this lock left by processes killed
    while they wrote or broke one (they hold an owner record that is gone)."""
    folder, name = os.path.split(marker)
    prefixes = (name + ".tmp.", name + ".broken.")
    try:
        names = os.listdir(folder or ".")
    except OSError:
        return
    for entry in names:
        if not entry.startswith(prefixes):
            continue
        path = os.path.join(folder, entry)
        try:
            st, data = _read_small(path)
        except OSError:
            continue
        record = _parse(data) if stat.S_ISREG(st.st_mode) else None
        if record is not None and _gone(record):
            _unlink_if(path, (st.st_dev, st.st_ino), data)
