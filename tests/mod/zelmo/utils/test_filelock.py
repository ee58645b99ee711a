"""The column store's file lock: writers exclude each other with or without a working flock,
a gone holder's owner marker is broken, a live or unknown one is waited for, and nothing is
left claimed after a release or an interrupted wait."""
import errno
import fcntl
import multiprocessing
import os
import signal
import socket
import threading
import time

import pytest

from corvane.mod.zelmo.utils.filelock import FileLock

LIMIT = 60  # seconds for any group of processes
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


def start_time(pid):
    with open("/proc/%d/stat" % pid, "rb") as f:
        data = f.read()
    return data[data.rfind(b")") + 1:].split()[19].decode()


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def record(pid=None, host=None, boot=None, pidns=None, start=None):
    """An owner record as the lock writes it; this process's unless told otherwise."""
    pid = os.getpid() if pid is None else pid
    start = start or start_time(pid)
    with open("/proc/sys/kernel/random/boot_id") as f:
        my_boot = f.read().strip()
    fields = [("host", host or socket.gethostname()), ("boot", boot or my_boot),
              ("pidns", pidns or os.readlink("/proc/self/ns/pid")), ("pid", str(pid)),
              ("start", start)]
    return ("corvane filelock owner 1\n" + "".join("%s %s\n" % f for f in fields)).encode()


def dead_record(**fields):
    p = ctx.Process(target=lambda: None)
    p.start()
    p.join()
    return record(pid=p.pid, start="1", **fields)


def plant(path, data):
    with open(path, "wb") as f:
        f.write(data)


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


def count(lock, counter, n, flock=None, barrier=None):
    if flock is not None:
        fcntl.flock = flock
    if barrier is not None:
        barrier.wait(LIMIT)
    for _ in range(n):
        with FileLock(lock):
            with open(counter) as f:
                value = int(f.read())
            time.sleep(0.0002)  # a writer let in beside us would read the same value
            with open(counter, "w") as f:
                f.write(str(value + 1))


def run_counters(lock, flocks, n=150, barrier=None):
    counter = os.path.join(os.path.dirname(os.path.dirname(lock)), "counter")
    plant(counter, b"0")
    join_all([start(count, lock, counter, n, flock, barrier) for flock in flocks])
    with open(counter) as f:
        assert int(f.read()) == n * len(flocks)
    assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


def test_writers_exclude_each_other_where_flock_fails(lock, failing_flock):
    run_counters(lock, [None, None, None])


@pytest.mark.parametrize("flocks", [[REAL_FLOCK] * 3, [enolck, REAL_FLOCK, enolck]],
                         ids=["flock", "mixed"])
def test_writers_exclude_each_other(lock, flocks):
    run_counters(lock, flocks)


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


def take(lock, done, flock=enolck):
    fcntl.flock = flock
    with FileLock(lock):
        with open(marker_of(lock), "rb") as f:
            plant(done, f.read())


@FLOCKS
@pytest.mark.parametrize("reap", [True, False], ids=["reaped", "zombie"])
def test_a_killed_holder_is_waited_for_while_it_runs_and_broken_once_dead(
        lock, tmp_path, flock, reap):
    done = str(tmp_path / "done")
    # A command name with blanks and parentheses, as /proc shows it in its stat line.
    holder = start(hold, lock, flock, "w) 1 (2")
    wait_for(lambda: os.path.exists(marker_of(lock)))
    waiter = start(take, lock, done, flock)
    expected = record(pid=waiter.pid)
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
    with open(done, "rb") as f:
        assert f.read() == expected
    assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


@pytest.mark.parametrize("holder, gone", [
    (dead_record, True),
    (lambda: record(start=str(int(start_time(os.getpid())) + 12345)), True),
    (lambda: record(boot="00000000-1111-2222-3333-444444444444"), True),
    (record, False),
    (lambda: dead_record(host="another-host"), False),
    (lambda: dead_record(host="another-host", boot="0-0"), False),
    (lambda: dead_record(pidns="pid:[1]"), False),
], ids=["dead", "pid-reused", "restarted", "alive", "other-host", "other-host-other-boot",
        "other-pid-namespace"])
def test_a_planted_holder_is_broken_when_gone_and_waited_for_otherwise(
        lock, tmp_path, holder, gone):
    done = str(tmp_path / "done")
    plant(marker_of(lock), holder())
    waiter = start(take, lock, done)
    if not gone:
        time.sleep(0.3)
        assert not os.path.exists(done) and waiter.is_alive()
        os.unlink(marker_of(lock))
    wait_for(lambda: os.path.exists(done), timeout=2)
    join_all([waiter])
    assert os.listdir(os.path.dirname(lock)) == [os.path.basename(lock)]


def test_leftovers_of_killed_processes_go_with_the_broken_marker(lock, tmp_path):
    folder, dead = os.path.dirname(lock), dead_record()
    plant(marker_of(lock), dead)
    for name in ["EURUSD.lock.owner.tmp.7.1.ab", "EURUSD.lock.owner.broken.7.cd"]:
        plant(os.path.join(folder, name), dead)
    # A waiter's temporary: its process runs.
    waiting = "EURUSD.lock.owner.tmp.%d.1.ef" % os.getpid()
    plant(os.path.join(folder, waiting), record())
    join_all([start(take, lock, str(tmp_path / "done"))])
    assert sorted(os.listdir(folder)) == ["EURUSD.lock", waiting]


def break_into_a_new_holder(lock, done):
    real = os.rename

    # A new holder's marker appears under the name, in the very inode that was judged (file
    # systems hand freed inode numbers out again), just before the breaker's rename.
    def rename(src, dst):
        if src == marker_of(lock):
            plant(src, record(pid=os.getppid()))
        return real(src, dst)

    os.rename = rename
    take(lock, done)


def test_a_breaker_that_took_a_new_holders_marker_gives_it_back(lock, tmp_path):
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


@pytest.mark.parametrize("call", ["fsync", "link", "unlink"])
def test_an_interrupt_inside_an_acquire_leaves_nothing_claimed(lock, monkeypatch, call):
    real, calls = getattr(os, call), []

    def interrupted(*args):
        real(*args)
        calls.append(args)
        if len(calls) == 1:
            raise KeyboardInterrupt

    fds = open_fds()
    monkeypatch.setattr(fcntl, "flock", enolck)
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


@pytest.mark.parametrize("make", [
    os.mkdir, fifo, symlink,
    lambda path: plant(path, b""),
    lambda path: plant(path, b"x" * 100000),
    lambda path: plant(path, record()[:-1]),
    lambda path: plant(path, record().replace(b"\npid ", b"\npid x")),
    lambda path: plant(path, record().replace(b"corvane", b"other")),
], ids=["directory", "fifo", "symlink", "empty", "huge", "cut", "bad-pid", "foreign"])
def test_a_marker_this_lock_did_not_write_is_refused(lock, make):
    make(marker_of(lock))
    errors = ctx.Queue()
    p = start(attempt, lock, errors)
    join_all([p], timeout=5)
    filename, message = errors.get(timeout=1)
    assert filename == marker_of(lock) and "not an owner marker" in message
    assert sorted(os.listdir(os.path.dirname(lock))) == ["EURUSD.lock", "EURUSD.lock.owner"]


def test_shared_locks_neither_make_nor_wait_for_a_marker(lock, failing_flock):
    with FileLock(lock, share=True) as held:
        assert held.is_locked
        assert os.listdir(os.path.dirname(lock)) == ["EURUSD.lock"]
    plant(marker_of(lock), record())  # a live holder: this process
    errors = ctx.Queue()
    join_all([start(attempt, lock, errors, True)], timeout=5)
    assert errors.get(timeout=1) is None


def interrupted_wait(lock, flock, ready, woke):
    fcntl.flock = flock
    ready.set()
    try:
        FileLock(lock).acquire()
    except KeyboardInterrupt:
        woke.put(time.monotonic())


@FLOCKS
def test_ctrl_c_ends_a_wait_and_leaves_nothing_claimed(lock, flock):
    holder = start(hold, lock, flock)
    wait_for(lambda: os.path.exists(marker_of(lock)))
    ready, woke = ctx.Event(), ctx.Queue()
    waiter = start(interrupted_wait, lock, flock, ready, woke)
    assert ready.wait(5)
    time.sleep(0.3)
    sent = time.monotonic()
    os.kill(waiter.pid, signal.SIGINT)
    assert woke.get(timeout=5) - sent < 0.15
    join_all([waiter], timeout=5)
    assert sorted(os.listdir(os.path.dirname(lock))) == ["EURUSD.lock", "EURUSD.lock.owner"]
    with open(marker_of(lock), "rb") as f:
        assert f.read() == record(pid=holder.pid)
    holder.kill()
    holder.join()


@FLOCKS
def test_release_leaves_only_the_lock_file(lock, monkeypatch, flock):
    monkeypatch.setattr(fcntl, "flock", flock)
    held = FileLock(lock)
    held.release()  # never acquired: nothing
    assert not held.is_locked and not os.path.exists(lock)
    assert held.acquire() is held and held.is_locked
    with open(marker_of(lock), "rb") as f:
        assert f.read() == record()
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
    assert os.path.exists(marker_of(lock))
    held.release()
    assert not os.path.exists(marker_of(lock))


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
            assert os.path.exists(marker_of(lock))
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
