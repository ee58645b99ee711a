"""How soon a waiting process holds the column store's lock once its holder lets go.

One build per process:
    PYTHONPATH=SITE .venv/bin/python bench/bench_filelock_handover.py --one
prints the median of 30 hand-overs between two processes, from the holder's last step before
`release` to the waiter's return from its acquire (main thread, exclusive, on a real disk): a
plain wait, and a wait that takes up one given up on 50 ms before (an alarm ended it). The
driver runs the builds in turn:
    .venv/bin/python bench/bench_filelock_handover.py --alternate 3 \\
        --build before=/work/builds/site-1040d62 --build this="""
import json
import multiprocessing
import os
import signal
import statistics
import tempfile
import time

from builds import MARK, arguments, run_once

HANDOVERS = 30
DEFAULT_DATA = "/work/bench-data/filelock-handover"


class Timeout(Exception):
    pass


def raise_timeout(*args):
    raise Timeout


def hold(lock, ready, go, out):
    from corvane.mod.zelmo.utils.filelock import FileLock

    held = FileLock(lock).acquire()
    ready.set()
    go.wait()
    time.sleep(0.2)  # the waiter is in its wait
    last = time.monotonic()
    held.release()
    out.put(last)


def handovers(lock, take_up):
    """Milliseconds from the holder's last step to the waiter holding, per hand-over."""
    from corvane.mod.zelmo.utils.filelock import FileLock

    ctx = multiprocessing.get_context("fork")
    signal.signal(signal.SIGALRM, raise_timeout)
    got = []
    for _ in range(HANDOVERS):
        ready, go, out = ctx.Event(), ctx.Event(), ctx.Queue()
        holder = ctx.Process(target=hold, args=(lock, ready, go, out))
        holder.start()
        ready.wait()
        if take_up:
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            try:
                FileLock(lock).acquire()
                raise SystemExit("acquired a lock that was held")
            except Timeout:
                pass
        go.set()
        waiter = FileLock(lock).acquire()
        held = time.monotonic()
        waiter.release()
        got.append((held - out.get()) * 1000)
        holder.join()
    return got


def run_one(args):
    import corvane

    os.makedirs(args.data_path, exist_ok=True)
    result = {"corvane": corvane.__file__}
    with tempfile.TemporaryDirectory(dir=args.data_path) as folder:
        lock = os.path.join(folder, "handover.lock")
        for case, take_up in (("plain", False), ("taken_up", True)):
            result[case] = statistics.median(handovers(lock, take_up))
    print(MARK + json.dumps(result), flush=True)


def alternate(args):
    medians = {label: {"plain": [], "taken_up": []} for label, _ in args.build}
    for n in range(args.alternate):
        for label, site in args.build:
            result = run_once(__file__, site, ["--one", "--data-path", args.data_path])[-1]
            print("run %d/%d %s: plain %.2f ms, taken up %.2f ms (%s)" % (
                n + 1, args.alternate, label, result["plain"], result["taken_up"],
                result["corvane"]), flush=True)
            for case in ("plain", "taken_up"):
                medians[label][case].append(result[case])
    print("\n| build | plain wait, ms | wait taking up one given up on, ms |\n|---|---|---|")
    for label, _ in args.build:
        cells = ["%.2f to %.2f" % (min(medians[label][c]), max(medians[label][c]))
                 for c in ("plain", "taken_up")]
        print("| %s | %s |" % (label, " | ".join(cells)))


def main():
    args = arguments(__doc__, DEFAULT_DATA).parse_args()
    if args.one or not args.build:
        run_one(args)
    else:
        alternate(args)


if __name__ == "__main__":
    main()
