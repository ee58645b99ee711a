"""A test's child processes end with the test, whether it passes or fails.

An autouse fixture notes the descendants of this process before each test; after it, every
descendant that was not there is killed, the whole tree being gathered before the first kill
(a grandchild is found through its parent only while the parent lives). multiprocessing's
resource tracker and forkserver, started lazily by a test and meant to last the session, are
spared. Each process killed is named in a warning, so that an accidental leak is seen and
fixed where it is made. With CORVANE_CHILD_PROCESSES=report, they are only named, not killed.

Load it with `-p child_processes` where this directory is on sys.path.
"""
import gc
import os
import select
import signal
import subprocess
import time
import warnings

import pytest

# Direct children of this process with these command lines outlive the test on purpose.
_SPARED = (
    b"from multiprocessing.resource_tracker import main",
    b"from multiprocessing.forkserver import main",
)
_REPORT_ONLY = os.environ.get("CORVANE_CHILD_PROCESSES") == "report"
_DEATH_WAIT = 10.0


class LeftProcessesWarning(UserWarning):
    """A test left processes of its own running."""


def _stat(pid):
    """(ppid, start time, state) of `pid`, or None once it is gone."""
    # Unbuffered: it runs for every process of the machine twice a test.
    try:
        fd = os.open("/proc/%d/stat" % pid, os.O_RDONLY)
    except OSError:
        return None
    try:
        data = os.read(fd, 4096)
    except OSError:
        return None
    finally:
        os.close(fd)
    # The command name in parentheses may hold spaces or parentheses itself.
    fields = data[data.rindex(b")") + 2:].split(None, 20)
    return int(fields[1]), int(fields[19]), fields[0].decode()


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b" ".join(f.read().replace(b"\0", b" ").split())
    except OSError:
        return b""


def _descendants():
    """{pid: (ppid, start time, state)} of every descendant of this process, now."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            got = _stat(int(name))
            if got is not None:
                table[int(name)] = got
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = {}, [os.getpid()]
    while todo:
        for child in children.get(todo.pop(), ()):
            found[child] = table[child]
            todo.append(child)
    return found


def _spared(pid, ppid):
    return ppid == os.getpid() and any(s in _cmdline(pid) for s in _SPARED)


def _kill(pid, started):
    """SIGKILLs `pid` if it is still the process that started at `started`; answers a pidfd
    that turns readable when it has died, or None when it was gone already."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:  # gone already
        return None
    # Checked through the pidfd, so a pid reused since the scan is never signalled.
    got = _stat(pid)
    if got is None or got[1] != started:
        os.close(fd)
        return None
    try:
        signal.pidfd_send_signal(fd, signal.SIGKILL)
    except OSError:  # gone meanwhile, or not ours to signal
        os.close(fd)
        return None
    return fd


def _reap(pids):
    """Reaps the killed direct children `pids`: through the subprocess.Popen or
    multiprocessing object that started each (its own poll keeps the exit status for it);
    a pid no such object holds is waited for here, nothing else could."""
    from multiprocessing import popen_fork

    owners = [o for o in gc.get_objects()
              if isinstance(o, (subprocess.Popen, popen_fork.Popen))
              and getattr(o, "pid", None) in pids]
    for owner in owners:
        owner.poll()
    for pid in pids - {o.pid for o in owners}:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


def end_new_processes(before):
    """Kills the descendants of this process not in `before` (a set of (pid, start time));
    answers [(pid, command line)] of those that were running."""
    now = _descendants()
    left = [(pid, started) for pid, (ppid, started, state) in now.items()
            if (pid, started) not in before and state not in ("Z", "X")
            and not _spared(pid, ppid)]
    named = [(pid, _cmdline(pid).decode(errors="replace")) for pid, _ in left]
    if _REPORT_ONLY or not left:
        return named
    fds = [fd for fd in (_kill(pid, started) for pid, started in left) if fd is not None]
    deadline = time.monotonic() + _DEATH_WAIT
    try:
        while fds and time.monotonic() < deadline:
            ready, _, _ = select.select(fds, [], [], deadline - time.monotonic())
            for fd in ready:
                fds.remove(fd)
                os.close(fd)
    finally:
        for fd in fds:
            os.close(fd)
    me = os.getpid()
    _reap({pid for pid, _ in left if now[pid][0] == me})
    return named


@pytest.fixture(autouse=True)
def _child_processes_end_with_the_test():
    before = {(pid, started) for pid, (_, started, _) in _descendants().items()}
    yield
    named = end_new_processes(before)
    if named:
        what = "left running" if _REPORT_ONLY else "left running, killed"
        warnings.warn(LeftProcessesWarning(
            "%s: %s" % (what, "; ".join("%d %s" % (pid, cmd[:200]) for pid, cmd in named))))
