"""Appends through the column store and its lock, on a copy of the sample data set's daily bars.

One build per process (builds cannot share one):
    PYTHONPATH=SITE .venv/bin/python bench/bench_zmbcolz_append.py [--data-path DIR]
prints one line per case. The driver runs several builds in turn, N times, and prints a table:
    .venv/bin/python bench/bench_zmbcolz_append.py --alternate 12 \\
        --build before=/work/builds/site-253a0c0 --build today=/work/builds/site-1040d62 \\
        --build this=
(`this=` is the package installed in the running interpreter). The data must be on a real disk:
the append writes and the lock's marker are what is timed."""
import argparse
import fcntl
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

from builds import MARK, check_loaded, env_for

DEFAULT_DATA = "/work/bench-data/zmbcolz-append"
SYMBOL = "000001.SZ"
CASES = ("one-row", "hundred-rows", "lock-exclusive", "lock-shared")
CASE_TITLES = {
    "one-row": "one-row appends to daily bars, us per append",
    "hundred-rows": "100-row appends to daily bars, us per append",
    "lock-exclusive": "exclusive lock, acquire and release, us",
    "lock-shared": "shared lock, acquire and release, us",
}


# ---- one build -------------------------------------------------------------------------------

def sample_container(data_path):
    if not os.path.isdir(os.path.join(data_path, "zmdata")):
        from corvane.mod.zelmo.data.sample_data import build_sample_data

        build_sample_data(data_path=data_path)
    return os.path.join(data_path, "zmdata", "daily", SYMBOL)


def fresh_copy(source, copy_root):
    """A dataset folder holding only a copy of the container; the store's cached datasets
    dropped so the next ZmBcolz("daily") is made for it."""
    from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

    shutil.rmtree(copy_root, ignore_errors=True)
    os.makedirs(os.path.join(copy_root, "daily"))
    target = os.path.join(copy_root, "daily", SYMBOL)
    shutil.copytree(source, target)
    ZmBcolz.CACHE_PATH = copy_root
    ZmBcolz._instance.clear()
    return target


def rows_hash(rows):
    h = hashlib.sha256()
    h.update(str(rows.dtype).encode())
    h.update(str(rows.shape).encode())
    h.update(rows.tobytes())
    return h.hexdigest()


def time_appends(source, scratch, batch, appends, rounds):
    """Per-append seconds of each round, and the hash of the rows the last round left."""
    from corvane.mod.zelmo.data._store_files import read_container
    from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

    last = read_container(source)[-1:]
    data = last.repeat(batch, axis=0)
    times = []
    for _ in range(rounds):
        target = fresh_copy(source, scratch)
        store = ZmBcolz("daily")
        start = time.perf_counter()
        for _ in range(appends):
            store.append(SYMBOL, data)
        times.append((time.perf_counter() - start) / appends)
    rows = read_container(target)
    expected = len(read_container(source)) + batch * appends
    if len(rows) != expected:
        raise SystemExit("%d rows after the appends, %d expected" % (len(rows), expected))
    shutil.rmtree(scratch)
    return times, rows_hash(rows)


def time_lock(source, scratch, share, number, rounds):
    from corvane.mod.zelmo.utils import zmbcolz

    path = fresh_copy(source, scratch)
    with zmbcolz.lock(path, share=share) as held:  # the lock file made outside the timing
        if not held.is_locked:
            raise SystemExit("lock not held inside its block")
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(number):
            with zmbcolz.lock(path, share=share):
                pass
        times.append((time.perf_counter() - start) / number)
    shutil.rmtree(scratch)
    return times


def flock_works(folder):
    probe = os.path.join(folder, "flock-probe")
    fd = os.open(probe, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
        os.unlink(probe)


def fingerprint():
    """Of the files timed here: the installed build may be replaced while the bench runs."""
    from corvane.mod.zelmo.data import _store_files
    from corvane.mod.zelmo.utils import filelock, zmbcolz

    # The lock's native part, where the build has one.
    native = [sys.modules[m] for m in ("corvane.mod.zelmo.utils._filelock",) if m in sys.modules]
    h = hashlib.sha256()
    for module in [zmbcolz, filelock, _store_files] + native:
        with open(module.__file__, "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:12]


def run_one(args):
    import corvane

    source = sample_container(args.data_path)
    scratch = os.path.join(args.data_path, "scratch-%d" % os.getpid())
    print("corvane %s, files %s" % (corvane.__file__, fingerprint()))
    print("flock on %s: %s" % (args.data_path, "works" if flock_works(args.data_path) else "fails"))
    counts = {
        "one-row": (1, args.appends, args.rounds),
        "hundred-rows": (100, args.appends // 10, args.rounds),
    }
    for case in args.cases:
        answer = None
        if case in counts:
            batch, appends, rounds = counts[case]
            times, answer = time_appends(source, scratch, batch, appends, rounds)
        else:
            times = time_lock(source, scratch, case == "lock-shared", args.locks, args.lock_rounds)
        us = [t * 1e6 for t in times]
        print("%s: best %.1f us, median %.1f us (%d rounds)%s"
              % (CASE_TITLES[case], min(us), statistics.median(us), len(us),
                 "; rows sha256 %s" % answer if answer else ""))
        print(MARK + json.dumps({"case": case, "best": min(us), "median": statistics.median(us),
                                 "hash": answer, "corvane": corvane.__file__,
                                 "files": fingerprint()}))
        sys.stdout.flush()


# ---- the driver ------------------------------------------------------------------------------

def worker(site, args, extra):
    env = env_for(site)
    command = [sys.executable, os.path.abspath(__file__), "--data-path", args.data_path] + extra
    if args.cpu is not None and shutil.which("taskset"):
        command = ["taskset", "-c", str(args.cpu)] + command
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit("build %s failed" % (site or "installed"))
    results = {}
    for line in done.stdout.splitlines():
        if line.startswith(MARK):
            result = json.loads(line[len(MARK):])
            results[result["case"]] = result
        else:
            print("    " + line)
    for result in results.values():
        check_loaded(result["corvane"], site, [s for _, s in args.build])
    return results


def shell(command):
    try:
        return subprocess.run(command, capture_output=True, text=True).stdout.strip()
    except OSError:
        return "(%s: not available)" % command[0]


def alternate(args):
    builds = args.build
    os.makedirs(args.data_path, exist_ok=True)
    print(shell(["df", "-T", args.data_path]))
    print([line for line in shell(["lscpu"]).splitlines() if line.startswith("Model name")])
    print("cpus %d, pinned to %s" % (os.cpu_count(),
                                     args.cpu if shutil.which("taskset") else "none"))
    print(shell(["uptime"]))
    # Answers first: each build's appends once, the rows they leave compared.
    check = ["--cases", "one-row", "hundred-rows", "--rounds", "1", "--appends", str(args.appends)]
    hashes = {}
    for label, site in builds:
        print("check %s (%s)" % (label, site or "installed"))
        for case, result in worker(site, args, check).items():
            hashes.setdefault(case, set()).add(result["hash"])
    expected = {}
    for case, found in hashes.items():
        if len(found) != 1:
            raise SystemExit("%s: the builds leave different rows: %s" % (case, sorted(found)))
        expected[case] = found.pop()
        print("%s: rows equal across builds, sha256 %s" % (case, expected[case]))

    timed = ["--rounds", str(args.rounds), "--appends", str(args.appends),
             "--locks", str(args.locks), "--lock-rounds", str(args.lock_rounds)]
    runs = {label: [] for label, _ in builds}
    loads = [os.getloadavg()[0]]
    started = time.time()
    for n in range(args.alternate):
        for label, site in builds:
            print("run %d/%d %s (%s)" % (n + 1, args.alternate, label, site or "installed"))
            results = worker(site, args, timed)
            for case, answer in expected.items():
                if results[case]["hash"] != answer:
                    raise SystemExit("%s: %s left other rows" % (case, label))
            runs[label].append(results)
        print(shell(["uptime"]))
        loads.append(os.getloadavg()[0])
    print("%.0f s of timed runs, load average (1 min) %.1f to %.1f"
          % (time.time() - started, min(loads), max(loads)))
    for label, _ in builds:
        seen = sorted({result["files"] for run in runs[label] for result in run.values()})
        print("%s: files %s%s" % (label, ", ".join(seen),
                                  "  (CHANGED during the run)" if len(seen) > 1 else ""))

    # Each run's figure is its best round; over the runs, best and median.
    print()
    print("%d runs a build; a run's figure is its best of %d rounds (%d one-row appends, "
          "%d 100-row appends, %d lock cycles a round)"
          % (args.alternate, args.rounds, args.appends, args.appends // 10, args.locks))
    first = builds[0][0]
    header = "| case | " + " | ".join("%s best/median" % label for label, _ in builds)
    header += " | " + " | ".join("%s / %s (medians)" % (label, first)
                                 for label, _ in builds[1:]) + " |"
    print(header)
    print("|---" * (1 + 2 * len(builds) - 1) + "|")
    for case in CASES:
        cells, medians = [], []
        for label, _ in builds:
            bests = [run[case]["best"] for run in runs[label]]
            medians.append(statistics.median(bests))
            cells.append("%s/%s" % (figure(min(bests)), figure(medians[-1])))
        ratios = ["%.2fx" % (m / medians[0]) for m in medians[1:]]
        print("| %s | %s | %s |" % (CASE_TITLES[case], " | ".join(cells), " | ".join(ratios)))


def figure(us):
    return "%.0f" % us if us >= 100 else "%.1f" % us


def build_arg(text):
    label, _, site = text.partition("=")
    return label, site


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data-path", default=DEFAULT_DATA,
                        help="sample data and scratch copies; on the disk under test")
    parser.add_argument("--cases", nargs="+", choices=CASES, default=list(CASES))
    parser.add_argument("--appends", type=int, default=1000,
                        help="one-row appends per round (the 100-row case makes a tenth)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--locks", type=int, default=500, help="lock cycles per round")
    parser.add_argument("--lock-rounds", type=int, default=5)
    parser.add_argument("--alternate", type=int, metavar="N",
                        help="run the builds in turn N times and print a table")
    parser.add_argument("--build", type=build_arg, action="append", metavar="LABEL=SITE",
                        help="a build's site folder, first on PYTHONPATH; empty: the installed")
    parser.add_argument("--cpu", type=int, default=5, help="pin each run here with taskset")
    args = parser.parse_args()
    if args.cpu is not None and args.cpu >= (os.cpu_count() or 1):
        args.cpu = None
    if args.alternate:
        if not args.build:
            args.build = [("before", "/work/builds/site-253a0c0"),
                          ("today", "/work/builds/site-1040d62"), ("this", "")]
        alternate(args)
    else:
        run_one(args)


if __name__ == "__main__":
    main()
