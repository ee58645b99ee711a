"""File locks of the platform's utilities (stand-in): an exclusive or a shared lock on a lock
file. The kernel's advisory lock is taken where the file system has one; an exclusive holder
also leaves an owner marker beside the lock file (`<lock file>.owner`), so writers exclude each
other on NFS and where no lock manager answers too. The marker is a symbolic link whose text is
the holder's record: made whole in one call, so a kill leaves it whole or absent and nothing
else. A marker whose holder is gone (killed, or its machine restarted) is taken over by the
next writer; one whose holder cannot be judged from here is waited for, and the wait logged.
A wait for the kernel's lock blocks in the kernel, so a release wakes the waiter at once."""
import _thread
import errno
import fcntl
import logging
import os
import socket
import stat
import threading
import time

_MAGIC = b"corvane filelock owner 2"
_KEYS = (b"host", b"boot", b"pidns", b"pid", b"start", b"lock", b"token")
# Markers of the build before: regular files, no kernel lock or token noted.
_MAGIC_1 = b"corvane filelock owner 1"
_KEYS_1 = _KEYS[:5]
_UNKNOWN = b"-"
_FLAGS = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW  # of the lock file
_READ_LIMIT = 4096
_FIRST_DELAY, _LAST_DELAY = 0.001, 0.05
_SLICE = 0.1  # a blocked wait lets Python handle signals this often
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
        self._marker = None  # ((st_dev, st_ino), record, pid) of the marker this lock made

    @property
    def _marker_path(self):
        return self.path + ".owner"

    def acquire(self):
        if self._fd is not None:
            # Its own marker would look like a live holder: it would wait for itself.
            raise RuntimeError("%s: this lock is held already" % self.path)
        wait = _Wait()
        opened = []
        try:
            # Kept in `opened` by the C call that opens it, where no signal handler runs:
            # whatever one raises after, the descriptor is closed below. A link is refused:
            # it could make the lock file somewhere else.
            opened.extend(map(os.open, (self.path,), (_FLAGS,), (0o644,)))
            fd = opened[0]
            held = self._lock_kernel(fd, wait)
            if not self.share:
                # Taken even when flock worked, so processes on either side of a failing
                # flock still exclude each other.
                self._take_marker(os.fstat(fd).st_ino if held else None, wait)
        except BaseException:
            try:
                self._drop_marker()
            finally:
                for fd in opened:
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

    def _lock_kernel(self, fd, wait):
        """Whether the kernel's lock was taken: False where the file system cannot lock (no
        lock manager, ENOLCK; NFS refusing the descriptor, EBADF)."""
        operation = fcntl.LOCK_SH if self.share else fcntl.LOCK_EX
        try:
            try:
                fcntl.flock(fd, operation | fcntl.LOCK_NB)
                return True
            except OSError as e:
                if e.errno != errno.EWOULDBLOCK:
                    raise
            _block(fd, operation, wait, lambda: _why_waiting_kernel(self.path, self._marker_path))
            return True
        except OSError as e:
            if e.errno in (errno.ENOLCK, errno.EBADF):
                return False
            raise

    def _take_marker(self, held, wait):
        marker = self._marker_path
        record = _own_record(held)
        fallback = moved = broke = False
        try:
            while True:
                try:
                    ident = _make(marker, record, fallback)
                except OSError as e:
                    if not fallback and e.errno in _NO_SYMLINKS:
                        fallback = True
                        continue
                    if held is None or e.errno not in (errno.ENOSPC, errno.EDQUOT):
                        raise
                    # A full disk: the kernel's lock excludes alone, as no process that
                    # cannot lock can make its marker there either (a reader must still be
                    # able to put a cut-short append back, a writer to delete).
                    return
                if ident is not None:
                    self._marker = (ident, record, os.getpid())
                    break
                state, found = self._break_if_gone(marker, held, record)
                broke = broke or state == "broken"
                if state == "broken" or (state == "missing" and not moved):
                    moved = True
                    continue
                moved = False
                wait.pause(lambda: _why_waiting(self.path, marker, state, found, held))
        except BaseException:
            # Interrupted right after the marker was made: it is ours, take it back.
            ident, data = _identity_of(marker)
            if data == record:
                _unlink_if(marker, ident, data)
            raise
        # What writers killed while they broke or made a marker left beside it: the folder
        # is listed only where markers are files, or once one was broken (both rare).
        _sweep(marker, held, record, everything=fallback or broke)

    def _drop_marker(self):
        held, self._marker = self._marker, None
        # A child forked while we hold must not drop its parent's marker.
        if held is not None and held[2] == os.getpid():
            # Only ours: after ours was broken the name may be someone else's.
            _unlink_if(self._marker_path, held[0], held[1])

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


class _Queued(object):
    """A blocking flock in a thread of its own, for the main thread, which must handle
    signals while it waits: the kernel hands it the lock the moment the lock is free (a waiter
    polling for it would starve beside processes that take it in a loop), while the caller
    waits in slices that let Ctrl-C through. It locks a duplicate of the caller's descriptor,
    so the lock is that open file's. Unless a caller waits for it, it lets go of the lock the
    moment the kernel grants it; meanwhile the next wait of the same lock file and kind takes
    it up, so that waits given up on keep one thread and descriptor, not one each. Its
    descriptor is closed in a forked child, which has no such thread."""

    def __init__(self, operation, key):
        self.operation = operation
        self.key = key
        self.pid = os.getpid()
        self.fds = []  # its descriptor, once made
        self.started = self.done = False
        # Let go of once done. Not an Event: an Event whose wait a signal handler interrupted
        # at the wrong moment keeps its inner lock, and nothing can set it again.
        self.wake = _thread.allocate_lock()
        self.wake.acquire()
        self.error = None
        self.waited = False  # whether a caller waits for it

    def run(self):
        try:
            fcntl.flock(self.fds[0], self.operation)
        except BaseException as e:
            self.error = e
        with _queue_lock:
            if self.error is not None or not self.waited:
                _unqueue(self)
            self.done = True
            self.wake.release()


# The queued waits of this process: all that hold a descriptor, and by (st_dev, st_ino,
# operation) those no caller waits for. Under _queue_lock, re-entrant as a signal handler
# may take a lock while its thread is inside.
_queue_lock = threading.RLock()
_queued = set()
_unclaimed = {}


def _drop_unclaimed(queued):
    """Takes `queued` off the waits that the next wait of its lock file may take up."""
    waiting = _unclaimed.get(queued.key, ())
    if queued in waiting:
        waiting.remove(queued)
        if not waiting:
            del _unclaimed[queued.key]


def _unqueue(queued):
    """Closes the descriptor of `queued`, letting go of the lock if the kernel granted it."""
    _drop_unclaimed(queued)
    fds, queued.fds = queued.fds, []
    for fd in fds:
        os.close(fd)
    _queued.discard(queued)


def _queue(fd, operation, taken):
    """A queued wait for the lock on `fd`, claimed for the caller and put in `taken`: one
    given up on for the same lock file and kind, or a new one; None where no thread can be
    started (at interpreter shutdown, say). Claimed under the lock, so that it cannot let go
    of a lock granted meanwhile; put in `taken` before, so that the caller gives it up
    whatever a signal handler raises."""
    st = os.fstat(fd)
    key = (st.st_dev, st.st_ino, operation)
    with _queue_lock:
        waiting = _unclaimed.get(key)
        if waiting:
            queued = waiting[-1]
            taken.append(queued)
            queued.waited = True
            _drop_unclaimed(queued)
            return queued
        queued = _Queued(operation, key)
        taken.append(queued)
        _queued.add(queued)
        queued.fds.extend(map(os.dup, (fd,)))  # as an acquire keeps what it opens
        try:
            # Started in one call, so that whatever a signal handler raises it runs (a
            # threading.Thread interrupted while it starts never runs its target); noted as
            # started before, with no point between where a handler runs. Like a daemon,
            # one left waiting does not hold the interpreter's exit back.
            queued.started = True
            _thread.start_new_thread(queued.run, ())
        except RuntimeError:
            _unqueue(queued)
            return None
        queued.waited = True
        return queued


def _give_up(queued):
    with _queue_lock:
        if queued.done or not queued.started or queued.pid != os.getpid():
            _unqueue(queued)
        else:
            queued.waited = False
            waiting = _unclaimed.setdefault(queued.key, [])
            if queued not in waiting:
                waiting.append(queued)


def _hand_over(queued, fd):
    """Makes `fd` a descriptor of the open file that `queued` was granted the lock on: the
    caller's own, or one that an earlier wait of this lock file opened."""
    with _queue_lock:
        os.dup2(queued.fds[0], fd, inheritable=False)
        theirs, queued.fds = queued.fds, []
        os.close(theirs[0])
        _queued.discard(queued)


def _forget_queued():
    # A forked child has none of their threads: a descriptor of theirs kept here would keep
    # the lock, once the parent's thread is granted it and lets go, for the child's life.
    global _queue_lock
    for queued in list(_queued):
        _unqueue(queued)
    _unclaimed.clear()
    _queue_lock = threading.RLock()


def _block(fd, operation, wait, why):
    if threading.current_thread() is not threading.main_thread():
        # Python handles signals in the main thread only: another blocks in the kernel itself,
        # and its wait is told by the watcher.
        with _watched(wait, why):
            fcntl.flock(fd, operation)
        return
    while True:
        taken = []
        try:
            queued = _queue(fd, operation, taken)
            if queued is None:
                fcntl.flock(fd, operation)  # Python runs the signal handlers if interrupted
                return
            # `done` first: a wait given up on before may have taken the wake-up.
            while not queued.done and not queued.wake.acquire(True, _SLICE):
                if queued.pid != os.getpid():
                    break  # forked by a signal handler meanwhile: its thread is not here
                wait.tell(why)
            if queued.pid != os.getpid():
                _give_up(queued)
                continue
            if queued.error is not None:
                raise queued.error
            _hand_over(queued, fd)
            return
        except BaseException:
            for queued in taken:
                _give_up(queued)
            raise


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


def _after_fork_in_child():
    _renew_watcher()
    _forget_queued()


if hasattr(os, "register_at_fork"):
    # Held across the fork, so that no descriptor is mid-way between a wait and its caller.
    os.register_at_fork(before=lambda: _queue_lock.acquire(),
                        after_in_parent=lambda: _queue_lock.release(),
                        after_in_child=_after_fork_in_child)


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
