"""File locks of the platform's utilities (stand-in): an exclusive or a shared lock on a lock
file. The kernel's advisory lock is taken where the file system has one; an exclusive holder
also leaves an owner marker beside the lock file (`<lock file>.owner`), so writers exclude each
other on NFS and where no lock manager answers too. The marker is a symbolic link whose text is
the holder's record: made whole in one call, so a kill leaves it whole or absent and nothing
else. A marker whose holder is gone (killed, or its machine restarted) is taken over by the
next writer; one whose holder cannot be judged from here is waited for, and the wait logged.
A wait for the kernel's lock blocks in the kernel, so a release wakes the waiter at once.
Taking and letting go of the lock, and the waits for the kernel's, are native (`_filelock`):
a signal handler, which runs at any bytecode, can neither leave the lock held by a call that
raised nor find a lock its suspended wait was granted."""
import errno
import fcntl
import logging
import os
import socket
import stat
import threading
import time

from corvane.mod.zelmo.utils import _filelock

_MAGIC = b"corvane filelock owner 2"
_KEYS = (b"host", b"boot", b"pidns", b"pid", b"start", b"lock", b"token")
# Markers of the build before: regular files, no kernel lock or token noted.
_MAGIC_1 = b"corvane filelock owner 1"
_KEYS_1 = _KEYS[:5]
_UNKNOWN = b"-"
_READ_LIMIT = 4096
_FIRST_DELAY, _LAST_DELAY = 0.001, 0.05
_NOTICE_AFTER = 3.0  # seconds of waiting before the wait is logged, once
# Seconds after which a temporary without its record, or a breakers' guard, is a leftover:
# its maker holds it for a few system calls.
_LEFTOVER_AFTER = 60.0
# No process anywhere has a greater pid (pid_t is a signed 32-bit number).
_PID_MAX = 2 ** 31 - 1
# Where the file system makes no symbolic links, a marker is a file written whole, then linked.
_NO_SYMLINKS = (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS)

_log = logging.getLogger(__name__)
_identity = None  # (pid, boot id, pid namespace, start time) of this process


class FileLock(object):
    """`with FileLock(path, share=False):` holds the lock on `path` (created when missing)
    for the block; it waits while another holder excludes it."""

    def __init__(self, path, share=False):
        self.path = path
        self.share = share
        self._fd = None
        # ((st_dev, st_ino), record, pid, file-system name) of the marker this lock made
        self._marker = None

    # Native, so that whatever a signal handler raises, the lock is held after a call only
    # where the call returned holding it (the body of `with` runs), and let go otherwise.
    acquire = _filelock.acquire
    release = _filelock.release
    __enter__ = _filelock.acquire
    __exit__ = _filelock.exit

    @property
    def _marker_path(self):
        return self.path + ".owner"

    @property
    def is_locked(self):
        return self._fd is not None

    def _take_marker(self, held, record, wait):
        """(st_dev, st_ino) of the owner marker made holding `record`, or None where the disk
        is too full to make it and the kernel's lock excludes alone; `held`: the inode of the
        lock file whose kernel lock this process holds, or None. The caller takes back what
        holds `record` (the marker, the breakers' guard) if this raises."""
        marker = self._marker_path
        fallback = moved = broke = False
        while True:
            try:
                ident = _make(marker, record, fallback)
            except OSError as e:
                if not fallback and e.errno in _NO_SYMLINKS:
                    fallback = True
                    continue
                if held is None or e.errno not in (errno.ENOSPC, errno.EDQUOT):
                    raise
                # A full disk: the kernel's lock excludes alone, as no process that cannot
                # lock can make its marker there either (a reader must still be able to put
                # a cut-short append back, a writer to delete).
                return None
            if ident is not None:
                break
            state, found = self._break_if_gone(marker, held, record)
            broke = broke or state == "broken"
            if state == "broken" or (state == "missing" and not moved):
                moved = True
                continue
            moved = False
            wait.pause(lambda: _why_waiting(self.path, marker, state, found, held))
        # What writers killed while they broke or made a marker left beside it: the folder
        # is listed only where markers are files, or once one was broken (both rare).
        _sweep(marker, held, record, everything=fallback or broke)
        return ident

    def _break_if_gone(self, marker, held, own):
        """('missing', None) when no marker is left, ('broken', None) when a gone holder's
        marker was removed, ('alive' or 'unknown', record) when its holder runs or cannot be
        judged from here, ('guarded', record) while another breaker's guard is there."""
        try:
            st, data = _read_marker(marker)
        except FileNotFoundError:
            return "missing", None
        record = _parse(data)
        if record is None:
            raise _not_ours(marker, "no owner record")
        verdict = _judge(record, held)
        if verdict != "gone":
            return verdict, record
        # One breaker at a time, under a guard beside the marker: a gone holder's marker can
        # then change only by this breaker's hand (nothing is made where it lies), so the
        # check below and the removal are as one. Two breakers checking and removing at once
        # could remove a marker made in between, by a new holder.
        guard = marker + ".breaking"
        claimed, breaker = _claim(guard, held, own)
        if claimed is None:
            return ("missing", None) if breaker is None else ("guarded", breaker)
        try:
            if not _is(marker, (st.st_dev, st.st_ino), data):
                return "missing", None
            _unlink(marker)
        finally:
            if claimed:
                _unlink_if(guard, *claimed)
        return "broken", None


class _Wait(object):
    """The pauses of one acquire: 1 ms doubling to 50 ms (Ctrl-C ends a pause at once); once
    the wait has lasted a few seconds, it is logged once, saying why."""

    def __init__(self):
        self._delay = _FIRST_DELAY
        self.since = time.monotonic()
        self.told = False

    def tell(self, why):
        if not self.told and time.monotonic() - self.since >= _NOTICE_AFTER:
            self.told = True
            _log.warning(*why())

    def pause(self, why):
        self.tell(why)
        time.sleep(self._delay)
        self._delay = min(self._delay * 2, _LAST_DELAY)


def _block_in_thread(fd, operation, wait, path):
    """A wait of a thread other than the main one: it blocks in the kernel itself (Python
    handles signals in the main thread only), its wait told by the watcher."""
    with _watched(wait, lambda: _why_waiting_kernel(path, path + ".owner")):
        fcntl.flock(fd, operation)


def _tell_kernel_wait(wait, path):
    wait.tell(lambda: _why_waiting_kernel(path, path + ".owner"))


class _Watcher(object):
    """Tells the waits that last of threads blocked in the kernel: one thread a process,
    asleep while nothing waits."""

    def __init__(self):
        self.cond = threading.Condition(threading.Lock())
        self.waits = {}  # key: (_Wait, why)
        self.pid = None

    def run(self):
        with self.cond:
            while True:
                pending = [(key, w, why) for key, (w, why) in self.waits.items() if not w.told]
                if not pending:
                    self.cond.wait()
                    continue
                due = min(w.since for _, w, _ in pending) + _NOTICE_AFTER - time.monotonic()
                if due > 0:
                    self.cond.wait(due)
                    continue
                self.cond.release()
                try:
                    for key, wait, why in pending:
                        if key in self.waits:  # not a wait that ended meanwhile
                            wait.tell(why)
                finally:
                    self.cond.acquire()


_watcher = _Watcher()


def _renew_watcher():
    global _watcher
    _watcher = _Watcher()  # a child forked while the parent's was held must not inherit it


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_renew_watcher)


class _watched(object):
    def __init__(self, wait, why):
        self.entry = (wait, why)

    def __enter__(self):
        watcher = _watcher
        with watcher.cond:
            if watcher.pid != os.getpid():
                try:
                    threading.Thread(target=watcher.run, name="filelock notices",
                                     daemon=True).start()
                except RuntimeError:  # at interpreter shutdown: the wait goes untold
                    return
                watcher.pid = os.getpid()
            watcher.waits[id(self)] = self.entry
            watcher.cond.notify()
        self.watcher = watcher

    def __exit__(self, *exc):
        watcher = getattr(self, "watcher", None)
        if watcher is not None:
            with watcher.cond:
                watcher.waits.pop(id(self), None)


def _why_waiting_kernel(path, marker):
    record = _parse(_identity_of(marker)[1] or b"")
    if record is None:  # a reader, or a writer of no marker
        return "waiting for the lock %s, which another process holds", path
    return ("waiting for the lock %s, which another process holds (its owner marker names pid "
            "%d on host %s)", path, record[3], record[0].decode(errors="replace"))


def _why_waiting(path, marker, state, record, held):
    if record is None:  # taken and let go, or being taken over from a gone writer, again and again
        return _why_waiting_kernel(path, marker)
    host, pid = record[0].decode(errors="replace"), record[3]
    if state == "guarded":
        guard = marker + ".breaking"
        if _judge(record, held) == "alive":
            return ("waiting for the lock %s: a writer taking over the owner marker of a gone "
                    "one, pid %d on host %s, still runs (its guard %s)", path, pid, host, guard)
        return ("waiting for the lock %s: its guard %s names a writer taking over the owner "
                "marker of a gone one, pid %d on host %s, that cannot be told gone from here "
                "(another machine, or another pid namespace where the file system cannot "
                "lock); once that writer no longer runs, remove %s to free the lock (it goes "
                "by itself %d s after it was made)", path, guard, pid, host, guard,
                _LEFTOVER_AFTER)
    if state == "alive":
        return ("waiting for the lock %s: its writer, pid %d on host %s, still runs",
                path, pid, host)
    return ("waiting for the lock %s: its owner marker %s names a writer, pid %d on host %s, "
            "that cannot be told gone from here (another machine, or another pid namespace "
            "where the file system cannot lock); once that writer no longer runs, remove %s "
            "to free the lock", path, marker, pid, host, marker)


def _claim(guard, held, own):
    """Takes the breakers' guard: ((st_dev, st_ino), `own`), or ((), None) where the disk is
    too full to make it and the kernel's lock keeps other breakers out; (None, record of the
    breaker holding it) while another breaker holds it, (None, None) once it went. A guard
    left (`_guard_left`) is removed for the next try: a breaker holds it for a few system
    calls."""
    try:
        try:
            ident = _make(guard, own, False)
        except OSError as e:
            if e.errno not in _NO_SYMLINKS:
                raise
            ident = _make(guard, own, True)
    except OSError as e:
        if held is not None and e.errno in (errno.ENOSPC, errno.EDQUOT):
            return (), None
        raise
    if ident is not None:
        return (ident, own), None
    try:
        st, data = _read_marker(guard)
    except FileNotFoundError:
        return None, None
    record = _parse(data)
    if record is None:
        raise _not_ours(guard, "no owner record")
    if _guard_left(record, held, st):
        _unlink_if(guard, (st.st_dev, st.st_ino), data)
        return None, None
    return None, record


def _older_than_a_maker(st):
    return time.time() - st.st_mtime > _LEFTOVER_AFTER


def _guard_left(record, held, st):
    """Whether a breakers' guard is a leftover: its breaker is gone, or cannot be judged from
    here and the guard is older than a breaker holds one. A breaker known to run holds it
    however long it has been stopped (a debugger, a frozen container)."""
    verdict = _judge(record, held)
    return verdict == "gone" or (verdict == "unknown" and _older_than_a_maker(st))


def _not_ours(marker, what):
    return OSError(errno.EEXIST, "not an owner marker of this lock (%s); remove it by hand "
                   "once no writer runs" % what, marker)


def _token():
    return os.urandom(6).hex()


def _make(marker, record, fallback):
    """Makes the marker holding `record`: its (st_dev, st_ino), or None when there is one.
    An error names the marker (a full disk, say)."""
    try:
        if fallback:
            _make_by_link(marker, record)
        else:
            os.symlink(record, os.fsencode(marker))
    except FileExistsError:
        # On NFS the answer to a retransmitted request can be EEXIST although it was done.
        pass
    except OSError as e:
        raise OSError(e.errno, e.strerror, marker) from None
    try:
        st, data = _read_marker(marker)
    except FileNotFoundError:
        return None
    return (st.st_dev, st.st_ino) if data == record else None


def _make_by_link(marker, record):
    # Unique per process and thread; the record in it tells whose leftover it is.
    tmp = "%s.tmp.%d.%d.%s" % (marker, os.getpid(), threading.get_ident(), _token())
    _write_new(tmp, record)
    try:
        os.link(tmp, marker)
    except FileExistsError:
        pass
    except OSError as e:
        # On NFS the answer to a retransmitted link can be an error although it was done.
        if _nlink(tmp) != 2:
            raise
    finally:
        _unlink(tmp)


def _nlink(path):
    try:
        return os.lstat(path).st_nlink
    except OSError:
        return 0


def _write_new(path, data):
    """Creates `path` holding `data`, written through (a marker that outlived a crash still
    reads whole)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        _unlink(path)
        raise
    # Closed before the link: NFS writes the data back on close, so other clients read it.
    os.close(fd)


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _read_marker(path):
    """(lstat, record bytes) of a marker: a link's text, or a regular file's first bytes.
    Anything else is no marker of this lock."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        try:
            return st, os.readlink(os.fsencode(path))
        except OSError as e:
            if e.errno != errno.EINVAL:  # replaced by no link since
                raise
            raise FileNotFoundError(errno.ENOENT, "replaced", path) from None
    if not stat.S_ISREG(st.st_mode):
        raise _not_ours(path, "not a regular file or link")
    try:
        return _read_small(path)
    except OSError as e:
        if e.errno not in (errno.ELOOP, errno.ENXIO):
            raise
        # Replaced by a link or socket since the lstat (a new holder's marker, say): the
        # caller looks again.
        raise FileNotFoundError(errno.ENOENT, "replaced", path) from None


def _identity_of(path):
    """((st_dev, st_ino), record) of what lies at `path` now, or (None, None)."""
    try:
        st, data = _read_marker(path)
    except OSError:
        return None, None
    return (st.st_dev, st.st_ino), data


def _is(path, ident, data):
    """Whether `path` is still the marker `ident` (st_dev, st_ino) holding `data`: a file
    system may give a removed file's inode number to the next file at once."""
    return ident is not None and _identity_of(path) == (ident, data)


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


def _own_record(held):
    """This holder's record; `held`: the inode of the lock file whose kernel lock it holds,
    or None."""
    pid, boot, pidns, start = _self()
    lock = _UNKNOWN if held is None else b"%d" % held
    values = (_host(), boot, pidns, b"%d" % pid, start, lock, _token().encode())
    return b"".join([_MAGIC, b"\n"] + [k + b" " + v + b"\n" for k, v in zip(_KEYS, values)])


def _parse(data):
    """(host, boot, pidns, pid, start, lock) of an owner record, or None when `data` is none;
    lock: the inode whose kernel lock the holder held, "-" for none, None when not noted."""
    lines = data.split(b"\n")
    keys = {_MAGIC: _KEYS, _MAGIC_1: _KEYS_1}.get(lines[0])
    if keys is None or len(lines) != len(keys) + 2 or lines[-1] != b"":
        return None
    values = []
    for key, line in zip(keys, lines[1:-1]):
        k, _, v = line.partition(b" ")
        if k != key or not v.strip():
            return None
        values.append(v)
    pid, start = values[3], values[4]
    if not pid.isdigit() or int(pid) <= 0 or not (start.isdigit() or start == _UNKNOWN):
        return None
    values[3] = int(pid)
    return tuple(values[:6]) if len(values) > 5 else tuple(values) + (None,)


def _judge(record, held):
    """'gone' when the holder of an owner record surely no longer runs, 'alive' when it
    runs, 'unknown' when that cannot be told from here. `held`: the inode of the lock file
    whose kernel lock this process holds, or None."""
    host, boot, pidns, pid, start, lock = record
    if pid > _PID_MAX:
        return "gone"  # no process has such a pid
    _, my_boot, my_pidns, my_start = _self()
    if _UNKNOWN not in (boot, my_boot) and boot == my_boot:
        # Written on this kernel, under whatever host name or pid namespace: a holder of the
        # kernel lock that we hold now is gone. (A record of the build before says nothing
        # of the kernel lock; that build took it wherever it could.)
        if held is not None and (lock is None or lock == b"%d" % held):
            return "gone"
        if pidns != my_pidns or _UNKNOWN in (pidns, start, my_start):
            return "unknown"
        return "alive" if _runs(pid, start) else "gone"
    if _UNKNOWN not in (boot, my_boot) and host == _host():
        return "gone"  # this machine was restarted since
    return "unknown"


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


def _sweep(marker, held, own, everything):
    """Removes what writers killed while they broke a marker left (its guard, found by one
    lstat) and, when `everything`, their temporaries too, and the leftovers of the build
    before (found by a listing of the folder). Only a gone holder's leftovers go, a guard
    left (`_guard_left`), and a temporary that never got its record (its writer was killed
    between making and writing it) once it is older than its maker can hold it."""
    folder, name = os.path.split(marker)
    temporaries = (name + ".tmp.", name + ".breaking.tmp.")
    leftovers = [marker + ".breaking"]
    if everything:
        try:
            names = os.listdir(folder or ".")
        except OSError:
            names = []
        leftovers += [os.path.join(folder, n) for n in names
                      if n.startswith(temporaries + (name + ".broken.",))]
    for path in leftovers:
        try:
            st, data = _read_marker(path)
        except OSError:
            continue
        if data == own:
            continue
        record = _parse(data)
        if record is not None:
            gone = (_guard_left(record, held, st) if path == leftovers[0] else
                    _judge(record, held) == "gone")
        else:
            gone = (os.path.basename(path).startswith(temporaries) and
                    _older_than_a_maker(st))
        if gone:
            _unlink_if(path, (st.st_dev, st.st_ino), data)
