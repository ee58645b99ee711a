"""Many processes on one container: writers append under the exclusive lock while readers
open it under the shared one; a writer killed or stopped in the middle of an append. Each
where flock works, as on NFS, and where no lock manager answers (no lock at all)."""
import fcntl
import json
import multiprocessing
import os
import pathlib
import select
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

from corvane.mod.zelmo.data._store_files import read_container
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

from column_containers import BcolzAppending, listing, moved_away
from lock_shims import flock_within, no_lock_manager, syscall_shim

REAL_FLOCK = fcntl.flock

BATCH = 7  # rows per append
WIDTH = 5  # minute_forex: writer, batch number, row in batch, checksum, spare
SYMBOL = "EURUSD"
LIMIT = 90  # seconds for any group of processes


def batch(writer, number):
    r = np.zeros((BATCH, WIDTH))
    r[:, 0], r[:, 1], r[:, 2] = writer, number, np.arange(BATCH)
    r[:, 3] = writer * 1000 + number * 10 + r[:, 2]
    return r


def check_whole_batches(data):
    """Every batch is complete and in one piece: the container was never seen half-written."""
    assert data.shape[1] == WIDTH and len(data) % BATCH == 0, len(data)
    blocks = data.reshape(-1, BATCH, WIDTH)
    assert (blocks[:, :, 2] == np.arange(BATCH)).all()
    assert (blocks[:, :, 0] == blocks[:, :1, 0]).all() and (blocks[:, :, 1] == blocks[:, :1, 1]).all()
    assert (data[:, 3] == data[:, 0] * 1000 + data[:, 1] * 10 + data[:, 2]).all()
    return {(int(b[0, 0]), int(b[0, 1])) for b in blocks}


def writer(root, writer_id, batches):
    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    ds = ZmBcolz("minute_forex")
    for n in range(batches):
        ds.append(SYMBOL, batch(writer_id, n))


def reader(root, stop, seen):
    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    ds = ZmBcolz("minute_forex")
    last = 0
    reads = 0
    while not stop.is_set() or reads == 0:
        data = ds.attach(SYMBOL)[:]
        check_whole_batches(data)
        assert len(data) >= last
        last = len(data)
        reads += 1
    seen.put(reads)


@pytest.fixture
def dataset(tmp_path, monkeypatch):
    root = str(tmp_path / "zmdata")
    os.makedirs(os.path.join(root, "minute_forex"))
    monkeypatch.setattr(ZmBcolz, "CACHE_PATH", root)
    monkeypatch.setattr(ZmBcolz, "_instance", {})
    ds = ZmBcolz("minute_forex")
    ds.create(SYMBOL, batch(99, 0))
    return root, ds


def join_all(procs, deadline):
    for p in procs:
        p.join(max(deadline - time.monotonic(), 0.1))
    alive = [p for p in procs if p.is_alive()]
    for p in alive:
        p.kill()
    assert not alive, "processes still running after %d s" % LIMIT
    assert [p.exitcode for p in procs] == [0] * len(procs)


def test_eight_writers_and_four_readers(dataset, any_flock):
    root, ds = dataset
    ctx = multiprocessing.get_context("fork")
    stop, seen = ctx.Event(), ctx.Queue()
    per_writer = 25
    readers = [ctx.Process(target=reader, args=(root, stop, seen)) for _ in range(4)]
    writers = [ctx.Process(target=writer, args=(root, w, per_writer)) for w in range(8)]
    deadline = time.monotonic() + LIMIT
    for p in readers + writers:
        p.start()
    join_all(writers, deadline)
    stop.set()
    join_all(readers, deadline)
    assert all(seen.get(timeout=5) > 0 for _ in readers)
    got = check_whole_batches(ds.attach(SYMBOL)[:])
    assert len(ds.attach(SYMBOL)) == (8 * per_writer + 1) * BATCH
    assert got == {(99, 0)} | {(w, n) for w in range(8) for n in range(per_writer)}


def endless_writer(root):
    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    ds = ZmBcolz("minute_forex")
    n = 0
    while True:
        ds.append(SYMBOL, batch(1, n))
        n += 1


def test_a_writer_killed_mid_append(dataset, any_flock):
    root, ds = dataset
    ctx = multiprocessing.get_context("fork")
    lock = ds.shm_path(SYMBOL) + ".lock"
    rng = np.random.default_rng(3)
    deadline = time.monotonic() + LIMIT
    for round_ in range(5):
        p = ctx.Process(target=endless_writer, args=(root,))
        p.start()
        time.sleep(0.05 + rng.uniform(0, 0.1))
        os.kill(p.pid, signal.SIGKILL)
        p.join(max(deadline - time.monotonic(), 0.1))
        assert p.exitcode == -signal.SIGKILL
        if fcntl.flock is REAL_FLOCK:  # the dead writer holds nothing: the lock is free at once
            with open(lock) as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(f, fcntl.LOCK_UN)
        before = ds.attach(SYMBOL)[:]
        check_whole_batches(before)
        # The next writer appends after whatever the killed one left.
        ds.append(SYMBOL, batch(2, round_))
        after = ds.attach(SYMBOL)[:]
        assert len(after) == len(before) + BATCH
        np.testing.assert_array_equal(after[-BATCH:], batch(2, round_))
        check_whole_batches(after)


class KillingBcolz(object):
    """bcolz as the writer sees it, with the writer killed at a chosen point of its append."""

    def __init__(self, point):
        import bcolz

        self._bcolz, self._point = bcolz, point

    def __getattr__(self, name):
        return getattr(self._bcolz, name)

    def open(self, *args, **kwargs):
        return KillingContainer(self._bcolz.open(*args, **kwargs), self._point)


class KillingContainer(object):
    def __init__(self, container, point):
        self._c, self._point = container, point

    def append(self, data):
        self._c.append(data)
        if self._point == "appended":
            os.kill(os.getpid(), signal.SIGKILL)

    def flush(self):
        self._c.flush()
        if self._point == "sizes half written":
            sizes = os.path.join(self._c.rootdir, "meta", "sizes")
            with open(sizes, "rb") as f:
                text = f.read()
            with open(sizes, "wb") as f:
                f.write(text[: len(text) // 2])
        os.kill(os.getpid(), signal.SIGKILL)


def killed_writer(root, point, data):
    from corvane.mod.zelmo.utils import zmbcolz

    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    zmbcolz.bcolz = KillingBcolz(point)
    ZmBcolz("minute_forex").append(SYMBOL, data)


@pytest.mark.parametrize("moved", [(), ("data",), ("meta",), ("data", "meta")],
                         ids=["folders in place", "data elsewhere", "meta elsewhere",
                              "data and meta elsewhere"])
@pytest.mark.parametrize("point", ["appended", "sizes half written", "flushed"])
def test_every_reader_sees_the_last_committed_state_after_a_killed_append(
        dataset, monkeypatch, any_flock, point, moved):
    from corvane.mod.stock.data.stock_bar_data_store import StockBarBcolzStore
    from corvane.mod.zelmo import setting

    root, ds = dataset
    for folder in moved:
        moved_away(os.path.join(ds.shm_path(SYMBOL), folder), pathlib.Path(root).parent / "away")
    committed = ds.attach(SYMBOL)[:]
    more = np.vstack([batch(5, n) for n in range(300)])  # several chunks
    p = multiprocessing.get_context("fork").Process(target=killed_writer, args=(root, point, more))
    p.start()
    p.join(LIMIT)
    assert p.exitcode == -signal.SIGKILL
    monkeypatch.setattr(setting, "DATA_PATH", root)
    store = StockBarBcolzStore("minute_forex")
    np.testing.assert_array_equal(store.get_bars(SYMBOL), committed)
    np.testing.assert_array_equal(ds.attach(SYMBOL)[:], committed)
    ds.append(SYMBOL, batch(6, 0))
    np.testing.assert_array_equal(ds.attach(SYMBOL)[:], np.vstack([committed, batch(6, 0)]))


# --- readers beside a writer of blocks ----------------------------------------------------------

BLOCK = 50


def block(number):
    r = np.zeros((BLOCK, WIDTH))
    r[:, 1], r[:, 2] = number, np.arange(BLOCK)
    r[:, 3] = number * 1000 + r[:, 2]
    return r


def check_blocks_in_order(data):
    """Whole blocks, numbered from 0 without a gap: no append torn, lost or out of order."""
    assert data.shape[1] == WIDTH and len(data) % BLOCK == 0, len(data)
    blocks = data.reshape(-1, BLOCK, WIDTH)
    assert (blocks[:, :, 1] == np.arange(len(blocks))[:, None]).all()
    assert (blocks[:, :, 2] == np.arange(BLOCK)).all()
    assert (data[:, 3] == data[:, 1] * 1000 + data[:, 2]).all()
    return len(blocks)


def block_writer(root, first, count, pause):
    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    ds = ZmBcolz("minute_forex")
    for n in range(first, first + count):
        ds.append("BLOCKS", block(n))
        time.sleep(pause)


def block_reader(root, how, stop, seen):
    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    ds = ZmBcolz("minute_forex")
    read = {"attach": lambda: ds.attach("BLOCKS")[:],
            "data store": lambda: read_container(ds.shm_path("BLOCKS"))}[how]
    last = reads = 0
    while not stop.is_set() or reads == 0:
        count = check_blocks_in_order(read())
        assert count >= last
        last, reads = count, reads + 1
    seen.put(reads)


@pytest.mark.parametrize("count, pause", [(300, 0), (60, 0.02)], ids=["back to back", "paced"])
def test_readers_beside_a_writer_see_whole_appends_in_order(dataset, any_flock, count, pause):
    root, ds = dataset
    ds.create("BLOCKS", block(0))
    ctx = multiprocessing.get_context("fork")
    stop, seen = ctx.Event(), ctx.Queue()
    readers = [ctx.Process(target=block_reader, args=(root, how, stop, seen))
               for how in ("attach", "data store")]
    writer = ctx.Process(target=block_writer, args=(root, 1, count, pause))
    deadline = time.monotonic() + LIMIT
    for p in readers + [writer]:
        p.start()
    join_all([writer], deadline)
    stop.set()
    join_all(readers, deadline)
    assert all(seen.get(timeout=5) > 0 for _ in readers)
    assert check_blocks_in_order(ds.attach("BLOCKS")[:]) == count + 1
    assert check_blocks_in_order(read_container(ds.shm_path("BLOCKS"))) == count + 1


# --- readers that read in a loop ---------------------------------------------------------------

READ_FOR_AT_MOST = 20  # seconds; a writer that cannot get in waits until the readers stop


def looping_reader(root, how, stop, counts, index):
    from corvane.mod.zelmo.utils import zmbcolz

    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    ds = ZmBcolz("minute_forex")
    path = ds.shm_path("BLOCKS")
    read = {"attach": lambda: ds.attach("BLOCKS")[:],
            "module": lambda: zmbcolz.attach(path, "r")[:],
            "data store": lambda: read_container(path)}[how]
    last, end = 0, time.monotonic() + READ_FOR_AT_MOST
    while not stop.is_set() and time.monotonic() < end:
        data = read()
        if counts[index] % 8 == 0:  # mostly reading, as a dashboard polling for new rows
            count = check_blocks_in_order(data)
            assert count >= last
            last = count
        counts[index] += 1


def start_looping_readers(root, number):
    ctx = multiprocessing.get_context("fork")
    stop, counts = ctx.Event(), ctx.Array("l", number, lock=False)
    readers = [ctx.Process(target=looping_reader,
                           args=(root, ("attach", "module", "data store")[i % 3], stop, counts, i))
               for i in range(number)]
    for p in readers:
        p.start()
    deadline = time.monotonic() + LIMIT
    while not all(counts):
        assert time.monotonic() < deadline and all(p.is_alive() for p in readers)
        time.sleep(0.01)
    return readers, stop, counts


def test_a_writer_gets_in_beside_readers_that_read_in_a_loop(dataset):
    root, ds = dataset
    # Long enough that the readers, taking turns, almost always hold the shared lock.
    ds.create("BLOCKS", np.vstack([block(n) for n in range(400)]))
    readers, stop, counts = start_looping_readers(root, 6)
    try:
        before = sum(counts)
        for n in range(400, 440):
            ds.append("BLOCKS", block(n))
        read_meanwhile = sum(counts) - before
        reading = [p.is_alive() for p in readers]
        stop.set()
        join_all(readers, time.monotonic() + LIMIT)
    finally:
        for p in readers:
            p.kill()
    # The appends ended while the readers still read, not once they stopped.
    assert reading == [True] * 6 and read_meanwhile > 0
    assert check_blocks_in_order(ds.attach("BLOCKS")[:]) == 440


def test_where_no_lock_manager_answers_readers_keep_up_with_a_writer(dataset, monkeypatch):
    root, ds = dataset
    ds.create("BLOCKS", block(0))
    monkeypatch.setattr(fcntl, "flock", no_lock_manager(REAL_FLOCK))
    readers, stop, counts = start_looping_readers(root, 2)
    try:
        before, appends = list(counts), 0
        end = time.monotonic() + 3
        while time.monotonic() < end:
            appends += 1
            ds.append("BLOCKS", block(appends))
        read = [after - was for after, was in zip(counts, before)]
        stop.set()
        join_all(readers, time.monotonic() + LIMIT)
    finally:
        for p in readers:
            p.kill()
    # A reader overtaken by an append reads again as it ends, rather than waiting its turn
    # for the exclusive lock behind the writer's next append.
    assert min(read) >= appends / 2, (read, appends)
    assert check_blocks_in_order(ds.attach("BLOCKS")[:]) == appends + 1


# An append timed out by an alarm behind another writer, then a pool of forked workers
# appending: what the timed-out wait left queued must not be theirs.
TIMED_OUT_THEN_POOL = r"""
import multiprocessing, signal, sys
import numpy as np
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz


class Timeout(Exception):
    pass


def timeout(*args):
    raise Timeout


def batch(number):
    r = np.zeros((7, 5))
    r[:, 0], r[:, 1], r[:, 2] = 3, number, np.arange(7)
    r[:, 3] = 3000 + number * 10 + r[:, 2]
    return r


def append(number):
    ZmBcolz("minute_forex").append("EURUSD", batch(number))


ZmBcolz.CACHE_PATH = sys.argv[1]
signal.signal(signal.SIGALRM, timeout)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    append(0)
    print("appended", flush=True)
except Timeout:
    print("timed out", flush=True)
with multiprocessing.get_context("fork").Pool(2) as pool:
    print("pool started", flush=True)
    pool.map(append, range(1, 5))
print("done", flush=True)
"""


def hold_lock(path, stop):
    from corvane.mod.zelmo.utils.filelock import FileLock

    with FileLock(path):
        stop.wait(LIMIT)


def test_forked_workers_append_after_an_append_timed_out_behind_another_writer(dataset):
    root, ds = dataset
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    holder = ctx.Process(target=hold_lock, args=(ds.shm_path(SYMBOL) + ".lock", stop))
    holder.start()
    child = subprocess.Popen([sys.executable, "-c", TIMED_OUT_THEN_POOL, root], text=True,
                             stdout=subprocess.PIPE, start_new_session=True)
    try:
        assert child.stdout.readline() == "timed out\n"
        assert child.stdout.readline() == "pool started\n"
        stop.set()
        join_all([holder], time.monotonic() + LIMIT)
        out, _ = child.communicate(timeout=30)
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)  # its workers too
        except ProcessLookupError:
            pass
        child.wait()
        holder.kill()
    assert (child.returncode, out) == (0, "done\n")
    assert check_whole_batches(ds.attach(SYMBOL)[:]) == {(99, 0)} | {(3, n) for n in range(1, 5)}


def append_then_stop(container, data):
    """The writer stops itself once its rows are appended (partly on disk), before the
    flush."""
    container.append(data)
    os.kill(os.getpid(), signal.SIGSTOP)


def stopping_writer(root, data):
    from corvane.mod.zelmo.utils import zmbcolz

    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    zmbcolz.bcolz = BcolzAppending(append_then_stop)
    ZmBcolz("minute_forex").append(SYMBOL, data)


def waiting_reader(root, got):
    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    got.put(ZmBcolz("minute_forex").attach(SYMBOL)[:].tolist())


def stopped(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def test_a_reader_waits_for_a_stopped_writer_and_changes_nothing(dataset, any_flock):
    root, ds = dataset
    committed = ds.attach(SYMBOL)[:]
    more = np.vstack([batch(5, n) for n in range(300)])  # several chunks
    ctx = multiprocessing.get_context("fork")
    writer = ctx.Process(target=stopping_writer, args=(root, more))
    got = ctx.Queue()
    reader = ctx.Process(target=waiting_reader, args=(root, got))
    writer.start()
    try:
        deadline = time.monotonic() + LIMIT
        while not stopped(writer.pid):
            assert time.monotonic() < deadline and writer.is_alive()
            time.sleep(0.01)
        before = listing(ds.shm_path(SYMBOL))
        reader.start()
        time.sleep(1)
        assert reader.is_alive() and got.empty()
        assert listing(ds.shm_path(SYMBOL)) == before
        os.kill(writer.pid, signal.SIGCONT)
        read = got.get(timeout=LIMIT)  # before the join: the reader ends once its answer is taken
        join_all([writer, reader], deadline)
    finally:  # a stopped writer left behind would hold the test run at its exit
        for p in (writer, reader):
            if p.pid is not None and p.is_alive():
                p.kill()
                p.join()
    assert np.array_equal(np.array(read), np.vstack([committed, more]))


# --- a writer killed in another container -------------------------------------------------------

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))

KILLED_ELSEWHERE = r"""
import json, os, socket, sys
args = json.loads(sys.argv[1])
if os.getpid() == 1:
    # The first process of a pid namespace cannot be killed from inside it: a child writes.
    child = os.fork()
    if child:
        os.waitpid(child, 0)
        os._exit(0)
if args["host"]:
    socket.sethostname(args["host"])
sys.path.insert(0, args["tests"])
import numpy as np
import lock_shims
from column_containers import BcolzAppending, append_then_die
from corvane.mod.zelmo.utils import zmbcolz
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

lock_shims.install(args["flock"])
ZmBcolz.CACHE_PATH = args["root"]
zmbcolz.bcolz = BcolzAppending(append_then_die)
ZmBcolz("minute_forex").append(args["symbol"], np.array(args["rows"]))
"""

FOLLOWER = r"""
import json, sys, time
args = json.loads(sys.argv[1])
sys.path.insert(0, args["tests"])
import numpy as np
import lock_shims
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

lock_shims.install(args["flock"])
ZmBcolz.CACHE_PATH = args["root"]
ds = ZmBcolz("minute_forex")
began = time.monotonic()
read = ds.attach(args["symbol"])[:]
print(json.dumps({"read": read.tolist(), "seconds": time.monotonic() - began}), flush=True)
ds.append(args["symbol"], np.array(args["rows"]))
print(json.dumps({"read": ds.attach(args["symbol"])[:].tolist()}), flush=True)
"""

NAMESPACES = {"pid namespace": (["--pid", "--fork", "--mount-proc"], None),
              "host name": (["--uts"], "elsewhere"),
              "both": (["--pid", "--fork", "--mount-proc", "--uts"], "elsewhere")}


def can_unshare():
    try:
        return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--uts", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


@pytest.mark.skipif(not can_unshare(), reason="no namespaces can be made here (unshare)")
@pytest.mark.parametrize("where", sorted(NAMESPACES))
def test_a_writer_killed_in_another_container_blocks_no_one(dataset, any_flock, where):
    """Only where nothing can tell whether the killed writer runs (another pid namespace, no
    lock manager) do the next reader and writer wait; they say so, and go on once its marker
    is removed as they say."""
    root, ds = dataset
    committed = ds.attach(SYMBOL)[:]
    path = ds.shm_path(SYMBOL)
    marker = path + ".lock.owner"
    options, host = NAMESPACES[where]
    more = np.vstack([batch(5, n) for n in range(300)])  # several chunks
    args = {"root": root, "symbol": SYMBOL, "flock": any_flock, "tests": TESTS, "host": host,
            "rows": more.tolist()}
    killed = subprocess.run(["unshare"] + options + [sys.executable, "-c", KILLED_ELSEWHERE,
                                                     json.dumps(args)],
                            capture_output=True, text=True, timeout=LIMIT)
    assert killed.returncode in (0, -signal.SIGKILL), killed.stderr
    assert os.path.lexists(marker) and os.path.isdir(os.path.join(path, ".journal", "live"))

    args["rows"] = batch(6, 0).tolist()
    # Nothing can tell a holder in another pid namespace gone where no lock can be taken.
    waits = any_flock == "no-lock-manager" and where != "host name"
    follower = subprocess.Popen([sys.executable, "-c", FOLLOWER, json.dumps(args)], text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if waits:
            # Within a few seconds; a follower that says nothing fails by the limit.
            assert select.select([follower.stderr], [], [], LIMIT)[0], "nothing told"
            told = follower.stderr.readline()
            assert "waiting for the lock" in told and "remove %s" % marker in told, told
            assert "on host %s" % (host or socket.gethostname()) in told
            assert follower.poll() is None
            os.unlink(marker)
        out, err = follower.communicate(timeout=LIMIT)
    finally:
        follower.kill()
        follower.wait()
    assert follower.returncode == 0, err
    first, then = [json.loads(line) for line in out.splitlines()]
    np.testing.assert_array_equal(np.array(first["read"]), committed)
    np.testing.assert_array_equal(np.array(then["read"]), np.vstack([committed, batch(6, 0)]))
    if not waits:
        assert first["seconds"] < 2 and "waiting" not in err, (first["seconds"], err)
    assert sorted(os.listdir(os.path.dirname(path))) == [SYMBOL, SYMBOL + ".lock"]


# What a child interpreter runs before the script of a test: the dataset at sys.argv[1], the
# container's lock file at sys.argv[2], one append made (bcolz's own threads start), alarms
# raising Timeout.
APPENDING_CHILD = r"""
import json, os, random, signal, sys, time, traceback
import numpy as np
sys.path.insert(0, sys.argv[3])
from lock_shims import descriptors_of, holding
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz


class Timeout(BaseException):
    pass


def timeout(*args):
    raise Timeout


def batch(number):
    r = np.zeros((7, 5))
    r[:, 0], r[:, 1], r[:, 2] = 3, number, np.arange(7)
    r[:, 3] = 3000 + number * 10 + r[:, 2]
    return r


def alarmed(error):
    # bcolz reads its attributes under a bare `except:` that raises OSError instead
    return isinstance(error, Timeout) or (str(error) == "Attribute file is not readable"
                                          and isinstance(error.__context__, Timeout))


# Appends batches 1, 2, ... for 4 s, each under an alarm at a random moment: the numbers of
# those that returned; `raised(number, error)` for the others.
def appends_under_alarms(seed, raised):
    rng = random.Random(seed)
    appended, number = [], 1
    end = time.monotonic() + 4
    while time.monotonic() < end:
        try:
            try:
                signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.00002, 0.005))
                ds.append("EURUSD", batch(number))
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            appended.append(number)
        except BaseException as e:
            raised(number, e)
        number += 1
    return appended


ZmBcolz.CACHE_PATH, lock = sys.argv[1], sys.argv[2]
ds = ZmBcolz("minute_forex")
ds.append("EURUSD", batch(0))
signal.signal(signal.SIGALRM, timeout)
"""


def appending_child(script, root, lock, *args, env=None):
    tests = str(pathlib.Path(__file__).parents[3])
    return subprocess.Popen([sys.executable, "-c", APPENDING_CHILD + script, root, lock, tests]
                            + list(args), text=True, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=dict(os.environ, **(env or {})))


def said_by(script, root, lock, *args, env=None):
    """What an appending child running `script` says, once it has ended well."""
    child = appending_child(script, root, lock, *args, env=env)
    try:
        got = json.loads(child.stdout.readline())
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
    return got


# Appends that alarms raise into at any moment (as Ctrl-C would), beside another writer
# appending back to back: most land in the wait for the lock, some at its edges, some in the
# append itself.
ALARMS_ROUND_APPENDS = r"""
def counts():
    return descriptors_of(lock), len(os.listdir("/proc/self/task"))


before = counts()
raised, held = [], [0]


def check(number, error):
    if not alarmed(error):
        raise error
    raised.append(number)
    if holding(lock):  # a wait given up on may be granted and let go of just now
        time.sleep(0.05)
        held[0] += holding(lock)


appended = [0] + appends_under_alarms(11, check)
print(json.dumps({"raised": len(raised), "held": held[0], "appended": appended}), flush=True)
sys.stdin.readline()  # the other writer is done
time.sleep(0.2)
print(json.dumps([now - was for now, was in zip(counts(), before)]), flush=True)
sys.stdin.readline()
"""


def appending_until(root, stop):
    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    ds = ZmBcolz("minute_forex")
    n = 0
    while not stop.is_set():
        ds.append(SYMBOL, batch(4, n))
        n += 1


def test_appends_that_alarms_raise_into_leave_no_lock_held_and_every_row_whole(dataset):
    root, ds = dataset
    lock = ds.shm_path(SYMBOL) + ".lock"
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    partner = ctx.Process(target=appending_until, args=(root, stop))
    partner.start()
    child = appending_child(ALARMS_ROUND_APPENDS, root, lock)
    try:
        got = json.loads(child.stdout.readline())
        stop.set()
        join_all([partner], time.monotonic() + LIMIT)
        child.stdin.write("\n")
        child.stdin.flush()
        kept = json.loads(child.stdout.readline())
        free = flock_within(lock, 0)  # while the child still runs
        ds.append(SYMBOL, batch(5, 0))
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
        partner.kill()
    assert got["raised"] > 100 and got["held"] == 0, got
    assert free and kept == [0, 0], kept
    whole = check_whole_batches(ds.attach(SYMBOL)[:])
    assert {(3, n) for n in got["appended"]} | {(99, 0), (5, 0)} <= whole
    assert {w for w, _ in whole} <= {99, 3, 4, 5}


# Appends alone that alarms raise into at any moment: an append raised into is rolled back, or
# was kept and raises as its call returns, with no Python run in it in between.
ALARMS_ROUND_LONE_APPENDS = r"""
before = len(os.listdir("/proc/self/fd"))
raised, errors = {}, []


def note(number, error):
    if not alarmed(error):
        errors.append(repr(error))
    raised[number] = [f.f_code.co_name for f, _ in traceback.walk_tb(error.__traceback__)]


appended = appends_under_alarms(13, note)
import gc
gc.collect()  # what an error's frames held in a cycle
print(json.dumps({"appended": appended, "raised": raised, "errors": errors,
                  "descriptors": len(os.listdir("/proc/self/fd")) - before}), flush=True)
"""


def test_appends_alarms_raise_into_keep_no_descriptor_and_are_kept_only_as_they_return(dataset):
    root, ds = dataset
    got = said_by(ALARMS_ROUND_LONE_APPENDS, root, ds.shm_path(SYMBOL) + ".lock")
    assert len(got["raised"]) > 100 and got["errors"] == [] and got["descriptors"] == 0, got
    whole = check_whole_batches(ds.attach(SYMBOL)[:])
    assert {(3, n) for n in got["appended"]} <= whole
    kept = {n: frames for n, frames in got["raised"].items() if (3, int(n)) in whole}
    assert all(frames == ["appends_under_alarms", "timeout"] for frames in kept.values()), kept


# An append with a signal sent from inside one of its system calls (a slow NFS server's answer).
SIGNAL_IN_AN_APPEND = r"""
fired = []


def once(*args):
    if not fired:
        fired.append(1)
        raise Timeout


signal.signal(signal.SIGALRM, once)
before = len(os.listdir("/proc/self/fd"))
os.environ["CORVANE_SHIM_SIGNAL"] = sys.argv[4]
try:
    ds.append("EURUSD", batch(1))
    got = "appended"
except Timeout as e:
    got = [f.f_code.co_name for f, _ in traceback.walk_tb(e.__traceback__)]
del os.environ["CORVANE_SHIM_SIGNAL"]
print(json.dumps({"got": got, "descriptors": len(os.listdir("/proc/self/fd")) - before,
                  "holding": holding(lock)}), flush=True)
"""


@pytest.mark.parametrize("call, kept", [
    ("write:/meta/sizes", False), ("rename:/.journal/done", True), ("unlinkat:manifest", True),
    ("unlink:.lock.owner", True),
], ids=["bcolz's last write", "the journal put aside", "the journal removed",
        "the lock let go of"])
def test_a_signal_in_an_appends_last_system_calls_raises_as_it_returns(dataset, call, kept):
    root, ds = dataset
    path = ds.shm_path(SYMBOL)
    got = said_by(SIGNAL_IN_AN_APPEND, root, path + ".lock", call,
                  env={"LD_PRELOAD": syscall_shim()})
    assert got["descriptors"] == 0 and not got["holding"], got
    # Kept, it raises as its call returns: no Python ran in it after it was kept.
    assert got["got"] == ["<module>", "once"] if kept else got["got"][-1] == "once", got
    appended = [batch(99, 0), batch(3, 0)] + ([batch(3, 1)] if kept else [])
    np.testing.assert_array_equal(ds.attach(SYMBOL)[:], np.vstack(appended))
    assert os.listdir(os.path.join(path, ".journal")) == ["gen"]
    assert sorted(os.listdir(os.path.dirname(path))) == [SYMBOL, SYMBOL + ".lock"]
