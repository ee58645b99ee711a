"""The suite itself: it passes when started in the background (SIGINT ignored), and a test's
child processes end with the test."""
import json
import os
import re
import signal
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)

# Every test that sends SIGINT belongs here.
SIGINT_TESTS = [
    "tests/mod/stock/utils/test_zorvik.py"
    "::test_ctrl_c_leaves_a_slow_attempt_at_once_and_stops_its_timer",
] + [
    "tests/mod/tradeapi/sdk/test_session_threads.py"
    "::test_an_interrupted_wait_ends_at_once_and_leaves_nothing[%s-sigint]" % wait
    for wait in ("request", "next", "desktop queued")
] + [
    "tests/mod/zelmo/utils/test_filelock.py::test_ctrl_c_ends_a_wait_and_leaves_nothing_claimed"
    "[%s]" % flock for flock in ("flock", "no-lock-manager")
] + [
    "tests/mod/zelmo/utils/test_filelock.py"
    "::test_an_interrupted_wait_for_the_kernel_lock_lets_go_of_it_once_it_comes",
]

# As `nohup scripts/test &` or any script that backgrounds it starts pytest.
IGNORING_SIGINT = ("import signal, sys, pytest; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                   "sys.exit(pytest.main())")


def outcome(out):
    """{"passed": n, "failed": n, ...} from pytest's last line, warnings left out."""
    last = (out.strip().splitlines() or [""])[-1]
    return {word: int(n) for n, word in re.findall(r"(\d+) (\w+)", last)
            if not word.startswith("warning")}


def test_tests_sending_sigint_pass_where_sigint_is_ignored():
    proc = subprocess.run([sys.executable, "-c", IGNORING_SIGINT, "-q"]
                          + SIGINT_TESTS, cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-5000:] + proc.stderr[-3000:]
    assert outcome(proc.stdout) == {"passed": len(SIGINT_TESTS)}, proc.stdout[-3000:]


# A test that leaves a child and a grandchild running, both deaf to SIGTERM and SIGINT, then
# (after the net has done its work) a test that looks at what is left.
LEAVING = """\
import json, multiprocessing, os, signal, subprocess, sys, time

KIND, FAILS, PIDS = %(kind)r, %(fails)r, %(pids)r
DEAF = "import signal, time; [signal.signal(s, signal.SIG_IGN) for s in (2, 15)]\\n"
CHILD = DEAF + '''
import json, os, subprocess, sys, time
grandchild = subprocess.Popen([sys.executable, "-c", %%r])
with open(sys.argv[1] + ".tmp", "w") as f:
    json.dump({"child": os.getpid(), "grandchild": grandchild.pid}, f)
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    time.sleep(60)
''' %% (DEAF + "while True: time.sleep(60)")
ARGV = [sys.executable, "-c", CHILD, PIDS]
LEFT = []


def helpers():
    # multiprocessing's own processes, children of this one, still running
    got = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%%s/stat" %% name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%%s/cmdline" %% name) as f:
                cmdline = f.read()
        except (OSError, ValueError):
            continue
        if int(fields[1]) == os.getpid() and fields[0] != "Z":
            got += [m for m in ("resource_tracker", "forkserver")
                    if "multiprocessing." + m in cmdline]
    return sorted(got)


def test_leaves_processes():
    if KIND == "subprocess":
        LEFT.append(subprocess.Popen(ARGV))
    else:
        ctx = multiprocessing.get_context(KIND.split()[-1])
        LEFT.append(ctx.Process(target=os.execv, args=(sys.executable, ARGV)))
        LEFT[0].start()
    deadline = time.monotonic() + 30
    while not os.path.exists(PIDS):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert not FAILS


def test_after():
    with open(PIDS) as f:
        child = json.load(f)["child"]
    if "forkserver" in KIND:
        LEFT[0].join(10)  # the server, spared, reaps its child and tells its status
    else:
        assert not os.path.exists("/proc/%%d" %% child)  # reaped already
    # Killed, and its status kept for the object that started it.
    assert (LEFT[0].poll() if KIND == "subprocess" else LEFT[0].exitcode) == -signal.SIGKILL
    assert not os.path.exists("/proc/%%d" %% child)
    assert helpers() == (["forkserver", "resource_tracker"] if "forkserver" in KIND else [])
"""


def running(pid):
    """True while `pid` is a process of LEAVING that has not died (a zombie left for init to
    reap has; a pid reused since is another process)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            ours = b"for s in (2, 15)" in f.read()
    except OSError:
        return False
    return ours and state not in ("Z", "X")


@pytest.mark.parametrize("kind, fails", [
    ("subprocess", True),
    ("multiprocessing fork", False),
    ("multiprocessing forkserver", True),
])
def test_a_tests_processes_end_with_it(tmp_path, kind, fails):
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    pids = tmp_path / "pids.json"
    (tmp_path / "test_leaving.py").write_text(
        LEAVING % {"kind": kind, "fails": fails, "pids": str(pids)})
    left = {}
    try:
        # Into a file: processes left running would hold a pipe open, and the run with it.
        with open(tmp_path / "out", "w+") as out:
            try:
                subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "child_processes",
                                "-p", "no:cacheprovider", "test_leaving.py"], cwd=tmp_path,
                               env=dict(os.environ, PYTHONPATH=TESTS), stdout=out,
                               stderr=subprocess.STDOUT, timeout=60)
            except subprocess.TimeoutExpired:
                pass  # its exit waited for a process left running: told below
            out.seek(0)
            said = out.read()
        left = json.loads(pids.read_text())
        assert outcome(said) == ({"failed": 1, "passed": 1} if fails else {"passed": 2}), \
            said[-5000:]
        assert [pid for pid in left.values() if running(pid)] == []
    finally:
        for pid in left.values():  # whatever the child pytest left
            if running(pid):
                os.kill(pid, signal.SIGKILL)
    # Named, so that the leak is seen and fixed where it is made.
    warned = re.search(r"left running, killed: (.*)", said).group(1)
    assert sorted(int(p) for p in re.findall(r"(\d+) \S*python", warned)) == sorted(left.values())
