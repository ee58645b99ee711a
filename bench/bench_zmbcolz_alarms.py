"""What alarms at random moments leave behind in the column store and its lock.

One build and case per process:
    PYTHONPATH=SITE .venv/bin/python bench/bench_zmbcolz_alarms.py --one --case CASE
runs, on a real disk, with SIGALRM raising an exception:
- appends: one-row appends to a container alone for 8 s, each under an alarm at a random
  moment (20 us to 5 ms): how many raised, how many of those had appended (their rows are
  there), how many of those raised from Python run inside the call, descriptors the process
  kept, errors other than the alarm's;
- exclusive, shared: a bare acquire, `l = FileLock(p).acquire()` then `try: ... finally:
  l.release()` for 3 s, alarms at random (20-400 us exclusive, 2-40 us shared, the shared
  acquire being ten times quicker): how many raised, and after how many the lock was first
  left held, and how often (let go of by hand each time to count on).
The driver runs the builds in turn, each case in a process of its own, stopped after a
minute (a lock an alarm left held can block a process for good):
    .venv/bin/python bench/bench_zmbcolz_alarms.py --alternate 3 \\
        --build before=/work/builds/site-5992565 --build this="""
import json
import os
import random
import signal
import subprocess
import tempfile
import time
import traceback

from builds import MARK, arguments, run_once

DEFAULT_DATA = "/work/bench-data/zmbcolz-alarms"


class Timeout(BaseException):
    pass


def raise_timeout(*args):
    raise Timeout


def alarmed(error):
    # bcolz reads its attributes under a bare `except:` that raises OSError instead
    return isinstance(error, Timeout) or (str(error) == "Attribute file is not readable"
                                          and isinstance(error.__context__, Timeout))


def appends(folder, seconds=8):
    import numpy as np
    from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

    os.makedirs(os.path.join(folder, "minute_forex"))
    ZmBcolz.CACHE_PATH = folder
    ZmBcolz._instance.clear()
    ds = ZmBcolz("minute_forex")
    ds.create("EURUSD", np.zeros((1, 5)))
    ds.append("EURUSD", np.zeros((1, 5)))  # bcolz's own threads, once
    rng = random.Random(1)
    before = len(os.listdir("/proc/self/fd"))
    raised, inside, others = [], set(), []
    number = 1
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            try:
                signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.00002, 0.005))
                ds.append("EURUSD", np.full((1, 5), float(number)))
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except BaseException as e:
            if not alarmed(e):
                others.append(repr(e))
            raised.append(number)
            if len(list(traceback.walk_tb(e.__traceback__))) > 2:  # more than ours and the handler
                inside.add(number)
        number += 1
    kept_fds = len(os.listdir("/proc/self/fd")) - before
    there = set(ds.attach("EURUSD")[:][:, 0].astype(int).tolist())
    kept = [n for n in raised if n in there]
    return {"appends": number - 1, "raised": len(raised), "raised_kept": len(kept),
            "kept_raised_inside": len([n for n in kept if n in inside]),
            "descriptors_kept": kept_fds, "other_errors": len(others)}


def bare_acquires(lock, share, longest, seconds=3):
    from corvane.mod.zelmo.utils.filelock import FileLock

    open(lock, "a").close()
    st = os.stat(lock)
    rng = random.Random(7)
    raised = leaks = 0
    first = None
    end = time.monotonic() + seconds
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
            left = []
            for name in os.listdir("/proc/self/fd"):
                try:
                    at = os.stat("/proc/self/fd/" + name)
                except OSError:
                    continue
                if (at.st_dev, at.st_ino) == (st.st_dev, st.st_ino):
                    left.append(int(name))
            if left:
                leaks += 1
                first = raised if first is None else first
                for fd in left:
                    os.close(fd)
                if os.path.lexists(lock + ".owner"):
                    os.unlink(lock + ".owner")
    return {"raised": raised, "leaks": leaks, "first_leak": first}


CASES = {"appends": None, "exclusive": (False, 0.0004), "shared": (True, 0.00004)}


def run_one(args):
    import corvane

    os.makedirs(args.data_path, exist_ok=True)
    signal.signal(signal.SIGALRM, raise_timeout)
    result = {"corvane": corvane.__file__}
    with tempfile.TemporaryDirectory(dir=args.data_path) as folder:
        if args.case == "appends":
            result["got"] = appends(folder)
        else:
            share, longest = CASES[args.case]
            result["got"] = bare_acquires(os.path.join(folder, "bare.lock"), share, longest)
    print(MARK + json.dumps(result), flush=True)


def alternate(args):
    for n in range(args.alternate):
        for label, site in args.build:
            said = []
            for case in CASES:
                try:
                    result = run_once(__file__, site, ["--one", "--case", case, "--data-path",
                                                       args.data_path], timeout=args.limit)[-1]
                except subprocess.TimeoutExpired:
                    # A lock left held by an alarm can block every later acquire of a process.
                    said.append("%s: still running after %d s, stopped" % (case, args.limit))
                    continue
                got = result["got"]
                if case == "appends":
                    said.append("appends %d, raised %d, of those kept %d (%.1f%%, %d raised "
                                "inside the call), descriptors kept %d, other errors %d" % (
                                    got["appends"], got["raised"], got["raised_kept"],
                                    100.0 * got["raised_kept"] / max(got["raised"], 1),
                                    got["kept_raised_inside"], got["descriptors_kept"],
                                    got["other_errors"]))
                else:
                    said.append("bare acquire, %s: raised %d, left held %d times, first after "
                                "%s" % (case, got["raised"], got["leaks"], got["first_leak"]))
            print("run %d/%d %s: %s" % (n + 1, args.alternate, label, "; ".join(said)),
                  flush=True)


def main():
    parser = arguments(__doc__, DEFAULT_DATA)
    parser.add_argument("--case", choices=sorted(CASES), default="appends")
    parser.add_argument("--limit", type=int, default=60, metavar="SECONDS",
                        help="a case still going after this long is stopped")
    args = parser.parse_args()
    if args.one or not args.build:
        run_one(args)
    else:
        alternate(args)


if __name__ == "__main__":
    main()
