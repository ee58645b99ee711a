"""A disk that fills during a container's first append, at every page of it: the append
raises ENOSPC naming a file, every reader still reads the rows of the last whole append while
the disk stays full, and once room is made the next append and every reader go on. Runs on a
small tmpfs mounted in a mount namespace of its own (root only)."""
import errno
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

LIMIT = 300  # seconds for the child's whole run
TOP = 90  # most free pages tried; the first append needs fewer, so the last k succeeds
DISK = "8m"

# What the readers read while the disk is full: the state the failed append left, with the
# pages it left free or none; or its generation file cut to a few of its digits, as a disk
# that filled during that write could leave it.
CONDITIONS = {
    "as the append left it": (False, None),
    "as the append left it, no page free": (True, None),
    "generation cut to 1 digit": (False, 1),
    "generation cut to 1 digit, no page free": (True, 1),
    "generation cut to 10 digits": (False, 10),
    "generation cut to 10 digits, no page free": (True, 10),
    "generation cut to 19 digits": (False, 19),
    "generation cut to 19 digits, no page free": (True, 19),
}

CHILD = r"""
import json, os, shutil, subprocess, sys
import numpy as np

args = json.loads(sys.argv[1])
disk = args["disk"]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + args["size"], "tmpfs", disk],
               check=True)
from corvane.mod.zelmo.data._store_files import read_container
from corvane.mod.zelmo.utils import zmbcolz
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

rows = np.load(args["rows"])
base, first, second = rows["base"], rows["first"], rows["second"]
KNOWN = {"base": base, "base+first": np.concatenate([base, first]),
         "base+second": np.concatenate([base, second]),
         "base+first+second": np.concatenate([base, first, second])}
PAGE = os.statvfs(disk).f_frsize
FILLER = os.path.join(disk, "filler")
SYMBOL = "EURUSD"


def free():
    return os.statvfs(disk).f_bavail


def fill(leave):
    # The filler grows until only `leave` pages are free.
    with open(FILLER, "ab") as f:
        if free() > leave:
            os.posix_fallocate(f.fileno(), os.fstat(f.fileno()).st_size,
                               (free() - leave) * PAGE)


def seen(got):
    for name, known in KNOWN.items():
        if got.dtype == known.dtype and got.shape == known.shape and (got == known).all():
            return name
    return "%s rows of %s, none of the known" % (got.shape, got.dtype)


def outcome(call, read=True):
    try:
        got = call()
    except Exception as e:
        return {"error": [type(e).__name__, getattr(e, "errno", None),
                          getattr(e, "filename", None), str(e)]}
    return {"read": seen(got)} if read else {"done": True}


def left(path):
    # For the failure message only.
    journal = os.path.join(path, ".journal")
    if not os.path.isdir(journal):
        return "no journal folder"
    names = sorted(os.listdir(journal))
    gen = os.path.join(journal, "gen")
    if os.path.isfile(gen):
        with open(gen, "rb") as f:
            names[names.index("gen")] = "gen=%r" % f.read()
    return "journal folder holds %s" % names


def run(k, no_page, digits):
    root = os.path.join(disk, "zmdata")
    os.makedirs(os.path.join(root, "minute_forex"))
    ZmBcolz.CACHE_PATH = root
    ZmBcolz._instance.clear()
    ds = ZmBcolz("minute_forex")
    ds.create(SYMBOL, base)
    path = ds.shm_path(SYMBOL)
    readers = {"ZmBcolz.attach": lambda: ds.attach(SYMBOL)[:],
               "zmbcolz.attach": lambda: zmbcolz.attach(path)[:],
               "read_container": lambda: read_container(path)}
    fill(k)
    r = {"k": k, "free": free(), "fresh": not os.path.exists(os.path.join(path, ".journal"))}
    r["append"] = outcome(lambda: ds.append(SYMBOL, first), read=False)
    if digits is not None:
        # The page the generation takes comes off the filler: as many stay free.
        os.truncate(FILLER, os.path.getsize(FILLER) - PAGE)
        with open(os.path.join(path, ".journal", "gen"), "wb") as f:
            f.write(b"0" * digits)
    if no_page:
        fill(0)
    r["left"], r["free while read"] = left(path), free()
    r["while full"] = {name: outcome(read) for name, read in readers.items()}
    os.remove(FILLER)
    r["again"] = outcome(lambda: ds.append(SYMBOL, second), read=False)
    r["after room"] = {name: outcome(read) for name, read in readers.items()}
    shutil.rmtree(root)
    return r


def empty_generation(r):
    return "gen=b''" in r["left"]


out = {}
for name, (no_page, digits) in args["conditions"].items():
    if digits is None:
        out[name] = [run(k, no_page, None) for k in range(args["top"] + 1)]
# Cut where the disk filled at the generation's write and left it empty.
cut = [r["k"] for r in out[args["plain"]] if empty_generation(r)]
for name, (no_page, digits) in args["conditions"].items():
    if digits is not None:
        out[name] = [run(k, no_page, digits) for k in cut]
print(json.dumps(out))
"""


def mount_refused(disk):
    """Why a tmpfs cannot be mounted in a mount namespace of its own here, or None."""
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "no unshare or mount command"
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private",
                            "mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(disk)],
                           capture_output=True, text=True, timeout=60)
    return (probe.stderr.strip() or "refused") if probe.returncode else None


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    top = tmp_path_factory.mktemp("full_disk")
    disk = top / "disk"
    disk.mkdir()
    why = mount_refused(disk)
    if why:
        pytest.skip("cannot mount a tmpfs in a mount namespace of its own: " + why)
    rng = np.random.default_rng(7)
    # Several chunks and a partial last one; the first append fills that chunk and starts
    # another. Random numbers, so that bcolz's chunks take many pages.
    np.savez(top / "rows.npz", base=rng.random((20000, 5)), first=rng.random((8000, 5)),
             second=rng.random((3000, 5)))
    args = json.dumps({"disk": str(disk), "rows": str(top / "rows.npz"), "top": TOP,
                       "size": DISK, "conditions": CONDITIONS,
                       "plain": "as the append left it"})
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                           "-c", CHILD, args], capture_output=True, text=True, timeout=LIMIT,
                          cwd=str(top))
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def committed(run):
    return "base+first" if "done" in run["append"] else "base"


def test_the_disk_fills_at_every_page_of_a_first_append(runs):
    plain = runs["as the append left it"]
    assert [r["free"] for r in plain] == list(range(TOP + 1))
    assert all(r["fresh"] for r in plain)
    assert "error" in plain[0]["append"] and plain[-1]["append"] == {"done": True}
    for name, (_, digits) in CONDITIONS.items():
        if digits is not None:  # the disk filled at the generation's write somewhere
            assert runs[name], name


def test_a_failed_append_raises_enospc_naming_a_file(runs):
    wrong = {}
    for r in runs["as the append left it"]:
        error = r["append"].get("error")
        # bcolz's own error, raised in its chunk writes once the append had begun (its
        # generation made odd, then put back even), names no file: it is raised as it was.
        bcolz_own = "gen=b'00000000000000000002'" in r["left"]
        if error and not (error[:2] == ["OSError", errno.ENOSPC] and (error[2] or bcolz_own)):
            wrong[r["k"]] = (r["left"], error)
    assert wrong == {}


@pytest.mark.parametrize("condition", list(CONDITIONS))
def test_every_reader_reads_the_committed_rows_while_the_disk_is_full(runs, condition):
    wrong = {}
    for r in runs[condition]:
        want = {"read": committed(r)}
        if any(got != want for got in r["while full"].values()):
            wrong[r["k"]] = (r["left"], "%d pages free" % r["free while read"], r["while full"])
    assert wrong == {}


@pytest.mark.parametrize("condition", list(CONDITIONS))
def test_once_room_is_made_the_next_append_and_every_reader_go_on(runs, condition):
    wrong = {}
    for r in runs[condition]:
        want = {"read": committed(r) + "+second"}
        if r["again"] != {"done": True} or any(got != want for got in r["after room"].values()):
            wrong[r["k"]] = (r["left"], r["again"], r["after room"])
    assert wrong == {}
