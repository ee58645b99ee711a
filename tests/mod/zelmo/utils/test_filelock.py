"""The column store's file lock: writers exclude each other with or without a working flock,
a gone holder's owner marker is taken over, a live or unknown one is waited for (and the wait
told), and nothing is left claimed or beside the lock after a release, a kill or an
interrupted wait."""
import _thread
import errno
import fcntl
import json
import multiprocessing
import os
import queue
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from corvane.mod.zelmo.utils.filelock import FileLock

from lock_shims import flock_within, holding, syscall_shim

LIMIT = 60  # seconds for any group of processes
TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
REAL_FLOCK = fcntl.flock
ctx = multiprocessing.get_context("fork")


def enolck(fd, operation):
    raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))


FLOCKS = pytest.mark.parametrize("flock", [REAL_FLOCK, enolck], ids=["flock", "no-lock-manager"])


@pytest.fixture
def lock(tmp_path):
    folder = tmp_path / "store"
    folder.mkdir()
    return str(folder / "EURUSD.lock")


def marker_of(lock):
    return lock + ".owner"


def read_record(path):
    """The fields of the owner record at `path` (a link's text or a file's bytes)."""
    if os.path.islink(path):
        data = os.fsencode(os.readlink(path))
    else:
        with open(path, "rb") as f:
            data = f.read()
    lines = data.decode().split("\n")
    assert lines[0].startswith("corvane filelock owner ") and lines[-1] == "", data
    return dict(line.split(" ", 1) for line in lines[1:-1])


def holder_of(lock):
    """Whose marker lies beside `lock`: (pid, the lock file's inode noted or "-")."""
    got = read_record(marker_of(lock))
    return int(got["pid"]), got["lock"]


def ino(lock):
    return str(os.stat(lock).st_ino)


def start_time(pid):
    with open("/proc/%d/stat" % pid, "rb") as f:
        data = f.read()
    return data[data.rfind(b")") + 1:].split()[19].decode()


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def record(pid=None, host=None, boot=None, pidns=None, start=None, lock="-", version=2):
    """An owner record as the lock writes it (version 1: as the build before wrote it); this
    process's unless told otherwise. `lock`: the inode of the lock file whose kernel lock the
    holder held, "-" for none."""
    pid = os.getpid() if pid is None else pid
    start = start or start_time(pid)
    with open("/proc/sys/kernel/random/boot_id") as f:
        my_boot = f.read().strip()
    fields = [("host", host or socket.gethostname()), ("boot", boot or my_boot),
              ("pidns", pidns or os.readlink("/proc/self/ns/pid")), ("pid", str(pid)),
              ("start", start)]
    if version == 2:
        fields += [("lock", lock), ("token", "0123456789ab")]
    return ("corvane filelock owner %d\n" % version +
            "".join("%s %s\n" % f for f in fields)).encode()


def dead_pid():
    p = ctx.Process(target=lambda: None)
    p.start()
    p.join()
    return p.pid


def dead_record(**fields):
    return record(pid=dead_pid(), start="1", **fields)


def plant(path, data):
    with open(path, "wb") as f:
        f.write(data)


def plant_link(path, data):
    """A marker as this lock makes it: a symbolic link whose text is the record."""
    os.symlink(data, os.fsencode(path))


def no_symlinks(*args, **kwargs):
    raise OSError(errno.EPERM, os.strerror(errno.EPERM))


def wait_for(check, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "still waiting after %s s" % timeout
        time.sleep(0.01)


def join_all(procs, timeout=LIMIT):
    deadline = time.monotonic() + timeout
    for p in procs:
        p.join(max(deadline - time.monotonic(), 0.1))
    alive = [p for p in procs if p.is_alive()]
    for p in alive:
        p.kill()
        p.join()
    assert not alive, "processes still running after %d s" % timeout
    assert [p.exitcode for p in procs] == [0] * len(procs)


def start(target, *args):
    p = ctx.Process(target=target, args=args, daemon=True)
    p.start()
    started.append(p)
    return p


started = []


@pytest.fixture(autouse=True)
def no_child_left():
    # A failed check must not leave a holder running into the next test.
    yield
    while started:
        p = started.pop()
        if p.is_alive():
            p.kill()
        p.join()


def count(lock, counter, n, flock=None, barrier=None, symlink=None):
    if flock is not None:
        fcntl.flock = flock
    if symlink is not None:
        os.symlink = symlink
    if barrier is not None:
        barrier.wait(LIMIT)
    for _ in range(n):
        with FileLock(lock):
            with open(counter) as f:
                value = int(f.read())
            time.sleep(0.0002)  # a writer let in beside us would read the same value
            with open(counter, "w") as f:
                f.write(str(value + 1))


def run_counters(lock, flocks, n=150, barrier=None, symlink=None):
    counter = os.path.join(os.path.dirname(os.path.dirname(lock)), "counter")
    plant(counter, b"0")
    join_all([start(count, lock, counter, n, flock, barrier, symlink) for flock in flocks])
    with open(counter) as f:
        assert int(f.read()) == n * len(flocks)
    assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


def test_writers_exclude_each_other_where_flock_fails(lock, failing_flock):
    run_counters(lock, [None, None, None])


@pytest.mark.parametrize("flocks", [[REAL_FLOCK] * 3, [enolck, REAL_FLOCK, enolck]],
                         ids=["flock", "mixed"])
def test_writers_exclude_each_other(lock, flocks):
    run_counters(lock, flocks)


@pytest.mark.parametrize("flocks", [[enolck] * 3, [enolck, REAL_FLOCK, enolck]],
                         ids=["no-lock-manager", "mixed"])
def test_where_no_symbolic_links_can_be_made_markers_are_files(lock, flocks):
    run_counters(lock, flocks, symlink=no_symlinks)


def test_racing_breakers_of_one_dead_marker_let_one_writer_in(lock):
    for _ in range(8):
        plant(marker_of(lock), dead_record())
        run_counters(lock, [enolck] * 3, n=20, barrier=ctx.Barrier(3))


def count_in_threads(lock, counter, flock):
    fcntl.flock = flock
    threads = [threading.Thread(target=count, args=(lock, counter, 100)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(counter) as f:
        assert int(f.read()) == 200


@FLOCKS
def test_two_threads_of_one_process_exclude_each_other(lock, tmp_path, flock):
    counter = str(tmp_path / "counter")
    plant(counter, b"0")
    join_all([start(count_in_threads, lock, counter, flock)])
    assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


def hold(lock, flock, comm=None):
    if comm is not None:
        with open("/proc/self/comm", "w") as f:
            f.write(comm)
    fcntl.flock = flock
    FileLock(lock).acquire()
    while True:
        time.sleep(0.05)


def holding_process(lock):
    """Another process, holding `lock` exclusively until it is killed."""
    holder = start(hold, lock, REAL_FLOCK)
    wait_for(lambda: os.path.lexists(marker_of(lock)))
    return holder


def take(lock, done, flock=enolck):
    fcntl.flock = flock
    with FileLock(lock):
        plant(done, json.dumps(read_record(marker_of(lock))).encode())


def taken(done):
    with open(done) as f:
        got = json.load(f)
    return int(got["pid"]), got["lock"]


@FLOCKS
@pytest.mark.parametrize("reap", [True, False], ids=["reaped", "zombie"])
def test_a_killed_holder_is_waited_for_while_it_runs_and_broken_once_dead(
        lock, tmp_path, flock, reap):
    done = str(tmp_path / "done")
    # A command name with blanks and parentheses, as /proc shows it in its stat line.
    holder = start(hold, lock, flock, "w) 1 (2")
    wait_for(lambda: os.path.lexists(marker_of(lock)))
    waiter = start(take, lock, done, flock)
    time.sleep(0.3)
    assert not os.path.exists(done)
    os.kill(holder.pid, signal.SIGKILL)
    if reap:
        holder.join()
    else:
        wait_for(lambda: state(holder.pid) == "Z")
    wait_for(lambda: os.path.exists(done), timeout=2)
    join_all([waiter])
    holder.join()
    assert taken(done) == (waiter.pid, ino(lock) if flock is REAL_FLOCK else "-")
    assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


OTHER_BOOT = "00000000-1111-2222-3333-444444444444"


def other_lock_file(lock):
    # The inode of a lock file the holder held that is not this one (removed by hand since).
    return str(int(ino(lock)) + 1)


# Whose marker (made by `holder(lock)`) a waiter finds, by whether its flock works: taken over
# at once ("gone"), or waited for. A holder on this kernel (the same boot id, under any host
# name or pid namespace) that held the kernel's lock on this lock file is gone once the
# waiter holds that lock; one that held no kernel lock is judged by its pid where the waiter
# shares its pid namespace.
PLANTED = [
    ("dead", lambda lock: dead_record(), "gone", "gone"),
    ("pid reused", lambda lock: record(start=str(int(start_time(os.getpid())) + 12345)),
     "gone", "gone"),
    ("restarted", lambda lock: record(boot=OTHER_BOOT), "gone", "gone"),
    ("alive", lambda lock: record(), "waits", "waits"),
    ("alive, held the kernel lock", lambda lock: record(lock=ino(lock)), "gone", "waits"),
    ("other host name, dead", lambda lock: dead_record(host="another-host"), "gone", "gone"),
    ("other host name, alive", lambda lock: record(host="another-host"), "waits", "waits"),
    ("other host name, held the kernel lock",
     lambda lock: dead_record(host="another-host", lock=ino(lock)), "gone", "gone"),
    ("other machine", lambda lock: dead_record(host="another-host", boot=OTHER_BOOT),
     "waits", "waits"),
    ("other machine, held its kernel lock",
     lambda lock: dead_record(host="another-host", boot=OTHER_BOOT, lock=ino(lock)),
     "waits", "waits"),
    ("other pid namespace", lambda lock: dead_record(pidns="pid:[1]"), "waits", "waits"),
    ("other pid namespace, held the kernel lock",
     lambda lock: dead_record(pidns="pid:[1]", lock=ino(lock)), "gone", "waits"),
    ("other pid namespace and host name, held the kernel lock",
     lambda lock: dead_record(pidns="pid:[1]", host="another-host", lock=ino(lock)),
     "gone", "waits"),
    ("other pid namespace, held another lock file's kernel lock",
     lambda lock: dead_record(pidns="pid:[1]", lock=other_lock_file(lock)), "waits", "waits"),
    ("the build before's, other pid namespace",
     lambda lock: dead_record(pidns="pid:[1]", version=1), "gone", "waits"),
    ("the build before's, alive", lambda lock: record(version=1), "gone", "waits"),
    ("the build before's, dead", lambda lock: dead_record(version=1), "gone", "gone"),
    # Hand-made: no process anywhere has such a pid.
    ("a pid no process can have", lambda lock: record(pid=2 ** 40, start="1"), "gone", "gone"),
    ("a pid no process can have, other machine",
     lambda lock: record(pid=2 ** 31, start="1", host="another-host", boot=OTHER_BOOT),
     "gone", "gone"),
]


@pytest.mark.parametrize("flock", [REAL_FLOCK, enolck], ids=["flock", "no-lock-manager"])
@pytest.mark.parametrize("holder, with_flock, without", [
    pytest.param(holder, with_flock, without, id=name)
    for name, holder, with_flock, without in PLANTED])
def test_a_planted_holder_is_taken_over_when_gone_and_waited_for_otherwise(
        lock, tmp_path, flock, holder, with_flock, without):
    done = str(tmp_path / "done")
    open(lock, "w").close()
    data = holder(lock)
    # The build before wrote files; this one makes links.
    (plant if data.startswith(b"corvane filelock owner 1\n") else plant_link)(marker_of(lock), data)
    waiter = start(take, lock, done, flock)
    if (with_flock if flock is REAL_FLOCK else without) == "waits":
        time.sleep(0.3)
        assert not os.path.exists(done) and waiter.is_alive()
        os.unlink(marker_of(lock))
    wait_for(lambda: os.path.exists(done), timeout=2)
    join_all([waiter])
    assert taken(done) == (waiter.pid, ino(lock) if flock is REAL_FLOCK else "-")
    assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


def test_leftovers_of_killed_processes_go_with_the_broken_marker(lock, tmp_path):
    folder, dead = os.path.dirname(lock), dead_record()
    plant_link(marker_of(lock), dead)
    # What killed writers of this build and the build before left.
    for name in ["EURUSD.lock.owner.tmp.7.1.ab", "EURUSD.lock.owner.broken.7.cd",
                 "EURUSD.lock.owner.breaking"]:
        plant(os.path.join(folder, name), dead)
    # A waiter's temporary: its process runs.
    waiting = "EURUSD.lock.owner.tmp.%d.1.ef" % os.getpid()
    plant(os.path.join(folder, waiting), record())
    join_all([start(take, lock, str(tmp_path / "done"))])
    assert sorted(os.listdir(folder)) == ["EURUSD.lock", waiting]


@pytest.mark.parametrize("left, seconds, stays", [
    (dead_record, 0, False), (record, 0, True), (record, 3600, True),
    (lambda: dead_record(pidns="pid:[1]", host="elsewhere"), 50, True),
    (lambda: dead_record(pidns="pid:[1]", host="elsewhere"), 61, False),
], ids=["by a dead breaker", "by a live one", "by a live one stopped for long",
        "by one no one can judge", "by one no one can judge, older than a breaker holds one"])
def test_the_next_writer_removes_what_a_killed_breaker_left(lock, failing_flock, left, seconds,
                                                            stays):
    guard = marker_of(lock) + ".breaking"
    plant_link(guard, left())
    age(guard, seconds)
    with FileLock(lock):
        pass
    assert os.path.lexists(guard) is stays


def test_a_breaker_waits_for_another_breaker_then_finds_its_work_done(lock, tmp_path):
    done = str(tmp_path / "done")
    plant_link(marker_of(lock), dead_record())
    guard = marker_of(lock) + ".breaking"
    plant_link(guard, record())  # a live breaker: this process
    waiter = start(take, lock, done)
    time.sleep(0.3)
    assert not os.path.exists(done) and os.path.lexists(marker_of(lock))
    os.unlink(marker_of(lock))  # its work done
    os.unlink(guard)
    wait_for(lambda: os.path.exists(done), timeout=2)
    join_all([waiter])
    assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


def churn(lock, flock, symlink):
    fcntl.flock = flock
    if symlink is not None:
        os.symlink = symlink
    while True:
        with FileLock(lock):
            pass


@pytest.mark.parametrize("symlink", [None, no_symlinks], ids=["links", "files"])
@pytest.mark.parametrize("flock", [REAL_FLOCK, enolck], ids=["flock", "no-lock-manager"])
def test_a_writer_killed_at_any_point_leaves_nothing_once_the_next_has_held(
        lock, flock, symlink):
    rng = random.Random(5)
    for _ in range(25):
        writer = start(churn, lock, flock, symlink)
        time.sleep(0.05 + rng.uniform(0, 0.02))
        writer.kill()
        writer.join()
        next_writer(lock, flock, symlink)
        left = [n for n in os.listdir(os.path.dirname(lock)) if n != os.path.basename(lock)]
        if symlink is not None and left:
            # Killed between making its temporary and writing the record into it: that goes
            # once it is older than a writer can be.
            assert len(left) == 1 and ".tmp." in left[0], left
            unwritten = os.path.join(os.path.dirname(lock), left[0])
            with open(unwritten, "rb") as f:
                assert not f.read().endswith(b"\n")
            os.utime(unwritten, (time.time() - 61,) * 2)
            next_writer(lock, flock, symlink)
        assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


def next_writer(lock, flock, symlink):
    """An acquire and release on the same file system (flock and links as they were)."""
    real = fcntl.flock, os.symlink
    fcntl.flock, os.symlink = flock, symlink or os.symlink
    try:
        with FileLock(lock):
            pass
    finally:
        fcntl.flock, os.symlink = real


def break_into_a_new_holder(lock, done):
    real = os.symlink

    # A new holder's marker appears under the name, in the very inode that was judged (file
    # systems hand freed inode numbers out again), once the breaker holds its guard.
    def symlink(src, dst):
        got = real(src, dst)
        if os.fsdecode(dst).endswith(".breaking"):
            plant(marker_of(lock), record(pid=os.getppid()))  # a file: written in place
        return got

    os.symlink = symlink
    take(lock, done)


def test_a_breaker_never_removes_a_marker_changed_since_it_was_judged(lock, tmp_path):
    done = str(tmp_path / "done")
    plant(marker_of(lock), dead_record())
    waiter = start(break_into_a_new_holder, lock, done)
    time.sleep(0.3)
    assert not os.path.exists(done) and waiter.is_alive()
    with open(marker_of(lock), "rb") as f:
        assert f.read() == record()
    os.unlink(marker_of(lock))
    wait_for(lambda: os.path.exists(done), timeout=2)
    join_all([waiter])
    assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


@pytest.mark.parametrize("symlink, call", [
    (None, "symlink"), (None, "readlink"), (None, "lstat"),
    (no_symlinks, "fsync"), (no_symlinks, "link"), (no_symlinks, "unlink"),
], ids=["link made", "link read", "link looked at", "file written", "file linked",
        "temporary removed"])
def test_an_interrupt_inside_an_acquire_leaves_nothing_claimed(lock, monkeypatch, symlink,
                                                                 call):
    real, calls = getattr(os, call), []

    def interrupted(*args, **kwargs):
        got = real(*args, **kwargs)
        calls.append(args)
        if len(calls) == 1:
            raise KeyboardInterrupt
        return got

    fds = open_fds()
    monkeypatch.setattr(fcntl, "flock", enolck)
    if symlink is not None:
        monkeypatch.setattr(os, "symlink", symlink)
    monkeypatch.setattr(os, call, interrupted)
    with pytest.raises(KeyboardInterrupt):
        FileLock(lock).acquire()
    monkeypatch.undo()
    assert open_fds() == fds
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]


def attempt(lock, errors, share=False):
    fcntl.flock = enolck
    try:
        FileLock(lock, share=share).acquire()
    except OSError as e:
        errors.put((e.filename, str(e)))
    else:
        errors.put(None)


def fifo(path):
    os.mkfifo(path)


def symlink(path):
    os.symlink(path + ".elsewhere", path)


def link_to_a_file(path):
    plant(path + ".elsewhere", record())
    symlink(path)


@pytest.mark.parametrize("make", [
    os.mkdir, fifo, symlink, link_to_a_file,
    lambda path: plant(path, b""),
    lambda path: plant(path, b"x" * 100000),
    lambda path: plant(path, record()[:-1]),
    lambda path: plant(path, record().replace(b"\npid ", b"\npid x")),
    lambda path: plant(path, record().replace(b"corvane", b"other")),
    lambda path: plant_link(path, record()[:-1]),
    lambda path: plant_link(path, record().replace(b"\nlock ", b"\nlocks ")),
], ids=["directory", "fifo", "symlink", "link to a record", "empty", "huge", "cut", "bad-pid",
        "foreign", "link cut", "link of another field"])
def test_a_marker_this_lock_did_not_write_is_refused(lock, make):
    make(marker_of(lock))
    errors = ctx.Queue()
    p = start(attempt, lock, errors)
    join_all([p], timeout=5)
    filename, message = errors.get(timeout=1)
    assert filename == marker_of(lock) and "not an owner marker" in message
    assert sorted(n for n in os.listdir(os.path.dirname(lock)) if not n.endswith("elsewhere")) \
        == ["EURUSD.lock", "EURUSD.lock.owner"]


def test_shared_locks_neither_make_nor_wait_for_a_marker(lock, failing_flock):
    with FileLock(lock, share=True) as held:
        assert held.is_locked
        assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]
    plant(marker_of(lock), record())  # a live holder: this process
    errors = ctx.Queue()
    join_all([start(attempt, lock, errors, True)], timeout=5)
    assert errors.get(timeout=1) is None


def interrupted_wait(lock, flock, ready, woke):
    # As at an interactive prompt, also where the tests run with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    fcntl.flock = flock
    ready.set()
    try:
        FileLock(lock).acquire()
    except KeyboardInterrupt:
        woke.put(time.monotonic())


@FLOCKS
def test_ctrl_c_ends_a_wait_and_leaves_nothing_claimed(lock, flock):
    holder = start(hold, lock, flock)
    wait_for(lambda: os.path.lexists(marker_of(lock)))
    ready, woke = ctx.Event(), ctx.Queue()
    waiter = start(interrupted_wait, lock, flock, ready, woke)
    assert ready.wait(5)
    time.sleep(0.3)
    sent = time.monotonic()
    os.kill(waiter.pid, signal.SIGINT)
    assert woke.get(timeout=5) - sent < 0.15
    join_all([waiter], timeout=5)
    assert sorted(os.listdir(os.path.dirname(lock))) == ["EURUSD.lock", "EURUSD.lock.owner"]
    assert holder_of(lock)[0] == holder.pid
    holder.kill()
    holder.join()


# --- a wait for the kernel's lock -------------------------------------------------------------

def take_shared_back_to_back(lock, stop, count):
    while not stop.is_set():
        with FileLock(lock, share=True):
            time.sleep(0.001)
        count.value += 1


def test_a_waiting_writer_gets_in_beside_a_process_taking_the_shared_lock_back_to_back(lock):
    # The kernel wakes a blocked waiter at each release; between two shared holds there is
    # a moment with no holder.
    stop, shared = ctx.Event(), ctx.Value("l", 0, lock=False)
    start(take_shared_back_to_back, lock, stop, shared)
    wait_for(lambda: shared.value)
    writes, end = 0, time.monotonic() + 3
    while time.monotonic() < end:
        with FileLock(lock):
            time.sleep(0.001)
        writes += 1
        time.sleep(0.01)
    stop.set()
    join_all(started[:])
    # About 270 alone; a waiter that polls the lock gets in a few times at most.
    assert writes >= 50 and shared.value >= 50, (writes, shared.value)


def release_later(lock, seconds):
    with FileLock(lock):
        time.sleep(seconds)


def test_where_python_can_start_no_thread_a_wait_still_gets_the_lock(lock, monkeypatch):
    def refused(*args, **kwargs):
        raise RuntimeError("can't start new thread")

    holder = start(release_later, lock, 0.5)
    wait_for(lambda: os.path.lexists(marker_of(lock)))
    monkeypatch.setattr(threading.Thread, "start", refused)
    monkeypatch.setattr(_thread, "start_new_thread", refused)
    fds = open_fds()
    with FileLock(lock):
        assert holder_of(lock)[0] == os.getpid()
    monkeypatch.undo()
    join_all([holder])
    assert open_fds() == fds


NOBODY = 65534


class Timeout(Exception):
    pass


def raise_timeout(*args):
    raise Timeout


def wait_without_threads(lock, go, out):
    # Another user, allowed no process or thread beyond this one.
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
    try:
        threading.Thread(target=lambda: None).start()
        out.send("a thread started")
        return
    except RuntimeError:
        pass
    fds = open_fds()
    signal.signal(signal.SIGALRM, raise_timeout)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        FileLock(lock).acquire()
        out.send("acquired while held")
        return
    except Timeout:
        pass
    left = open_fds() - fds
    go.set()  # the holder lets go
    began = time.monotonic()
    with FileLock(lock):
        took = time.monotonic() - began
    out.send([left, took, open_fds() - fds])


@pytest.mark.skipif(os.geteuid() != 0, reason="becoming another user needs root")
def test_where_no_thread_can_be_started_a_wait_blocks_in_the_calling_one():
    folder = tempfile.mkdtemp(prefix="nothreads-")
    try:
        os.chmod(folder, 0o777)
        lock = os.path.join(folder, "EURUSD.lock")
        open(lock, "w").close()
        os.chmod(lock, 0o666)
        go = ctx.Event()
        got, out = ctx.Pipe(duplex=False)  # a queue's feeder would be a thread
        start(hold_until, lock, go)
        wait_for(lambda: os.path.lexists(marker_of(lock)))
        waiter = start(wait_without_threads, lock, go, out)
        assert got.poll(30)
        got = got.recv()
        join_all([waiter])
        # A wait an alarm ended left nothing; the next got the lock once it was let go.
        assert isinstance(got, list), got
        left, took, kept = got
        assert left == 0 and took < 2 and kept == 0, got
        assert os.listdir(folder) == ["EURUSD.lock"]
    finally:
        shutil.rmtree(folder)


INTERRUPTED_KERNEL_WAIT = r"""
import json, os, signal, sys, threading, time
from corvane.mod.zelmo.utils.filelock import FileLock

signal.signal(signal.SIGINT, signal.default_int_handler)
lock = sys.argv[1]
fds = len(os.listdir("/proc/self/fd"))
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    FileLock(lock).acquire()
    print("acquired", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.readline()  # the holder has gone
# What the interrupted wait took once the lock was free, it let go at once.
deadline = time.monotonic() + 10
while len(os.listdir("/proc/self/fd")) != fds and time.monotonic() < deadline:
    time.sleep(0.01)
began = time.monotonic()
with FileLock(lock):
    pass
print(json.dumps({"fds": len(os.listdir("/proc/self/fd")) - fds,
                  "seconds": time.monotonic() - began}), flush=True)
"""


def test_an_interrupted_wait_for_the_kernel_lock_lets_go_of_it_once_it_comes(lock):
    holder = holding_process(lock)
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_KERNEL_WAIT, lock], text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == "interrupted\n"
        holder.kill()
        holder.join()
        # Another process gets it: the interrupted waiter holds nothing.
        with FileLock(lock):
            pass
        child.stdin.write("\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    got = json.loads(out)
    assert got["fds"] == 0 and got["seconds"] < 5, got
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]


# Waits of the main thread timed out by an alarm, as a service retrying behind a long holder
# makes them: what a child interpreter runs before the script of a test.
TIMING_OUT = r"""
import json, os, signal, sys, time
sys.path.insert(0, os.environ["CORVANE_TESTS"])
from lock_shims import holding
from corvane.mod.zelmo.utils.filelock import FileLock


class Timeout(Exception):
    pass


def timeout(*args):
    raise Timeout


def counts():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


signal.signal(signal.SIGALRM, timeout)
lock, share = sys.argv[1], sys.argv[2] == "shared"
"""


def timing_out_child(script, lock, share, *args, env=None):
    """A fresh interpreter running `script` on `lock` (`args` follow in its sys.argv, `env`
    in its environment); its standard output is read line by line, and a line it waits for
    is written with `say`."""
    child = subprocess.Popen([sys.executable, "-c", TIMING_OUT + script, lock,
                              "shared" if share else "exclusive"] + list(args), text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=dict(os.environ, CORVANE_TESTS=TESTS, **(env or {})))
    child.lines = pump_lines(child.stdout)
    return child


def said_by(script, lock, share, *args, env=None, timeout=30):
    """What a child running `script` says first, once it has ended well."""
    child = timing_out_child(script, lock, share, *args, env=env)
    try:
        got = heard(child, timeout)
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
    return got


def say(child):
    child.stdin.write("\n")
    child.stdin.flush()


def heard(child, timeout=30):
    return json.loads(child.lines.get(timeout=timeout))


# A wait of the main thread that an alarm ends while another process holds the lock.
WAIT_TIMED_OUT = r"""
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    FileLock(lock, share=share).acquire()
    print(json.dumps("acquired"), flush=True)
except Timeout:
    print(json.dumps("timed out"), flush=True)
"""

TIMED_OUT_THEN_FORK = WAIT_TIMED_OUT + r"""
r, w = os.pipe()
if os.fork() == 0:
    os.close(w)
    os.read(r, 1)  # the lock was taken and let go by another process
    signal.setitimer(signal.ITIMER_REAL, 5)
    try:
        with FileLock(lock):
            print(json.dumps("the child took it"), flush=True)
    except Timeout:
        print(json.dumps("the child still waits"), flush=True)
    os._exit(0)
os.close(r)
sys.stdin.readline()
os.write(w, b"x")
os.wait()
"""


@pytest.mark.parametrize("share", [False, True], ids=["exclusive", "shared"])
def test_a_fork_after_a_timed_out_wait_leaves_the_child_nothing_of_it(lock, share):
    holder = holding_process(lock)
    child = timing_out_child(TIMED_OUT_THEN_FORK, lock, share)
    try:
        assert heard(child) == "timed out"
        holder.kill()
        holder.join()
        # The forked child still runs; what the wait queued is let go of as the lock comes.
        assert flock_within(lock, 2)
        say(child)
        assert heard(child) == "the child took it"
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]


# Another thread forks while the main thread waits: the child lives on, doing nothing with
# the lock.
FORKED_DURING_A_WAIT = r"""
import threading


def fork_soon():
    time.sleep(0.3)
    if os.fork() == 0:
        time.sleep(5)
        os._exit(0)


threading.Thread(target=fork_soon).start()
print(json.dumps("waiting"), flush=True)
with FileLock(lock, share=share):
    pass
print(json.dumps("held and let go"), flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("share", [False, True], ids=["exclusive", "shared"])
def test_a_fork_from_another_thread_during_a_wait_leaves_the_child_nothing_of_it(lock, share):
    holder = holding_process(lock)
    child = timing_out_child(FORKED_DURING_A_WAIT, lock, share)
    try:
        assert heard(child) == "waiting"
        time.sleep(0.6)
        holder.kill()
        holder.join()
        assert heard(child) == "held and let go"
        assert flock_within(lock, 2)  # while the forked child still runs
        say(child)
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()


TIMED_OUT_IN_A_LOOP = r"""
import resource

resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
before = counts()
errors = []
for _ in range(200):
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    try:
        FileLock(lock, share=share).acquire()
        errors.append("acquired")
    except Timeout:
        pass
    except OSError as e:
        signal.setitimer(signal.ITIMER_REAL, 0)
        errors.append(str(e))
kept = [now - was for now, was in zip(counts(), before)]
print(json.dumps({"errors": errors, "kept": kept}), flush=True)
sys.stdin.readline()  # the holder has gone
began = time.monotonic()
with FileLock(lock, share=share):
    seconds = time.monotonic() - began
time.sleep(0.2)
kept = [now - was for now, was in zip(counts(), before)]
print(json.dumps({"seconds": seconds, "kept": kept}), flush=True)
"""


@pytest.mark.parametrize("share", [False, True], ids=["exclusive", "shared"])
def test_timed_out_waits_in_a_loop_keep_at_most_one_thread_and_descriptor(lock, share):
    holder = holding_process(lock)
    child = timing_out_child(TIMED_OUT_IN_A_LOOP, lock, share)
    try:
        looped = heard(child, timeout=60)
        # Each wait takes up the one queued before: no descriptor runs short.
        assert looped["errors"] == [] and max(looped["kept"]) <= 1, looped
        holder.kill()
        holder.join()
        say(child)
        after = heard(child)
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
    assert after["seconds"] < 1 and after["kept"] == [0, 0], after


# Waits timed out at any moment, beside another process that takes the lock back to back: most
# land in the wait, some at the lock's edges.
TIMED_OUT_AT_RANDOM = r"""
import random

rng = random.Random(5)
before, most, timeouts, held = counts(), 0, 0, 0
end = time.monotonic() + 4
while time.monotonic() < end:
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.00002, 0.005))
            with FileLock(lock, share=share):
                pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except Timeout:
        timeouts += 1
        # Nothing holds the lock once a raise has left the call; a wait given up on may be
        # granted, and let go of, just now.
        if holding(lock):
            time.sleep(0.05)
            held += holding(lock)
    most = max(most, counts()[0] - before[0])
print(json.dumps({"timeouts": timeouts, "most": most, "held": held}), flush=True)
sys.stdin.readline()  # no one else holds it now
time.sleep(0.2)  # what is queued lets go once granted
print(json.dumps([now - was for now, was in zip(counts(), before)]), flush=True)
sys.stdin.readline()
"""


def take_back_to_back(lock, share, stop):
    while not stop.is_set():
        with FileLock(lock, share=share):
            time.sleep(0.002)
        time.sleep(0.0005)


@pytest.mark.parametrize("share", [False, True], ids=["exclusive", "shared"])
def test_waits_timed_out_at_any_moment_leave_nothing_held_and_nothing_piling_up(lock, share):
    stop = ctx.Event()
    start(take_back_to_back, lock, not share, stop)
    wait_for(lambda: os.path.exists(lock))
    child = timing_out_child(TIMED_OUT_AT_RANDOM, lock, share)
    try:
        looped = heard(child, timeout=60)
        stop.set()
        join_all(started[:])
        say(child)
        kept = heard(child)
        free = flock_within(lock, 0)  # while the child still runs
        say(child)
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
    # One wait given up on at most is kept, for the next to take up.
    assert looped["timeouts"] > 100 and looped["most"] <= 1 and looped["held"] == 0, looped
    assert free and kept == [0, 0], kept


WAITING_AT_EXIT = r"""
import sys, threading, time
from corvane.mod.zelmo.utils.filelock import FileLock

threading.Thread(target=FileLock(sys.argv[1]).acquire, daemon=True).start()
time.sleep(0.3)
print("leaving", flush=True)
"""


def test_a_daemon_thread_waiting_for_the_kernel_lock_lets_the_interpreter_exit(lock):
    holder = holding_process(lock)
    done = subprocess.run([sys.executable, "-c", WAITING_AT_EXIT, lock], capture_output=True,
                          text=True, timeout=30)
    assert (done.returncode, done.stdout, done.stderr) == (0, "leaving\n", "")
    assert holder_of(lock)[0] == holder.pid


@FLOCKS
def test_release_leaves_only_the_lock_file(lock, monkeypatch, flock):
    monkeypatch.setattr(fcntl, "flock", flock)
    held = FileLock(lock)
    held.release()  # never acquired: nothing
    assert not held.is_locked and not os.path.exists(lock)
    assert held.acquire() is held and held.is_locked
    assert holder_of(lock) == (os.getpid(), ino(lock) if flock is REAL_FLOCK else "-")
    with pytest.raises(RuntimeError):
        held.acquire()
    held.release()
    held.release()
    assert not held.is_locked
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]
    with pytest.raises(ValueError):
        with FileLock(lock):
            raise ValueError
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]


def test_a_marker_taken_over_after_ours_was_broken_stays(lock, failing_flock):
    held = FileLock(lock).acquire()
    os.unlink(marker_of(lock))
    theirs = record(pid=os.getppid())
    plant(marker_of(lock), theirs)
    held.release()
    with open(marker_of(lock), "rb") as f:
        assert f.read() == theirs


def test_a_forked_child_does_not_drop_its_parents_marker(lock, failing_flock):
    held = FileLock(lock).acquire()
    join_all([start(held.release)], timeout=5)
    assert os.path.lexists(marker_of(lock))
    held.release()
    assert not os.path.lexists(marker_of(lock))


@pytest.mark.parametrize("code, locks", [
    (errno.ENOLCK, True), (errno.EBADF, True), (errno.EIO, False), (errno.EPERM, False),
])
def test_where_flock_cannot_lock_the_marker_alone_excludes_other_errors_raise(
        lock, monkeypatch, code, locks):
    def flock(fd, operation):
        raise OSError(code, os.strerror(code))

    monkeypatch.setattr(fcntl, "flock", flock)
    fds = open_fds()
    if locks:
        with FileLock(lock):
            assert os.path.lexists(marker_of(lock))
    else:
        with pytest.raises(OSError) as e:
            FileLock(lock).acquire()
        assert e.value.errno == code
    assert open_fds() == fds
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]


def test_a_linked_lock_file_is_refused(lock, tmp_path):
    os.symlink(str(tmp_path / "elsewhere"), lock)
    with pytest.raises(OSError) as e:
        FileLock(lock).acquire()
    assert e.value.errno == errno.ELOOP
    assert not os.path.exists(str(tmp_path / "elsewhere"))
    assert not os.path.lexists(marker_of(lock))


@pytest.mark.parametrize("symlink", [None, no_symlinks], ids=["links", "files"])
def test_a_marker_that_cannot_be_made_names_itself(lock, monkeypatch, symlink):
    def full(*args, **kwargs):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(fcntl, "flock", enolck)
    if symlink is None:
        monkeypatch.setattr(os, "symlink", full)
    else:
        monkeypatch.setattr(os, "symlink", symlink)
        monkeypatch.setattr(os, "write", full)
    with pytest.raises(OSError) as e:
        FileLock(lock).acquire()
    monkeypatch.undo()
    assert (e.value.errno, e.value.filename) == (errno.ENOSPC, marker_of(lock))
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]


# --- waits that last are told -----------------------------------------------------------------

WAITER = r"""
import fcntl, json, sys, threading, time
sys.path.insert(0, sys.argv[2])
import lock_shims
from corvane.mod.zelmo.utils.filelock import FileLock

args = json.loads(sys.argv[1])
lock_shims.install(args["flock"])


def wait():
    began = time.monotonic()
    with FileLock(args["lock"], share=args["share"]):
        print("held after %.1f s" % (time.monotonic() - began), file=sys.stderr, flush=True)


if args["thread"]:
    waiter = threading.Thread(target=wait)
    waiter.start()
    waiter.join()
else:
    wait()
"""


def waiting_child(lock, flock="no-lock-manager", share=False, thread=False):
    """A fresh interpreter, nothing of logging configured, waiting for `lock` (in a thread
    of its own when `thread`); its standard error is read line by line."""
    args = json.dumps({"lock": lock, "flock": flock, "share": share, "thread": thread})
    child = subprocess.Popen([sys.executable, "-c", WAITER, args, TESTS], text=True,
                             stderr=subprocess.PIPE)
    child.lines = pump_lines(child.stderr)
    return child


def pump_lines(stream):
    """A queue of the lines of `stream`, "" at its end: read by a thread of its own, so that
    a child that says nothing fails a test by its time limit rather than hangs it."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line)
        lines.put("")

    threading.Thread(target=pump, daemon=True).start()
    return lines


def lines_until(child, text, timeout):
    """Standard error lines of `child` up to the first holding `text`."""
    got = []
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = child.lines.get(timeout=max(deadline - time.monotonic(), 0))
        except queue.Empty:
            break
        if not line:
            break
        got.append(line)
        if text in line:
            return got
    child.kill()
    raise AssertionError("%r not said within %s s: %r" % (text, timeout, got))


def guard_of(lock):
    return marker_of(lock) + ".breaking"


@pytest.mark.parametrize("holder, breaker, told, freed_by", [
    (lambda lock: dead_record(pidns="pid:[1]", host="elsewhere"), None,
     ["names a writer, pid %(pid)d on host elsewhere", "cannot be told gone",
      "remove %(marker)s"], "marker"),
    (lambda lock: dead_record(host="far", boot=OTHER_BOOT, lock=ino(lock)), None,
     ["names a writer, pid %(pid)d on host far", "remove %(marker)s"], "marker"),
    (lambda lock: record(), None, ["its writer, pid %(pid)d on host %(host)s, still runs"],
     "marker"),
    (lambda lock: dead_record(), record,
     ["taking over the owner marker of a gone one, pid %(me)d on host %(host)s, still runs "
      "(its guard %(guard)s)"], "marker"),
    # Left by a breaker killed in another pid namespace: the waiter breaks the dead marker
    # itself once the guard is removed as told.
    (lambda lock: dead_record(), lambda: dead_record(pidns="pid:[1]", host="elsewhere"),
     ["its guard %(guard)s names a writer taking over", "pid %(breaker)d on host elsewhere",
      "remove %(guard)s to free the lock"], "guard"),
], ids=["another pid namespace", "another machine", "a live writer",
        "a gone writer, another breaker at work", "a gone writer, a breaker's guard left"])
def test_a_wait_for_a_marker_is_told_once_and_ends_when_it_goes(lock, holder, breaker, told,
                                                                 freed_by):
    open(lock, "w").close()
    plant_link(marker_of(lock), holder(lock))
    fields = {"marker": marker_of(lock), "pid": int(read_record(marker_of(lock))["pid"]),
              "host": socket.gethostname(), "guard": guard_of(lock), "me": os.getpid()}
    if breaker is not None:
        plant_link(guard_of(lock), breaker())
        fields["breaker"] = int(read_record(guard_of(lock))["pid"])
    child = waiting_child(lock)
    try:
        said = lines_until(child, "waiting for the lock", timeout=15)
        assert len(said) == 1, said
        for text in told:
            assert text % fields in said[-1]
        time.sleep(1.5)  # said once only
        if freed_by == "guard":
            assert child.poll() is None
            os.unlink(guard_of(lock))
        else:
            os.unlink(marker_of(lock))
            if os.path.lexists(guard_of(lock)):
                os.unlink(guard_of(lock))
        rest = lines_until(child, "held after", timeout=10)
        assert not any("waiting" in line for line in rest), rest
        assert child.wait(10) == 0
    finally:
        child.kill()
        child.wait()
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]


def age(path, seconds):
    os.utime(path, (time.time() - seconds,) * 2, follow_symlinks=False)


@pytest.mark.parametrize("flock", [REAL_FLOCK, enolck], ids=["flock", "no-lock-manager"])
@pytest.mark.parametrize("seconds, waits", [(50, True), (61, False)],
                         ids=["young", "older than a breaker can hold it"])
def test_a_guard_no_one_can_judge_goes_once_older_than_a_breaker_holds_one(
        lock, tmp_path, flock, seconds, waits):
    done = str(tmp_path / "done")
    open(lock, "w").close()
    # A breaker killed in another pid namespace, between taking the guard and breaking.
    plant_link(marker_of(lock), dead_record())
    plant_link(guard_of(lock), dead_record(pidns="pid:[1]", host="elsewhere"))
    age(guard_of(lock), seconds)
    waiter = start(take, lock, done, flock)
    if waits:
        time.sleep(0.3)
        assert not os.path.exists(done) and waiter.is_alive()
        age(guard_of(lock), 61)
    wait_for(lambda: os.path.exists(done), timeout=2)
    join_all([waiter])
    assert taken(done)[0] == waiter.pid
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]


def stop_before_breaking(lock, done):
    # Stopped (Ctrl-Z, a debugger, a frozen container) between judging a gone writer's marker
    # under its guard and removing it.
    real, stops = os.unlink, []

    def unlink(path, *args, **kwargs):
        if path == marker_of(lock) and not stops:
            stops.append(path)
            os.kill(os.getpid(), signal.SIGSTOP)
        return real(path, *args, **kwargs)

    os.unlink = unlink
    take(lock, done)


def test_a_breaker_stopped_for_longer_than_a_guard_lives_is_waited_for(lock, tmp_path):
    done = str(tmp_path / "done")
    open(lock, "w").close()
    plant_link(marker_of(lock), dead_record())
    breaker = start(stop_before_breaking, lock, done)
    wait_for(lambda: state(breaker.pid) == "T")
    age(guard_of(lock), 61)
    child = waiting_child(lock)
    try:
        said = lines_until(child, "waiting for the lock", timeout=15)
        assert ("a writer taking over the owner marker of a gone one, pid %d on host %s, still "
                "runs (its guard %s)" % (breaker.pid, socket.gethostname(), guard_of(lock))
                in said[-1]), said
        os.kill(breaker.pid, signal.SIGCONT)
        # The breaker held with a marker of its own, the waiter only after it let go.
        join_all([breaker])
        assert taken(done)[0] == breaker.pid
        lines_until(child, "held after", timeout=10)
        assert child.wait(10) == 0
    finally:
        child.kill()
        child.wait()
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]


@pytest.mark.parametrize("share, thread", [(False, False), (True, False), (False, True)],
                         ids=["exclusive", "shared", "exclusive, in a thread"])
def test_a_wait_for_the_kernel_lock_is_told(lock, share, thread):
    holder = holding_process(lock)
    child = waiting_child(lock, flock="flock", share=share, thread=thread)
    try:
        said = lines_until(child, "waiting for the lock", timeout=15)
        assert len(said) == 1, said
        assert lock in said[-1] and "names pid %d on host" % holder.pid in said[-1]
        holder.kill()
        holder.join()
        lines_until(child, "held after", timeout=10)
        assert child.wait(10) == 0
    finally:
        child.kill()
        child.wait()


# --- signal handlers during the lock's work ---------------------------------------------------

def hold_until(lock, go):
    with FileLock(lock):
        go.wait(LIMIT)


def hold_while_waiting(other, lock):
    with FileLock(other):
        with FileLock(lock):
            pass


# A handler that runs while the main thread waits for the lock: a graceful shutdown saving a
# last record, an alarm-driven flush.
HANDLER_DURING_A_WAIT = r"""
other, case = sys.argv[3], sys.argv[4]
done = []


class Stopped(Exception):
    pass


def handler(*args):
    if case == "raises":
        raise Stopped
    with FileLock(other if case == "another lock" else lock, share=share):
        done.append("handler")


signal.signal(signal.SIGUSR1, handler)
print(json.dumps("waiting"), flush=True)
try:
    with FileLock(lock, share=share):
        done.append("main")
except Stopped:
    done.append("stopped")
print(json.dumps(done), flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("share, case, done", [
    (False, "same lock", ["handler", "main"]),
    (True, "same lock", ["handler", "main"]),
    (False, "another lock", ["handler", "main"]),
    (False, "raises", ["stopped"]),
], ids=["the same lock", "the same lock, shared", "another lock held by a waiter of this one",
        "a handler that raises"])
def test_a_signal_handler_that_interrupts_a_wait_finds_no_lock_held_beneath_it(
        lock, share, case, done):
    other = os.path.join(os.path.dirname(lock), "GBPUSD.lock")
    go = ctx.Event()
    start(hold_until, lock, go)
    wait_for(lambda: os.path.lexists(marker_of(lock)))
    child = timing_out_child(HANDLER_DURING_A_WAIT, lock, share, other, case)
    try:
        assert heard(child) == "waiting"
        time.sleep(0.3)
        if case == "another lock":
            # It holds the other lock until it has had this one, for which it waits behind
            # the child: the handler waits for it.
            start(hold_while_waiting, other, lock)
            wait_for(lambda: os.path.lexists(marker_of(other)))
            time.sleep(0.1)
        child.send_signal(signal.SIGUSR1)
        time.sleep(0.3)
        go.set()
        assert heard(child, timeout=10) == done
        assert flock_within(lock, 2)  # while the child still runs
        say(child)
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
    join_all(started[:])
    assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"] + (
        ["GBPUSD.lock"] if case == "another lock" else [])


LONG_CALL_AFTER_A_WAIT_GIVEN_UP = WAIT_TIMED_OUT + r"""
sys.stdin.readline()
began = time.monotonic()
sum(range(60000000))  # one call that holds the interpreter for seconds
print(json.dumps(time.monotonic() - began), flush=True)
"""


@pytest.mark.parametrize("share", [False, True], ids=["exclusive", "shared"])
def test_a_wait_given_up_on_lets_go_at_once_during_a_long_call_that_holds_the_interpreter(
        lock, share):
    holder = holding_process(lock)
    child = timing_out_child(LONG_CALL_AFTER_A_WAIT_GIVEN_UP, lock, share)
    try:
        assert heard(child) == "timed out"
        say(child)
        time.sleep(0.1)
        holder.kill()
        holder.join()
        freed = time.monotonic()
        assert flock_within(lock, 0.5)
        took = time.monotonic() - freed
        assert heard(child, timeout=60) > took + 0.2  # still in its long call meanwhile
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()


# --- the lock's last steps, and a slow file system ------------------------------------------

# A bare acquire() followed by `try`, as scripts with an alarm-based timeout write it; the
# alarm comes from inside one of the acquire's system calls (a slow NFS server's answer).
SIGNAL_IN_AN_ACQUIRE = r"""
fired = []


def once(*args):
    if not fired:  # the release's own calls send it again
        fired.append(1)
        raise Timeout


signal.signal(signal.SIGALRM, once)
before = counts()
try:
    held = FileLock(lock, share=share).acquire()
    try:
        got = "acquired"
    finally:
        held.release()
except Timeout:
    got = "timed out"
print(json.dumps({"got": got, "holding": holding(lock),
                  "kept": [now - was for now, was in zip(counts(), before)],
                  "left": sorted(os.listdir(os.path.dirname(lock)))}), flush=True)
"""


@pytest.mark.parametrize("share, call", [
    (True, "flock:.lock"), (False, "flock:.lock"), (False, "symlink:.owner"),
    (False, "readlink:.owner"), (False, "lstat:.owner.breaking"),
], ids=["shared, its flock", "exclusive, its flock", "the marker made", "the marker read back",
        "the guard looked for"])
def test_a_signal_in_the_last_system_calls_of_an_acquire_lets_go_of_the_lock(lock, share, call):
    got = said_by(SIGNAL_IN_AN_ACQUIRE, lock, share,
                  env={"LD_PRELOAD": syscall_shim(), "CORVANE_SHIM_SIGNAL": call})
    assert got == {"got": "timed out", "holding": False, "kept": [0, 0],
                   "left": ["EURUSD.lock"]}
    assert flock_within(lock, 0)


# Alarms at random round a bare acquire() and its `try`. What is left is the moment between
# acquire() returning and the `try`, where a lock taken is held for good (as with Python's own
# locks); each time, the lock is let go of by hand to count on.
ALARMS_ROUND_A_BARE_ACQUIRE = r"""
import random

rng = random.Random(7)
longest = float(sys.argv[3])
raised = leaks = 0
end = time.monotonic() + 3
while time.monotonic() < end:
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(longest / 20, longest))
            held = FileLock(lock, share=share).acquire()
            try:
                pass
            finally:
                held.release()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except Timeout:
        raised += 1
        if holding(lock):
            leaks += 1
            st = os.stat(lock)
            for name in os.listdir("/proc/self/fd"):
                try:
                    at = os.stat("/proc/self/fd/" + name)
                except OSError:
                    continue
                if (at.st_dev, at.st_ino) == (st.st_dev, st.st_ino):
                    os.close(int(name))
            if os.path.lexists(lock + ".owner"):
                os.unlink(lock + ".owner")
print(json.dumps({"raised": raised, "leaks": leaks}), flush=True)
"""


@pytest.mark.parametrize("share, longest", [(False, 0.0004), (True, 0.00004)],
                         ids=["exclusive", "shared"])
def test_alarms_round_a_bare_acquire_seldom_fall_where_the_lock_stays_held(lock, share,
                                                                           longest):
    plant(lock, b"")
    got = said_by(ALARMS_ROUND_A_BARE_ACQUIRE, lock, share, str(longest), timeout=60)
    # Once in some hundreds of raises here (an alarm in the last few instructions); once in
    # 30 or so when the acquire's last steps were Python, once in 6 when they ran no handler.
    assert got["raised"] > 500 and got["leaks"] * 50 <= got["raised"], got


# Another thread beside exclusive or shared acquires, on a file system whose call is slow.
PAUSES_BESIDE_ACQUIRES = r"""
import threading

longest, stop = [0.0], []


def tick():
    last = time.monotonic()
    while not stop:
        time.sleep(0.001)
        now = time.monotonic()
        longest[0] = max(longest[0], now - last)
        last = now


ticker = threading.Thread(target=tick)
ticker.start()
time.sleep(0.05)
for _ in range(3):
    with FileLock(lock, share=share):
        pass
stop.append(1)
ticker.join()
print(json.dumps(longest[0]), flush=True)
"""


@pytest.mark.parametrize("share, call", [
    (True, "flock:.lock"), (False, "flock:.lock"), (False, "symlink:.owner"),
    (False, "readlink:.owner"), (False, "lstat:.owner"), (False, "lstat:.owner.breaking"),
    (False, "unlink:.owner"),
], ids=["shared, its flock", "exclusive, its flock", "the marker made", "the marker read",
        "the marker looked at", "the guard looked for", "the marker removed"])
def test_a_slow_file_system_stalls_no_other_thread(lock, share, call):
    longest = said_by(PAUSES_BESIDE_ACQUIRES, lock, share,
                      env={"LD_PRELOAD": syscall_shim(), "CORVANE_SHIM_SLOW": call + ":150"})
    assert longest < 0.075, longest


def release_planted(lock, planted):
    held = FileLock(lock).acquire()
    marker = os.readlink(marker_of(lock))
    held._marker = planted(os.getpid())
    held.release()
    assert not held.is_locked and not holding(lock)
    assert os.readlink(marker_of(lock)) == marker  # left alone: not known to be ours
    os.unlink(marker_of(lock))


@pytest.mark.parametrize("planted", [
    lambda pid: (1, 2, pid, 3),
    lambda pid: ((1,), b"r", pid, b"n"),
    lambda pid: ((1, 2), b"r", -1, b"n"),
    lambda pid: ((2 ** 70, 2), b"r", pid, b"n"),
    lambda pid: ((1, 2), "r", pid, b"n"),
    lambda pid: "marker",
], ids=["numbers", "an inode of one number", "a negative pid", "a device past any",
        "a record of text", "a text"])
def test_a_release_lets_go_of_the_lock_whatever_was_planted_as_its_marker(lock, planted):
    # In a child: a crash must not take the test run with it.
    join_all([start(release_planted, lock, planted)], timeout=10)
    assert flock_within(lock, 0) and os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]
