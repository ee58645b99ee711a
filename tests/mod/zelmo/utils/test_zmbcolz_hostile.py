"""Containers whose own files were planted or altered: every reader refuses them with a
ValueError naming the file, before bcolz can hang, crash or exhaust memory on them, and
changes nothing on disk. Each case runs in a child under time and memory limits."""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from corvane.mod.zelmo.data._store_files import read_container
from corvane.mod.zelmo.utils import zmbcolz
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

LIMIT = 60  # seconds for one child; a hang of the old code never ends
MEMORY = 2 << 30  # the child's address space

CHILD = r"""
import json, resource, sys
import numpy as np

args = json.loads(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (args["memory"], args["memory"]))
from corvane.mod.zelmo.data._store_files import read_container
from corvane.mod.zelmo.utils import zmbcolz
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

ZmBcolz.CACHE_PATH = args["root"]
ds = ZmBcolz(args["dataset"])
path = ds.shm_path(args["symbol"])
reader = args["reader"]
try:
    if reader == "data store":
        read_container(path)
    elif reader == "zmbcolz.attach":
        zmbcolz.attach(path)[:]
    elif reader == "ZmBcolz.attach":
        ds.attach(args["symbol"])[:]
    else:
        ds.append(args["symbol"], np.zeros(1, dtype=ds.dtype) if not ds.single
                  else np.zeros((1, 5)))
    print(json.dumps(["no error", ""]))
except BaseException as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""

READERS = ["data store", "zmbcolz.attach", "ZmBcolz.attach", "ZmBcolz.append"]


def listing(top):
    """Every entry under `top` (links not followed) with its kind, size and mtime."""
    out = {}
    for folder, dirs, files in os.walk(str(top)):
        for name in dirs + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            out[os.path.relpath(p, str(top))] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


def run_reader(root, dataset, symbol, reader):
    args = json.dumps({"root": str(root), "dataset": dataset, "symbol": symbol,
                       "reader": reader, "memory": MEMORY})
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, args], capture_output=True,
                              text=True, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail("%s still running after %d s" % (reader, LIMIT))
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture
def root(tmp_path, monkeypatch):
    monkeypatch.setattr(ZmBcolz, "CACHE_PATH", str(tmp_path / "zmdata"))
    monkeypatch.setattr(ZmBcolz, "_instance", {})
    for name in ("minute_forex", "industry_stocks"):
        os.makedirs(str(tmp_path / "zmdata" / name))
    # More rows than one chunk holds, so the last chunk is partial and read when opening.
    ZmBcolz("minute_forex").create("A", np.arange(40000.0).reshape(8000, 5))
    table = np.zeros(3, dtype=ZmBcolz("industry_stocks").dtype)
    table["date"], table["stock_symbols"] = [1.0, 2.0, 3.0], ["a", "b,c", "d"]
    ZmBcolz("industry_stocks").create("T", table)
    return tmp_path / "zmdata"


def fifo(path):
    os.mkfifo(path)


def link_to(target):
    return lambda path: os.symlink(target, path)


def edit_json(key, value):
    def edit(path):
        with open(path) as f:
            doc = json.load(f)
        doc[key] = value(doc[key]) if callable(value) else value
        with open(path, "w") as f:
            json.dump(doc, f)
    return edit


def link_out(path):
    """The folder at `path` replaced by a link to the same folder of another container."""
    other = os.path.join(os.path.dirname(os.path.dirname(path)), "B")
    ZmBcolz("minute_forex").create("B", np.ones((2, 5)))
    shutil.rmtree(path)
    os.symlink(os.path.join(other, os.path.basename(path)), path)


PLANTS = {
    "a FIFO": fifo,
    "a link to /dev/zero": link_to("/dev/zero"),
    "a link to /dev/urandom": link_to("/dev/urandom"),
}
CARRAY = ("minute_forex", "A")
CTABLE = ("industry_stocks", "T")
PLACES = [(CARRAY, "data/__0.blp"), (CARRAY, "data/__1.blp"), (CARRAY, "meta/sizes"),
          (CARRAY, "meta/storage"), (CARRAY, "__attrs__"), (CTABLE, "__rootdirs__"),
          (CTABLE, "__attrs__"), (CTABLE, "stock_symbols/meta/storage"),
          (CTABLE, "date/data/__0.blp")]
VALUES = [
    ("chunklen 0", CARRAY, "meta/storage", edit_json("chunklen", 0)),
    ("dtype object over numbers", CARRAY, "meta/storage", edit_json("dtype", "object")),
    ("a dimension of 0", CARRAY, "meta/sizes", edit_json("shape", lambda s: [s[0], 0])),
    ("a column dtype object", CTABLE, "date/meta/storage", edit_json("dtype", "object")),
    ("chunks of 5 GiB", CARRAY, "meta/storage", edit_json("chunklen", 1 << 27)),
    ("more rows than chunks", CARRAY, "meta/sizes",
     edit_json("shape", lambda s: [10 ** 12, s[1]])),
    ("a folder linked out of the container", CARRAY, "data", link_out),
]
CASES = [pytest.param(container, place, plant, reader, id="%s at %s/%s, %s" % (
             name, container[1], place, reader))
         for name, plant in sorted(PLANTS.items()) for container, place in PLACES
         for reader in READERS]
CASES += [pytest.param(container, place, edit, reader, id="%s, %s" % (name, reader))
          for name, container, place, edit in VALUES for reader in READERS]


@pytest.mark.parametrize("container, place, plant, reader", CASES)
def test_planted_container_files_are_refused_by_every_reader(root, container, place, plant,
                                                             reader):
    dataset, symbol = container
    target = os.path.join(str(root), dataset, symbol, place)
    if os.path.lexists(target) and plant in PLANTS.values():
        os.remove(target)
    plant(target)
    before = listing(root)
    kind, message = run_reader(root, dataset, symbol, reader)
    assert kind == "ValueError" and repr(target) in message, (kind, message)
    assert listing(root) == before


@pytest.mark.parametrize("place", ["meta/sizes", "data/__1.blp"])
@pytest.mark.parametrize("plant", [fifo, link_to("../__attrs__")],
                         ids=["FIFO", "link inside the container"])
def test_a_rollback_never_writes_into_what_is_no_regular_file(root, place, plant):
    path = ZmBcolz("minute_forex").shm_path("A")
    journal = os.path.join(path, "__journal__", "live", "0")
    os.makedirs(journal)
    with open(os.path.join(path, "meta", "sizes"), "rb") as f:
        sizes = f.read()
    with open(os.path.join(journal, "sizes"), "wb") as f:
        f.write(sizes)
    with open(os.path.join(path, "data", "__1.blp"), "rb") as f:
        leftover = f.read()
    with open(os.path.join(journal, "leftover"), "wb") as f:
        f.write(leftover)
    with open(os.path.join(path, "__journal__", "live", "manifest"), "w") as f:
        json.dump([["", 1, True]], f)
    os.remove(os.path.join(path, place))
    plant(os.path.join(path, place))
    before = listing(root)
    kind, message = run_reader(root, "minute_forex", "A", "ZmBcolz.attach")
    assert kind == "ValueError" and os.path.join(path, place) in message, (kind, message)
    assert listing(root) == before


IN_PROCESS = {
    "data store": lambda ds, symbol: read_container(ds.shm_path(symbol)),
    "zmbcolz.attach": lambda ds, symbol: zmbcolz.attach(ds.shm_path(symbol)),
    "ZmBcolz.attach": lambda ds, symbol: ds.attach(symbol),
    "ZmBcolz.append": lambda ds, symbol: ds.append(
        symbol, np.zeros((1, 5)) if ds.single else np.zeros(1, dtype=ds.dtype)),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("container, place", [
    (CARRAY, "meta/storage"), (CARRAY, "__attrs__"), (CARRAY, "data"),
    (CTABLE, "stock_symbols"), (CTABLE, "date/__attrs__"),
])
def test_a_missing_file_fails_as_bcolz_would_and_nothing_is_made(root, container, place,
                                                                   reader):
    dataset, symbol = container
    target = os.path.join(str(root), dataset, symbol, place)
    if os.path.isdir(target):
        shutil.rmtree(target)
    else:
        os.remove(target)
    before = listing(root)
    with pytest.raises(FileNotFoundError) as info:
        IN_PROCESS[reader](ZmBcolz(dataset), symbol)
    assert info.value.filename == target
    assert listing(root) == before


def test_what_the_store_writes_passes(root):
    ds = ZmBcolz("minute_forex")
    ds.create("E", np.zeros((0, 5)))
    ds.append("E", np.ones((1, 5)))
    ds.append("A", np.ones((7, 5)))
    assert len(ds.attach("E")) == 1 and len(ds.attach("A")) == 8007
    assert len(zmbcolz.attach(ZmBcolz("industry_stocks").shm_path("T"))) == 3


def test_folders_linked_inside_the_container_are_followed(root):
    # As in the journal: links to files are refused, folders may be links that stay inside.
    path = ZmBcolz("minute_forex").shm_path("A")
    os.rename(os.path.join(path, "data"), os.path.join(path, "kept"))
    os.symlink("kept", os.path.join(path, "data"))
    assert len(ZmBcolz("minute_forex").attach("A")[:]) == 8000


def test_every_container_of_the_sample_data_passes(sample_data):
    from corvane.mod.zelmo import setting

    found = 0
    for top in (setting.DATA_PATH, setting.INFO_PATH):
        for folder, dirs, files in os.walk(top):
            if "meta" in dirs or "__rootdirs__" in files:
                assert len(zmbcolz.attach(folder)) >= 0
                found += 1
                dirs[:] = []
    assert found > 10
