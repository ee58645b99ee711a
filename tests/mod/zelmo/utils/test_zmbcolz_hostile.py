"""Containers whose own files were planted or altered: every reader refuses them with a
ValueError naming the file, before bcolz can hang, crash or exhaust memory on them, and
changes nothing on disk. Each case that could hang runs in a child under time and memory
limits. What bcolz itself writes and reads opens through every reader."""
import json
import os
import shutil
import stat
import subprocess
import sys

import bcolz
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
    """Every entry under `top` (links not followed) with its kind, size and mtime; a folder
    of lock files without its mtime, as a writer's lock adds and removes its owner marker
    there (what it leaves behind still shows as an entry)."""
    out = {}
    for folder, dirs, files in os.walk(str(top)):
        for name in dirs + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            stamp = st.st_mtime_ns
            if stat.S_ISDIR(st.st_mode) and any(n.endswith(".lock") for n in os.listdir(p)):
                stamp = None
            out[os.path.relpath(p, str(top))] = (st.st_mode, st.st_size, stamp)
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


def moved_away(path, elsewhere):
    """The folder at `path` moved to `elsewhere` (another disk) and left there as a link."""
    target = os.path.join(str(elsewhere), os.path.relpath(path, str(elsewhere.parent)))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.move(path, target)
    os.symlink(target, path)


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
]
CASES = [pytest.param(container, place, plant, reader, False, id="%s at %s/%s, %s" % (
             name, container[1], place, reader))
         for name, plant in sorted(PLANTS.items()) for container, place in PLACES
         for reader in READERS]
CASES += [pytest.param(container, place, edit, reader, False, id="%s, %s" % (name, reader))
          for name, container, place, edit in VALUES for reader in READERS]


# The container's `data` and `meta` folders lie elsewhere: what they hold is checked all the same.
LINKED_PLACES = ["data/__0.blp", "data/__1.blp", "meta/sizes", "meta/storage"]
CASES += [pytest.param(CARRAY, place, plant, reader, True, id="%s at %s through a linked folder, %s"
                       % (name, place, reader))
          for name, plant in sorted(PLANTS.items()) for place in LINKED_PLACES
          for reader in READERS]


@pytest.mark.parametrize("container, place, plant, reader, linked", CASES)
def test_planted_container_files_are_refused_by_every_reader(root, container, place, plant,
                                                             reader, linked):
    dataset, symbol = container
    target = os.path.join(str(root), dataset, symbol, place)
    if linked:
        for folder in ("data", "meta"):
            moved_away(os.path.join(str(root), dataset, symbol, folder), root.parent / "away")
    if os.path.lexists(target) and plant in PLANTS.values():
        os.remove(target)
    plant(target)
    before = listing(root.parent)
    kind, message = run_reader(root, dataset, symbol, reader)
    assert kind == "ValueError" and repr(target) in message, (kind, message)
    assert listing(root.parent) == before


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


# --- what bcolz writes opens --------------------------------------------------------------------

def written_carray(data, attrs=None):
    def make(path):
        c = bcolz.carray(data, rootdir=path)
        for key, value in (attrs or {}).items():
            c.attrs[key] = value
        c.flush()
    return make


def written_ctable(data, attrs=None, column_attrs=None):
    def make(path):
        c = bcolz.ctable(data, rootdir=path)
        for key, value in (attrs or {}).items():
            c.attrs[key] = value
        for key, value in (column_attrs or {}).items():
            c[data.dtype.names[-1]].attrs[key] = value
        c.flush()
    return make


def then_moved_away(make, *folders):
    def build(path, elsewhere):
        make(path)
        for folder in folders:
            moved_away(os.path.join(path, folder), elsewhere)
    return build


def numbers(n=8000):
    return np.arange(n * 5.0).reshape(n, 5)


def raw(n, size):
    return np.frombuffer(bytes(i % 251 for i in range(n * size)), dtype="V%d" % size)


def table(extra=("v", "V8")):
    t = np.zeros(40, dtype=[("date", "f8"), extra])
    t["date"] = np.arange(40)
    return t


BIG = "x" * (2 << 20)  # bcolz keeps attributes as JSON of any size
WRITTEN = {
    "raw bytes |V8": written_carray(raw(8000, 8)),
    "raw bytes |V1": written_carray(raw(100, 1)),
    "raw bytes of 300 kB items (storage of 1.8 MB)": written_carray(raw(3, 300000)),
    "a raw-bytes ctable column": written_ctable(table()),
    "attributes of 2 MiB": written_carray(numbers(), {"notes": BIG}),
    "a ctable's attributes of 2 MiB": written_ctable(table(("s", "<U21")), {"notes": BIG}),
    "a ctable column's attributes of 2 MiB": written_ctable(table(("s", "<U21")),
                                                            column_attrs={"notes": BIG}),
}
WRITTEN = {name: then_moved_away(make) for name, make in WRITTEN.items()}
WRITTEN.update({
    "data on another disk": then_moved_away(written_carray(numbers()), "data"),
    "meta on another disk": then_moved_away(written_carray(numbers()), "meta"),
    "data and meta on another disk": then_moved_away(written_carray(numbers()), "data", "meta"),
    "a ctable column on another disk": then_moved_away(written_ctable(table()), "v"),
    "a ctable column's data on another disk": then_moved_away(written_ctable(table()),
                                                              "v/data"),
})


def relative_link(path, elsewhere):
    written_carray(numbers())(path)
    os.makedirs(str(elsewhere))
    shutil.move(os.path.join(path, "data"), str(elsewhere / "data"))
    os.symlink(os.path.relpath(str(elsewhere / "data"), path), os.path.join(path, "data"))


WRITTEN["data linked by a relative path"] = relative_link


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name", sorted(WRITTEN))
def test_what_bcolz_writes_opens_through_every_reader(root, name, reader):
    ds = ZmBcolz("minute_forex")
    path = ds.shm_path("W")
    WRITTEN[name](path, root.parent / "away")
    expected = bcolz.open(path, "r")
    want, attrs = expected[:], dict(expected.attrs)
    if reader == "ZmBcolz.append":
        assert dict(ds.append("W", want[-1:]).attrs) == attrs
        got, want = bcolz.open(path, "r")[:], np.concatenate([want, want[-1:]])
    else:
        got = IN_PROCESS[reader](ds, "W")
        got = got if reader == "data store" else got[:]
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()


def rewrite(place, text):
    def edit(path):
        with open(os.path.join(path, place), "w") as f:
            f.write(text)
    return edit


def replace_by(place, make):
    def edit(path):
        target = os.path.join(path, place)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        else:
            os.remove(target)
        make(target)
    return edit


def without(place, key):
    def edit(path):
        with open(os.path.join(path, place)) as f:
            doc = json.load(f)
        del doc[key]
        with open(os.path.join(path, place), "w") as f:
            json.dump(doc, f)
    return edit


def set_json(place, key, value):
    def edit(path):
        edit_json(key, value)(os.path.join(path, place))
    return edit


# Damaged metadata that bcolz's own open reports with an error of its own type (and no hang,
# no crash): the refusal is that type too, and a ValueError, and says which file.
DAMAGED = [
    ("empty sizes", CARRAY, "meta/sizes", rewrite("meta/sizes", "")),
    ("sizes not JSON", CARRAY, "meta/sizes", rewrite("meta/sizes", "{nope")),
    ("empty storage", CARRAY, "meta/storage", rewrite("meta/storage", "")),
    ("empty column names", CTABLE, "__rootdirs__", rewrite("__rootdirs__", "")),
    ("a column's storage not JSON", CTABLE, "date/meta/storage",
     rewrite("date/meta/storage", "[1,")),
    ("sizes a list", CARRAY, "meta/sizes", rewrite("meta/sizes", "[]")),
    ("column names a list", CTABLE, "__rootdirs__", rewrite("__rootdirs__", "[]")),
    ("no shape", CARRAY, "meta/sizes", without("meta/sizes", "shape")),
    ("no nbytes", CARRAY, "meta/sizes", without("meta/sizes", "nbytes")),
    ("no chunklen", CARRAY, "meta/storage", without("meta/storage", "chunklen")),
    ("no dtype", CARRAY, "meta/storage", without("meta/storage", "dtype")),
    ("no column names", CTABLE, "__rootdirs__", rewrite("__rootdirs__", "{}")),
    ("shape a number", CARRAY, "meta/sizes", set_json("meta/sizes", "shape", 5)),
    ("shape empty", CARRAY, "meta/sizes", set_json("meta/sizes", "shape", [])),
    ("chunklen a text", CARRAY, "meta/storage", set_json("meta/storage", "chunklen", "7")),
    ("dtype a number", CARRAY, "meta/storage", set_json("meta/storage", "dtype", 5)),
    ("dtype unknown", CARRAY, "meta/storage", set_json("meta/storage", "dtype", "nonsense")),
    ("dtype of fields", CARRAY, "meta/storage",
     set_json("meta/storage", "dtype", str(np.dtype([("a", "f8"), ("b", "i4")])))),
    ("sizes a folder", CARRAY, "meta/sizes", replace_by("meta/sizes", os.mkdir)),
    ("attributes a folder", CARRAY, "__attrs__", replace_by("__attrs__", os.mkdir)),
    ("a chunk a folder", CARRAY, "data/__0.blp", replace_by("data/__0.blp", os.mkdir)),
    ("meta a file", CARRAY, "meta", replace_by("meta", lambda p: open(p, "w").close())),
    ("data a file", CARRAY, "data", replace_by("data", lambda p: open(p, "w").close())),
    ("data a link to nothing", CARRAY, "data", replace_by("data", link_to("/nonexistent/x"))),
    ("data a loop of links", CARRAY, "data", replace_by("data", link_to("data"))),
    ("a column a loop of links", CTABLE, "stock_symbols",
     replace_by("stock_symbols", link_to("stock_symbols"))),
]


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("container, place, damage", [
    pytest.param(container, place, damage, id=name) for name, container, place, damage in DAMAGED])
def test_a_refusal_is_also_the_error_bcolz_raised(root, container, place, damage, reader):
    dataset, symbol = container
    path = ZmBcolz(dataset).shm_path(symbol)
    damage(path)
    with pytest.raises(Exception) as by_bcolz:
        bcolz.open(path, "r")[:]
    before = listing(root)
    with pytest.raises(ValueError) as info:
        IN_PROCESS[reader](ZmBcolz(dataset), symbol)
    assert isinstance(info.value, by_bcolz.type), (by_bcolz.value, info.value)
    assert str(info.value).startswith(
        "refusing the column container file %r: " % os.path.join(path, place))
    assert listing(root) == before


@pytest.mark.parametrize("reader", READERS)
def test_data_linked_to_a_shorter_container_is_refused_as_missing_chunks(root, reader):
    # Followed like any linked folder, but it lacks chunks the rows need.
    ds = ZmBcolz("minute_forex")
    ds.create("B", np.ones((2, 5)))
    path = ds.shm_path("A")
    shutil.rmtree(os.path.join(path, "data"))
    os.symlink(os.path.join(ds.shm_path("B"), "data"), os.path.join(path, "data"))
    before = listing(root)
    sizes = os.path.join(path, "meta", "sizes")
    with pytest.raises(ValueError) as info:
        IN_PROCESS[reader](ds, "A")
    assert str(info.value) == ("refusing the column container file %r: counts 8000 rows, but the "
                               "chunk file data/__1.blp is missing" % sizes)
    assert listing(root) == before


def test_a_refused_json_file_keeps_what_the_parser_found(root):
    path = ZmBcolz("minute_forex").shm_path("A")
    rewrite("meta/storage", '{"dtype": "<f8",,')(path)
    with pytest.raises(json.JSONDecodeError) as info:
        zmbcolz.attach(path)
    assert (info.value.pos, info.value.lineno, info.value.colno) == (16, 1, 17)
    assert info.value.doc == '{"dtype": "<f8",,'


def test_attributes_past_the_bound_are_refused_without_reading_them(root):
    # Sparse: as large as a file may be without a byte read.
    path = ZmBcolz("minute_forex").shm_path("A")
    os.truncate(os.path.join(path, "__attrs__"), (1 << 30) + 1)
    with pytest.raises(OSError) as info:
        zmbcolz.attach(path)
    assert isinstance(info.value, ValueError) and str(info.value).endswith(": too large")
