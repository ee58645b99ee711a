"""The column store and its lock under contention, on copies of the sample data set's daily bars.

Cases: one writer appending beside N looping reader processes (`readers-N`), N writer processes
appending back to back (`writers-N`), the file lock alone (`lock-alone`), threads of one process
(`threads`); the `/no-lock-manager` cases run with `fcntl.flock` failing with ENOLCK in every
process, as where no lock manager answers.

One build per process (builds cannot share one):
    PYTHONPATH=SITE .venv/bin/python bench/bench_zmbcolz_contention.py [--data-path DIR]
prints one line per case. The driver runs several builds in turn, N times, and prints a table
per case:
    .venv/bin/python bench/bench_zmbcolz_contention.py --alternate 3 \\
        --build before=/work/builds/site-1040d62 --build today=/work/builds/site-f88a240 \\
        --build this=
(`this=` is the package installed in the running interpreter). Nothing is pinned: the
contention is across cores. The data must be on a real disk.

Answers are checked first (each build once, few appends) and in every run: each read a reader
makes must be the original rows followed by a prefix of the appends, the rows left must be the
original ones and every append in order (the same sha256 for every build), and nothing but
what the build leaves after one append alone may be left beside a container. Every process
has a deadline past which it is killed."""
import argparse
import contextlib
import fcntl
import hashlib
import importlib.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
THIS = os.path.abspath(__file__)
sys.path.insert(0, HERE)
import bench_zmbcolz_append as append_bench  # noqa: E402

SYMBOL = append_bench.SYMBOL
MARK = append_bench.MARK
NO_LOCK = "no-lock-manager"
PLAIN = ("readers-1", "readers-3", "readers-6", "writers-2", "writers-4", "lock-alone", "threads")
CASES = PLAIN + tuple("%s/%s" % (c, NO_LOCK) for c in PLAIN if c.startswith(("readers", "writers")))
DAY = 86400 * 10 ** 9  # the date column holds nanoseconds
DATE, TAG = 0, 16  # trade_date; is_st, which carries the number of the writer
THREAD_READERS, THREAD_SYMBOLS = 6, 4
READY_WITHIN = 120.0  # seconds a process may take to import its build under load
SLACK = 120.0  # seconds a process may take past its case's own length before it is killed
FIGURES = {
    "readers": [("appends_per_s", "appends per second"),
                ("longest_append_ms", "longest append, ms"),
                ("reads_per_s", "reads per second, all readers"),
                ("longest_read_ms", "longest read, ms")],
    "writers": [("appends_per_s", "appends per second, all writers"),
                ("fewest_most", "fewest / most appends of a writer"),
                ("longest_append_ms", "longest append, ms")],
    "lock": [("writer_acquisitions", "writer's acquisitions"),
             ("writer_longest_wait_ms", "writer's longest wait, ms"),
             ("shared_acquisitions", "shared taker's acquisitions")],
    "threads": [("appends_per_s", "appends per second"),
                ("longest_append_ms", "longest append, ms"),
                ("reads_per_s", "reads per second, all threads")],
}


def parse_case(case):
    """(kind, number of readers or writers, whether flock fails)."""
    name, _, flavour = case.partition("/")
    kind, _, n = name.partition("-")
    return kind, int(n) if n.isdigit() else None, flavour == NO_LOCK


def case_title(case, args):
    kind, n, no_lock = parse_case(case)
    if kind == "readers":
        title = "one writer, %d one-row appends, beside %d reader process%s" % (
            args.appends, n, "es" if n > 1 else "")
    elif kind == "writers":
        title = "%d writer processes appending one row back to back for %g s" % (
            n, args.seconds)
    elif kind == "lock":
        title = ("file lock alone: a writer (holds 1 ms, then 10 ms off) beside a shared "
                 "taker (1 ms holds back to back), %g s" % args.lock_seconds)
    else:
        title = ("one process: %d reader threads over %d containers beside one appending "
                 "thread, %d one-row appends" % (THREAD_READERS, THREAD_SYMBOLS, args.appends))
    return title + ("; flock fails (ENOLCK) in every process" if no_lock else "")


def install_no_lock_manager():
    """The tests' shim, loaded by path: their folder on sys.path would shadow modules."""
    path = os.path.join(os.path.dirname(HERE), "tests", "lock_shims.py")
    spec = importlib.util.spec_from_file_location("_bench_lock_shims", path)
    shims = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(shims)
    shims.install(NO_LOCK)


@contextlib.contextmanager
def flock_failing(on):
    real = fcntl.flock
    if on:
        install_no_lock_manager()
    try:
        yield
    finally:
        fcntl.flock = real


# ---- rows appended, and the check of what a reader saw ------------------------------------

def appended_row(base, k, writer=0):
    """The k-th append of a writer (from 0): the container's last row, a day later for each
    append, tagged with the writer's number, so every append can be told apart."""
    row = base.copy()
    row[0, DATE] += (k + 1) * DAY
    row[0, TAG] = writer + 1
    return row


def appends_of(base, count, writer=0):
    return np.concatenate([appended_row(base, k, writer) for k in range(count)])


class NotCommitted(Exception):
    pass


class Committed(object):
    """A reader's check: each read is the original rows followed by a prefix of the appends,
    and never fewer of them than an earlier read showed (an append seen is committed)."""

    def __init__(self, expected, original):
        self.expected = np.ascontiguousarray(expected)
        self.original = original
        self.seen = original

    def check(self, got, how):
        got = np.ascontiguousarray(got)
        n = len(got)
        if got.dtype != self.expected.dtype or got.shape[1:] != self.expected.shape[1:] \
                or not self.original <= n <= len(self.expected):
            raise NotCommitted("%s read %s %s; the original %d rows and at most %d appends "
                               "expected" % (how, got.shape, got.dtype, self.original,
                                             len(self.expected) - self.original))
        if got.tobytes() != self.expected[:n].tobytes():
            bad = next(i for i in range(n) if got[i].tobytes() != self.expected[i].tobytes())
            raise NotCommitted("%s read %d rows, row %d is not the committed one: %r"
                               % (how, n, bad, got[bad]))
        if n < self.seen:
            raise NotCommitted("%s read %d appends after a read showed %d"
                               % (how, n - self.original, self.seen - self.original))
        self.seen = n


# ---- the processes of a case ----------------------------------------------------------------
# Each is this script run with --role; it signals it is ready by a file, starts when the
# "go" file of its group appears, and prints its figures on a MARK line.

def touch(ctl, name):
    open(os.path.join(ctl, name), "w").close()


def ready_then_go(spec, group):
    touch(spec["ctl"], "ready-" + spec["name"])
    go = os.path.join(spec["ctl"], "go-" + group)
    deadline = time.monotonic() + READY_WITHIN + SLACK
    while not os.path.exists(go):
        if time.monotonic() > deadline:
            raise SystemExit("%s: no go" % spec["name"])
        time.sleep(0.0005)


def report(spec, result):
    import corvane

    probe = os.path.join(spec["ctl"], "probe-" + spec["name"])  # one probe file a folder
    os.mkdir(probe)
    result.update(corvane=corvane.__file__, files=append_bench.fingerprint(),
                  flock=append_bench.flock_works(probe))
    print(MARK + json.dumps(result))
    sys.stdout.flush()


def store_at(spec):
    from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

    ZmBcolz.CACHE_PATH = spec["data"]
    ZmBcolz._instance.clear()
    return ZmBcolz


def role_writer(spec):
    """Appends the given rows one at a time."""
    ZmBcolz = store_at(spec)
    rows = np.load(spec["rows"])
    ready_then_go(spec, "writer")
    times, ends = [], []
    start = time.perf_counter()
    for k in range(len(rows)):
        t = time.perf_counter()
        ZmBcolz("daily").append(spec["symbol"], rows[k:k + 1])
        times.append(time.perf_counter() - t)
        ends.append(time.monotonic())
    report(spec, {"appends": len(rows), "elapsed": time.perf_counter() - start,
                  "longest": max(times), "ends": ends})


def role_racer(spec):
    """Appends its own rows back to back for a while."""
    ZmBcolz = store_at(spec)
    base = np.load(spec["base"])
    ready_then_go(spec, "writers")
    k, longest = 0, 0.0
    start = time.perf_counter()
    while time.perf_counter() - start < spec["seconds"]:
        row = appended_row(base, k, spec["writer"])
        t = time.perf_counter()
        ZmBcolz("daily").append(spec["symbol"], row)
        longest = max(longest, time.perf_counter() - t)
        k += 1
    report(spec, {"appends": k, "elapsed": time.perf_counter() - start, "longest": longest})


def role_reader(spec):
    """Reads the container in a loop, each way of reading in turn, until told to stop."""
    from corvane.mod.zelmo.data._store_files import read_container
    from corvane.mod.zelmo.utils import zmbcolz

    ZmBcolz = store_at(spec)
    path, symbol = spec["path"], spec["symbol"]
    ways = (("read_container", lambda: read_container(path)),
            ("zmbcolz.attach", lambda: zmbcolz.attach(path, "r")[:]),
            ("ZmBcolz.attach", lambda: ZmBcolz("daily").attach(symbol)[:]))
    check = Committed(np.load(spec["expected"]), spec["original"])
    stop = os.path.join(spec["ctl"], "stop")
    ready_then_go(spec, "readers")
    counts, longest = [0] * len(ways), [0.0] * len(ways)
    i = spec["index"]  # readers start at different ways, so all are in use at once
    start = time.perf_counter()
    end = start + spec["cap"] + SLACK  # should the stop never come
    while not os.path.exists(stop) and time.perf_counter() < end:
        way = i % len(ways)
        t = time.perf_counter()
        got = ways[way][1]()
        longest[way] = max(longest[way], time.perf_counter() - t)
        counts[way] += 1
        check.check(got, "%s (read %d)" % (ways[way][0], sum(counts)))
        i += 1
    report(spec, {"reads": sum(counts), "elapsed": time.perf_counter() - start,
                  "longest": max(longest), "appends_seen": check.seen - check.original,
                  "by_way": {w[0]: [c, m] for w, c, m in zip(ways, counts, longest)}})


def role_lock_writer(spec):
    from corvane.mod.zelmo.utils.filelock import FileLock

    ready_then_go(spec, "lock")
    n, longest = 0, 0.0
    start = time.perf_counter()
    while time.perf_counter() - start < spec["seconds"]:
        lock = FileLock(spec["path"])
        t = time.perf_counter()
        lock.acquire()
        longest = max(longest, time.perf_counter() - t)
        time.sleep(0.001)
        lock.release()
        n += 1
        time.sleep(0.01)
    report(spec, {"acquisitions": n, "longest": longest})


def role_lock_sharer(spec):
    from corvane.mod.zelmo.utils.filelock import FileLock

    ready_then_go(spec, "lock")
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < spec["seconds"]:
        with FileLock(spec["path"], share=True):
            time.sleep(0.001)
        n += 1
    report(spec, {"acquisitions": n})


def role_threads(spec):
    """Reader threads over several containers beside one thread appending to each in turn."""
    from corvane.mod.zelmo.data._store_files import read_container

    ZmBcolz = store_at(spec)
    symbols, originals = spec["symbols"], spec["originals"]
    paths = {s: os.path.join(spec["data"], "daily", s) for s in symbols}
    expected = {s: np.load(os.path.join(spec["ctl"], "expected-%s.npy" % s)) for s in symbols}
    plan = [(symbols[k % len(symbols)], k // len(symbols)) for k in range(spec["appends"])]
    stop = threading.Event()
    errors, append_times = [], []
    reads, longest_read = [0] * spec["readers"], [0.0] * spec["readers"]

    def reader(t):
        checks = {s: Committed(expected[s], originals[s]) for s in symbols}
        i = t
        try:
            while not stop.is_set():
                s = symbols[i % len(symbols)]
                start = time.perf_counter()
                got = read_container(paths[s])
                longest_read[t] = max(longest_read[t], time.perf_counter() - start)
                reads[t] += 1
                checks[s].check(got, "thread %d, %s" % (t, s))
                i += 1
        except BaseException as e:
            errors.append("reader thread %d: %s%r" % (
                t, "NOT A COMMITTED STATE: " if isinstance(e, NotCommitted) else "", e))
            stop.set()

    def appender():
        try:
            for s, j in plan:
                row = expected[s][originals[s] + j:originals[s] + j + 1]
                start = time.perf_counter()
                ZmBcolz("daily").append(s, row)
                append_times.append(time.perf_counter() - start)
        except BaseException as e:
            errors.append("appending thread: %r" % (e,))

    ready_then_go(spec, "threads")
    readers = [threading.Thread(target=reader, args=(t,), daemon=True)
               for t in range(spec["readers"])]
    started = time.perf_counter()
    for thread in readers:
        thread.start()
    time.sleep(0.2)  # the readers first
    writing = threading.Thread(target=appender, daemon=True)
    begun = time.perf_counter()
    writing.start()
    writing.join(spec["cap"])
    cap_hit = writing.is_alive()
    stop.set()
    writing.join(SLACK)
    elapsed = time.perf_counter() - begun
    for thread in readers:
        thread.join(SLACK)
    read_for = time.perf_counter() - started
    if writing.is_alive() or any(thread.is_alive() for thread in readers):
        raise SystemExit("threads did not end")
    if errors:
        raise SystemExit("; ".join(errors))
    report(spec, {"appends": len(append_times), "elapsed": elapsed, "cap_hit": cap_hit,
                  "longest": max(append_times), "reads": sum(reads), "read_for": read_for,
                  "longest_read": max(longest_read)})


ROLES = {"writer": role_writer, "racer": role_racer, "reader": role_reader,
         "lock-writer": role_lock_writer, "lock-sharer": role_lock_sharer,
         "threads": role_threads}


def run_role(role, spec):
    if spec["no_lock_manager"]:
        install_no_lock_manager()  # before the build is loaded
    try:
        ROLES[role](spec)
    except NotCommitted as e:
        raise SystemExit("%s: NOT A COMMITTED STATE: %s" % (spec["name"], e))


# ---- one build: the cases, run and checked --------------------------------------------------

class Processes(object):
    """The processes of one case; each killed once past its deadline, all at the first
    failure."""

    def __init__(self, ctl, no_lock_manager):
        self.ctl = ctl
        self.no_lock_manager = no_lock_manager
        self.running = {}

    def start(self, name, role, **spec):
        spec.update(ctl=self.ctl, name=name, no_lock_manager=self.no_lock_manager)
        with open(os.path.join(self.ctl, name + ".out"), "w") as out, \
                open(os.path.join(self.ctl, name + ".err"), "w") as err:
            self.running[name] = subprocess.Popen(
                [sys.executable, THIS, "--role", role, "--spec", json.dumps(spec)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def go(self, group):
        touch(self.ctl, "go-" + group)

    def ready(self):
        deadline = time.monotonic() + READY_WITHIN
        while not all(os.path.exists(os.path.join(self.ctl, "ready-" + n)) for n in self.running):
            self._check(deadline, "ready")
            time.sleep(0.005)

    def wait(self, names, within, kill=True):
        """Whether `names` all ended within `within` s; past it they are killed when `kill`."""
        deadline = time.monotonic() + within
        while any(self.running[n].poll() is None for n in names):
            if not kill and time.monotonic() > deadline:
                return False
            self._check(deadline, "end")
            time.sleep(0.002)
        self._check(deadline, "end")
        return True

    def _check(self, deadline, what):
        for name, p in self.running.items():
            if p.poll():
                self.fail("%s failed (exit %d):\n%s" % (name, p.returncode, self.tail(name)))
        if time.monotonic() > deadline:
            late = [n for n, p in self.running.items() if p.poll() is None]
            self.fail("%s did not %s in time: killed" % (", ".join(late), what))

    def tail(self, name):
        with open(os.path.join(self.ctl, name + ".err")) as f:
            return "".join(f.readlines()[-15:])

    def result(self, name):
        with open(os.path.join(self.ctl, name + ".out")) as f:
            for line in f:
                if line.startswith(MARK):
                    return json.loads(line[len(MARK):])
        self.fail("%s gave no figures:\n%s" % (name, self.tail(name)))

    def fail(self, message):
        self.kill()
        raise SystemExit(message)

    def kill(self):
        for p in self.running.values():
            if p.poll() is None:
                p.kill()
                p.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


class Build(object):
    """The cases for the build this process loaded."""

    def __init__(self, args):
        from corvane.mod.zelmo.data._store_files import read_container

        self.args = args
        self.read = read_container
        self.source = append_bench.sample_container(args.data_path)
        self.scratch = os.path.join(args.data_path, "contention-%d" % os.getpid())
        self.root = os.path.join(self.scratch, "data")  # the dataset folder's parent
        self.daily = os.path.join(self.root, "daily")
        self.leaves = {False: self.what_it_leaves(False), True: self.what_it_leaves(True)}

    def copy(self, symbols=(SYMBOL,)):
        """A fresh dataset folder holding copies of the containers; the first one's path."""
        target = append_bench.fresh_copy(self.source, self.root)
        for s in symbols[1:]:
            shutil.copytree(os.path.join(os.path.dirname(self.source), s),
                            os.path.join(self.daily, s))
        return target

    def control(self, case):
        """An empty folder for the signals, logs and expected rows of a case."""
        ctl = os.path.join(self.scratch, "ctl-" + case.replace("/", "-"))
        shutil.rmtree(ctl, ignore_errors=True)
        os.makedirs(ctl)
        return ctl

    def what_it_leaves(self, no_lock):
        """Names left beside a container (suffixes) and inside it after one append alone, and
        beside a lock file after one exclusive lock, by this build."""
        from corvane.mod.zelmo.utils.filelock import FileLock
        from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

        target, ctl = self.copy(), self.control("leaves")
        with flock_failing(no_lock):
            ZmBcolz("daily").append(SYMBOL, self.read(target)[-1:])
            with FileLock(os.path.join(ctl, "probe.lock")):
                pass
        beside = {n[len(SYMBOL):] for n in os.listdir(self.daily) if n != SYMBOL}
        lock = set(os.listdir(ctl))
        shutil.rmtree(ctl)
        return {"beside": beside, "inside": inside(target), "lock": lock}

    def extra(self, no_lock, symbols=(SYMBOL,)):
        leaves, found = self.leaves[no_lock], []
        for name in sorted(os.listdir(self.daily)):
            if name in symbols:
                own = inside(os.path.join(self.daily, name)) - leaves["inside"]
                found += [os.path.join(name, n) for n in sorted(own)]
            elif not any(name.startswith(s) and name[len(s):] in leaves["beside"]
                         for s in symbols):
                found.append(name)
        return found

    def check_processes(self, ps, results, no_lock):
        import corvane

        for name, result in results.items():
            if result["corvane"] != corvane.__file__:
                ps.fail("%s loaded %s, not %s" % (name, result["corvane"], corvane.__file__))
            if no_lock and result["flock"]:
                ps.fail("%s: flock still works with the shim" % name)

    # -- the cases --

    def readers(self, case, n, no_lock):
        args = self.args
        target, ctl = self.copy(), self.control(case)
        original = self.read(target)
        expected = np.concatenate([original, appends_of(original[-1:], args.appends)])
        np.save(os.path.join(ctl, "rows.npy"), expected[len(original):])
        np.save(os.path.join(ctl, "expected.npy"), expected)
        common = dict(data=self.root, path=target, symbol=SYMBOL, cap=args.cap)
        with Processes(ctl, no_lock) as ps:
            names = ["reader-%d" % r for r in range(n)]
            for r, name in enumerate(names):
                ps.start(name, "reader", index=r, original=len(original),
                         expected=os.path.join(ctl, "expected.npy"), **common)
            ps.start("writer", "writer", rows=os.path.join(ctl, "rows.npy"), **common)
            ps.ready()
            ps.go("readers")
            time.sleep(0.2)  # the readers first
            ps.go("writer")
            begun = time.monotonic()
            cap_hit = not ps.wait(["writer"], args.cap, kill=False)
            touch(ctl, "stop")
            ps.wait(list(ps.running), SLACK)
            results = {name: ps.result(name) for name in ps.running}
            self.check_processes(ps, results, no_lock)
        rows = self.final_rows(target, expected)
        writer, readers = results.pop("writer"), list(results.values())
        by_cap = sum(end <= begun + args.cap for end in writer["ends"])
        figures = {
            "appends_per_s": writer["appends"] / writer["elapsed"],
            "longest_append_ms": writer["longest"] * 1e3,
            "reads_per_s": sum(r["reads"] / r["elapsed"] for r in readers),
            "longest_read_ms": max(r["longest"] for r in readers) * 1e3,
        }
        ways = {}
        for r in readers:
            for way, (count, longest) in r["by_way"].items():
                c, m = ways.get(way, (0, 0.0))
                ways[way] = (c + count, max(m, longest))
        note = "%d reads (%s); readers saw up to %d appends%s" % (
            sum(r["reads"] for r in readers),
            ", ".join("%s %d, longest %.1f ms" % (w, c, m * 1e3) for w, (c, m) in ways.items()),
            max(r["appends_seen"] for r in readers),
            "; CAP HIT: %d appends done by then" % by_cap if cap_hit else "")
        return figures, cap_hit, append_bench.rows_hash(rows), note

    def writers(self, case, n, no_lock):
        args = self.args
        target, ctl = self.copy(), self.control(case)
        original = self.read(target)
        np.save(os.path.join(ctl, "base.npy"), original[-1:])
        with Processes(ctl, no_lock) as ps:
            for w in range(n):
                ps.start("writer-%d" % w, "racer", writer=w, data=self.root, symbol=SYMBOL,
                         base=os.path.join(ctl, "base.npy"), seconds=args.seconds)
            ps.ready()
            ps.go("writers")
            ps.wait(list(ps.running), args.seconds + SLACK)
            results = {name: ps.result(name) for name in ps.running}
            self.check_processes(ps, results, no_lock)
        counts = [results["writer-%d" % w]["appends"] for w in range(n)]
        self.check_raced(target, original, counts)
        figures = {
            "appends_per_s": sum(counts) / max(r["elapsed"] for r in results.values()),
            "fewest_most": min(counts) / max(counts),
            "longest_append_ms": max(r["longest"] for r in results.values()) * 1e3,
        }
        return figures, False, None, "appends by writer %s" % counts

    def lock_alone(self, case, no_lock):
        args = self.args
        ctl = self.control(case)
        folder = os.path.join(self.scratch, "lock-alone")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        path = os.path.join(folder, "bench.lock")
        with Processes(ctl, no_lock) as ps:
            ps.start("writer", "lock-writer", path=path, seconds=args.lock_seconds)
            ps.start("sharer", "lock-sharer", path=path, seconds=args.lock_seconds)
            ps.ready()
            ps.go("lock")
            ps.wait(list(ps.running), args.lock_seconds + SLACK)
            writer, sharer = ps.result("writer"), ps.result("sharer")
            self.check_processes(ps, {"writer": writer, "sharer": sharer}, no_lock)
        expected = {"bench" + n[len("probe"):] for n in self.leaves[no_lock]["lock"]}
        extra = sorted(set(os.listdir(folder)) - expected)
        shutil.rmtree(folder)
        figures = {"writer_acquisitions": writer["acquisitions"],
                   "writer_longest_wait_ms": writer["longest"] * 1e3,
                   "shared_acquisitions": sharer["acquisitions"]}
        return figures, False, None, "", extra

    def threads(self, case, no_lock):
        args = self.args
        folder = os.path.dirname(self.source)
        others = sorted(n for n in os.listdir(folder)
                        if n != SYMBOL and os.path.isdir(os.path.join(folder, n)))
        symbols = [SYMBOL] + others[:THREAD_SYMBOLS - 1]
        self.copy(symbols)
        ctl = self.control(case)
        originals, expected = {}, {}
        for i, s in enumerate(symbols):
            original = self.read(os.path.join(self.daily, s))
            count = len(range(i, args.appends, len(symbols)))
            expected[s] = np.concatenate([original, appends_of(original[-1:], count)])
            originals[s] = len(original)
            np.save(os.path.join(ctl, "expected-%s.npy" % s), expected[s])
        with Processes(ctl, no_lock) as ps:
            ps.start("threads", "threads", data=self.root, symbols=symbols, originals=originals,
                     appends=args.appends, readers=THREAD_READERS, cap=args.cap)
            ps.ready()
            ps.go("threads")
            ps.wait(["threads"], READY_WITHIN + args.cap + 2 * SLACK)
            result = ps.result("threads")
            self.check_processes(ps, {"threads": result}, no_lock)
        answer = hashlib.sha256()
        for s in symbols:
            rows = self.final_rows(os.path.join(self.daily, s), expected[s])
            answer.update(append_bench.rows_hash(rows).encode())
        figures = {"appends_per_s": result["appends"] / result["elapsed"],
                   "longest_append_ms": result["longest"] * 1e3,
                   "reads_per_s": result["reads"] / result["read_for"]}
        note = "%d reads, longest %.1f ms%s" % (result["reads"], result["longest_read"] * 1e3,
                                               "; CAP HIT" if result["cap_hit"] else "")
        return (figures, result["cap_hit"], answer.hexdigest(), note,
                self.extra(no_lock, symbols))

    # -- answers --

    def final_rows(self, target, expected):
        rows = self.read(target)
        if rows.shape != expected.shape or rows.tobytes() != expected.tobytes():
            raise SystemExit("%s: %d rows left, not the original rows and every append in "
                             "order (%d)" % (target, len(rows), len(expected)))
        return rows

    def check_raced(self, target, original, counts):
        """Every append there once, whole, each writer's in its own order."""
        rows = self.read(target)
        base = original[-1:]
        if len(rows) != len(original) + sum(counts) or \
                rows[:len(original)].tobytes() != original.tobytes():
            raise SystemExit("%s: %d rows left, %d + %d expected"
                             % (target, len(rows), len(original), sum(counts)))
        following = [0] * len(counts)
        for i, row in enumerate(rows[len(original):]):
            w = int(row[TAG]) - 1
            if not 0 <= w < len(counts) or following[w] >= counts[w] or \
                    row.tobytes() != appended_row(base, following[w], w)[0].tobytes():
                raise SystemExit("%s: appended row %d is none of the appends expected there: %r"
                                 % (target, i, row))
            following[w] += 1

    def run(self, case):
        kind, n, no_lock = parse_case(case)
        if kind == "readers":
            outcome = self.readers(case, n, no_lock) + (self.extra(no_lock),)
        elif kind == "writers":
            outcome = self.writers(case, n, no_lock) + (self.extra(no_lock),)
        elif kind == "lock":
            outcome = self.lock_alone(case, no_lock)
        else:
            outcome = self.threads(case, no_lock)
        shutil.rmtree(os.path.join(self.scratch, "ctl-" + case.replace("/", "-")))
        return outcome


def inside(container):
    """A container's own names and its journal folder's."""
    names = set(os.listdir(container))
    journal = os.path.join(container, ".journal")
    if os.path.isdir(journal):
        names |= {os.path.join(".journal", n) for n in os.listdir(journal)}
    return names


def run_one(args):
    import corvane

    build = Build(args)
    print("corvane %s, files %s; %d cpus, not pinned" % (
        corvane.__file__, append_bench.fingerprint(), os.cpu_count()))
    print("flock on %s: %s; this build leaves beside a container %s, beside a lock file %s"
          % (args.data_path, "works" if append_bench.flock_works(args.data_path) else "fails",
             sorted(build.leaves[False]["beside"]), sorted(build.leaves[False]["lock"])))
    sys.stdout.flush()
    for case in args.cases:
        figures, cap_hit, answer, note, extra = build.run(case)
        kind = parse_case(case)[0]
        print("%s: %s%s%s; %s" % (
            case, ", ".join("%s %s" % (title, figure(figures[key]))
                            for key, title in FIGURES[kind]),
            "; " + note if note else "", "; rows sha256 %s" % answer[:16] if answer else "",
            "EXTRA NAMES LEFT: %s" % extra if extra else "nothing else left"))
        print(MARK + json.dumps({"case": case, "figures": figures, "cap_hit": cap_hit,
                                 "hash": answer, "extra": extra, "corvane": corvane.__file__,
                                 "files": append_bench.fingerprint()}))
        sys.stdout.flush()
    shutil.rmtree(build.scratch)


# ---- the driver ------------------------------------------------------------------------------

def case_budget(case, args):
    kind = parse_case(case)[0]
    own = {"readers": args.cap, "writers": args.seconds, "lock": args.lock_seconds,
           "threads": args.cap}[kind]
    return READY_WITHIN + own + 2 * SLACK


def worker(site, args, extra, cases):
    """One build's run in a process of its own (and its own process group, all killed once
    past the run's deadline)."""
    env = append_bench.env_for(site)
    command = [sys.executable, THIS, "--data-path", args.data_path, "--cases"] + list(cases) \
        + extra
    within = 120 + sum(case_budget(case, args) for case in cases)
    p = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, start_new_session=True)
    timer = threading.Timer(within, os.killpg, (p.pid, signal.SIGKILL))
    timer.start()
    results = {}
    try:
        for line in p.stdout:
            if line.startswith(MARK):
                result = json.loads(line[len(MARK):])
                results[result["case"]] = result
            else:
                print("    " + line.rstrip())
                sys.stdout.flush()
        p.wait()
    finally:
        timer.cancel()
        if p.poll() is None:  # the driver interrupted: its build's processes go too
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    if p.returncode:
        raise SystemExit("build %s failed%s" % (site or "installed",
                                                " (killed after %d s)" % within
                                                if p.returncode == -signal.SIGKILL else ""))
    for result in results.values():
        append_bench.check_loaded(result["corvane"], site, [s for _, s in args.build])
    return results


def same_answers(hashes, runs, label):
    """The rows left equal across builds and runs: every readers-N case (with flock or
    without) makes the same appends, and so does every threads case."""
    for case, result in sorted(runs.items()):
        if result["hash"] is None:
            continue
        first = hashes.setdefault(parse_case(case)[0], (result["hash"], label, case))
        if first[0] != result["hash"]:
            raise SystemExit("%s of %s left other rows than %s of %s"
                             % (case, label, first[2], first[1]))


def alternate(args):
    builds = args.build
    os.makedirs(args.data_path, exist_ok=True)
    df = append_bench.shell(["df", "-T", args.data_path])
    model = [line.split(":", 1)[1].strip() for line in append_bench.shell(["lscpu"]).splitlines()
             if line.startswith("Model name")]
    print(df)
    print("%s; %d cpus, not pinned" % (", ".join(model) or "?", os.cpu_count()))
    print(append_bench.shell(["uptime"]))
    # Answers first: each build once with few appends, the rows left compared.
    check = ["--appends", "20", "--cap", "15", "--seconds", "1"]
    hashes, checked = {}, [c for c in args.cases if c != "lock-alone"]
    for label, site in builds if checked else ():
        print("check %s (%s)" % (label, site or "installed"))
        same_answers(hashes, worker(site, args, check, checked), label)
    if hashes:
        print("rows left equal across builds: %s" % ", ".join(
            "%s cases, sha256 %s" % (kind, h[0][:16]) for kind, h in sorted(hashes.items())))

    timed = ["--appends", str(args.appends), "--cap", str(args.cap),
             "--seconds", str(args.seconds), "--lock-seconds", str(args.lock_seconds)]
    runs = {label: [] for label, _ in builds}
    hashes = {}
    loads = [os.getloadavg()[0]]
    started = time.time()
    for n in range(args.alternate):
        for label, site in builds:
            print("run %d/%d %s (%s)" % (n + 1, args.alternate, label, site or "installed"))
            results = worker(site, args, timed, args.cases)
            same_answers(hashes, results, label)
            runs[label].append(results)
            loads.append(os.getloadavg()[0])
        print(append_bench.shell(["uptime"]))
    print("%.0f s of timed runs, load average (1 min) %.1f to %.1f"
          % (time.time() - started, min(loads), max(loads)))

    print()
    device = df.splitlines()[-1].split()[:2] if df else ["?", "?"]
    print("Machine: %s, %d cpus (not pinned); data on %s (%s); load average (1 min) %.1f to %.1f "
          "during the timed runs." % (", ".join(model) or "?", os.cpu_count(), device[0],
                                      device[1], min(loads), max(loads)))
    for label, site in builds:
        seen = sorted({r["files"] for run in runs[label] for r in run.values()})
        print("%s = %s: files %s%s" % (label, site or "installed", ", ".join(seen),
                                      "  (CHANGED during the run)" if len(seen) > 1 else ""))
    print("%d runs a build, in turn; each cell the median over the runs (lowest-highest)."
          % args.alternate)
    for case in args.cases:
        kind = parse_case(case)[0]
        print()
        print("%s: %s" % (case, case_title(case, args)))
        print()
        print("| figure | " + " | ".join(label for label, _ in builds) + " |")
        print("|---" * (1 + len(builds)) + "|")
        for key, title in FIGURES[kind]:
            cells = []
            for label, _ in builds:
                values = [run[case]["figures"][key] for run in runs[label]]
                cells.append("%s (%s-%s)" % (figure(statistics.median(values)),
                                             figure(min(values)), figure(max(values))))
            print("| %s | %s |" % (title, " | ".join(cells)))
        if kind in ("readers", "threads"):
            print("| cap of %g s hit | %s |" % (args.cap, " | ".join(
                "%d of %d runs" % (sum(run[case]["cap_hit"] for run in runs[label]),
                                   len(runs[label])) for label, _ in builds)))
        for label, _ in builds:
            extra = sorted({n for run in runs[label] for n in run[case]["extra"]})
            if extra:
                print("%s left beside: %s" % (label, extra))


def figure(value):
    if isinstance(value, int) or value >= 100:
        return "%.0f" % value
    return "%.1f" % value if value >= 10 else "%.2f" % value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data-path", default=append_bench.DEFAULT_DATA,
                        help="sample data and scratch copies; on the disk under test")
    parser.add_argument("--cases", nargs="+", choices=CASES, default=list(CASES))
    parser.add_argument("--appends", type=int, default=150,
                        help="one-row appends of the readers-N and threads cases")
    parser.add_argument("--cap", type=float, default=60.0,
                        help="seconds after which readers stop though the writer is not done")
    parser.add_argument("--seconds", type=float, default=5.0,
                        help="how long the writers-N cases append")
    parser.add_argument("--lock-seconds", type=float, default=6.0)
    parser.add_argument("--alternate", type=int, metavar="N",
                        help="run the builds in turn N times and print a table per case")
    parser.add_argument("--build", type=append_bench.build_arg, action="append",
                        metavar="LABEL=SITE",
                        help="a build's site folder, first on PYTHONPATH; empty: the installed")
    parser.add_argument("--role", choices=sorted(ROLES), help=argparse.SUPPRESS)
    parser.add_argument("--spec", type=json.loads, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role:
        run_role(args.role, args.spec)
    elif args.alternate:
        if not args.build:
            args.build = [("before", "/work/builds/site-1040d62"),
                          ("today", "/work/builds/site-f88a240"), ("this", "")]
        alternate(args)
    else:
        run_one(args)


if __name__ == "__main__":
    main()
