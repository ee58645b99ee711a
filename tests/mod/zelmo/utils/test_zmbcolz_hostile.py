"""Containers whose own files were planted or altered: every reader refuses them with a
ValueError naming the file, before bcolz can hang, crash or exhaust memory on them, and
changes nothing on disk. Each case that could hang runs in a child under time and memory
limits. What bcolz itself writes and reads opens through every reader."""
import json
import os
import shutil
import subprocess
import sys

import bcolz
import numpy as np
import pytest

from corvane.mod.zelmo.data._store_files import read_container
from corvane.mod.zelmo.utils import zmbcolz
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz
from column_containers import listing, moved_away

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
    kind = "refused" if isinstance(e, zmbcolz.RefusedContainerFile) else type(e).__name__
    print(json.dumps([kind, str(e)]))
"""

READERS = ["data store", "zmbcolz.attach", "ZmBcolz.attach", "ZmBcolz.append"]


def run_reader(root, dataset, symbol, reader, memory=MEMORY):
    args = json.dumps({"root": str(root), "dataset": dataset, "symbol": symbol,
                       "reader": reader, "memory": memory})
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
    # bcolz reads part of a chunk in items of the dtype's size, blosc writes the chunk's own
    ("a dtype of smaller items than the chunks'", CARRAY, "meta/storage",
     edit_json("dtype", "<f4")),
    ("text over numbers", CARRAY, "meta/storage", edit_json("dtype", "S8")),
    # bcolz's byte count of these rows wraps around: it reads none
    ("a row count of 2**62", CARRAY, "meta/sizes", edit_json("shape", lambda s: [2 ** 62, s[1]])),
    ("a dtype of larger items than the chunks'", CARRAY, "meta/storage",
     edit_json("dtype", "<c16")),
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
    assert kind == "refused" and repr(target) in message, (kind, message)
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


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("names, folder", [
    (["date", 1.5], "1.5"), (["date", True], "True"), (["date", None], "None"),
    (["date", ["v"]], "['v']"), ("x", "x"), ({"date": 0, "w": 1}, "w"), ([7, "../x"], "7"),
    (["../../minute_forex/A", "date", 1.5], "1.5"),
], ids=["a number", "true", "null", "a list", "a text", "an object", "before one leaving",
        "after one leaving to a carray"])
def test_column_names_are_the_text_bcolz_makes_of_them(root, names, folder, reader):
    ds = ZmBcolz("industry_stocks")
    path = ds.shm_path("T")
    with open(os.path.join(path, "__rootdirs__"), "w") as f:
        json.dump({"names": names}, f)
    with pytest.raises(FileNotFoundError) as by_bcolz:
        bcolz.open(path, "r")
    assert by_bcolz.value.filename == os.path.join(path, folder, "meta", "sizes")
    before = listing(root)
    with pytest.raises(FileNotFoundError) as info:
        IN_PROCESS[reader](ds, "T")
    assert info.value.filename == os.path.join(path, folder)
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


def with_column(name):
    def make(path):
        c = bcolz.ctable(table(), rootdir=path)
        c.addcol(np.arange(40.0), name=name)
        c.flush()
    return make


BIG = "x" * (2 << 20)  # bcolz keeps attributes as JSON of any size
WRITTEN = {
    "raw bytes |V8": written_carray(raw(8000, 8)),
    "raw bytes |V1": written_carray(raw(100, 1)),
    "raw bytes of 300 kB items (storage of 1.8 MB)": written_carray(raw(3, 300000)),
    "a raw-bytes ctable column": written_ctable(table()),
    # A folder name that is no UTF-8 text, as os.fsencode gives it.
    "a ctable column named in bytes of no text": with_column("\udc80"),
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


def by_hand(place, key, value):
    def build(path, elsewhere):
        written_carray(numbers())(path)
        edit_json(key, value)(os.path.join(path, place))
    return build


# Metadata another hand wrote that bcolz reads all the same: read as bcolz reads it.
WRITTEN.update({
    "by hand: a row count written as a whole float": by_hand("meta/sizes", "shape", [3000.0, 5]),
    "by hand: every row counted as a float": by_hand("meta/sizes", "shape", [8000.0, 5]),
    "by hand: nbytes a text": by_hand("meta/sizes", "nbytes", "many"),
    "by hand: cbytes a float": by_hand("meta/sizes", "cbytes", 12.0),
    "by hand: dtype null (numpy's float64)": by_hand("meta/storage", "dtype", None),
})


def table_by_hand(key, value):
    def build(path, elsewhere):
        written_ctable(table())(path)
        edit_json(key, value)(os.path.join(path, "__rootdirs__"))
    return build


# bcolz names a ctable's columns by the text of each item of what it iterates.
WRITTEN.update({
    "by hand: column names as an object's keys": table_by_hand("names", {"date": 0, "v": 1}),
    "by hand: column names as a text's letters": table_by_hand("names", "v"),
})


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


def rewrite_bytes(place, data):
    def edit(path):
        with open(os.path.join(path, place), "wb") as f:
            f.write(data)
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


def set_items(place, **values):
    def edit(path):
        for key, value in values.items():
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
    ("meta a loop of links", CARRAY, "meta", replace_by("meta", link_to("meta"))),
    ("a column a file", CTABLE, "stock_symbols",
     replace_by("stock_symbols", lambda p: open(p, "w").close())),
    ("sizes with a byte past ASCII", CARRAY, "meta/sizes",
     rewrite_bytes("meta/sizes", b'\xff{"shape": [8000, 5], "nbytes": 0, "cbytes": 0}')),
    ("sizes in UTF-8 past ASCII", CARRAY, "meta/sizes",
     rewrite_bytes("meta/sizes", '{"shape": [8000, 5], "nbytes": 0, "cbytes": 0, "n": "\u00e9"}'
                   .encode())),
    ("storage of binary garbage", CARRAY, "meta/storage",
     rewrite_bytes("meta/storage", bytes(range(256)))),
    ("column names in Latin-1", CTABLE, "__rootdirs__",
     rewrite_bytes("__rootdirs__", '{"names": ["date", "stock_symbols", "caf\u00e9"]}'
                   .encode("latin-1"))),
    ("chunklen 2**62", CARRAY, "meta/storage", set_json("meta/storage", "chunklen", 2 ** 62)),
    ("chunklen 2**64", CARRAY, "meta/storage", set_json("meta/storage", "chunklen", 2 ** 64)),
    ("chunklen infinite", CARRAY, "meta/storage",
     set_json("meta/storage", "chunklen", float("inf"))),
    ("chunklen a float", CARRAY, "meta/storage", set_json("meta/storage", "chunklen", 4096.0)),
    ("a row count of 1e400", CARRAY, "meta/sizes",
     rewrite("meta/sizes", '{"shape": [1e400, 5], "nbytes": 0, "cbytes": 0}')),
    ("a row count of 2**63", CARRAY, "meta/sizes", set_json("meta/sizes", "shape", [2 ** 63, 5])),
    ("a dimension a float", CARRAY, "meta/sizes", set_json("meta/sizes", "shape", [8000, 5.0])),
    ("no columns", CTABLE, "__rootdirs__", rewrite("__rootdirs__", '{"names": []}')),
    ("meta a link to nothing", CARRAY, "meta", replace_by("meta", link_to("/nonexistent/meta"))),
    ("a column a link to nothing", CTABLE, "stock_symbols",
     replace_by("stock_symbols", link_to("/nonexistent/column"))),
    # Two faults in one file: bcolz raises for the one it comes to first.
    ("shape a number and no nbytes", CARRAY, "meta/sizes",
     rewrite("meta/sizes", '{"shape": 5, "cbytes": 0}')),
    ("shape an object of one key", CARRAY, "meta/sizes", set_json("meta/sizes", "shape", {"a": 1})),
    ("cparams a number and chunklen 0", CARRAY, "meta/storage",
     set_items("meta/storage", cparams=5, chunklen=0)),
    ("no clevel and chunklen a text", CARRAY, "meta/storage",
     set_items("meta/storage", cparams={"shuffle": 1}, chunklen="7")),
    ("no expectedlen and chunklen 0", CARRAY, "meta/storage",
     lambda path: (without("meta/storage", "expectedlen")(path),
                   set_json("meta/storage", "chunklen", 0)(path))),
    ("expectedlen infinite and chunklen 0", CARRAY, "meta/storage",
     rewrite("meta/storage", '{"dtype": "float64", "cparams": {"clevel": 5, "shuffle": 1}, '
                             '"chunklen": 0, "expectedlen": -1e400, "dflt": 0.0}')),
    ("narrower rows than written and cbytes null", CARRAY, "meta/sizes",
     set_items("meta/sizes", shape=[8000, 4], cbytes=None)),
    ("a fractional row count of wider rows than written", CARRAY, "meta/sizes",
     set_json("meta/sizes", "shape", [8000.5, 7])),
    ("a dimension of 0 and cbytes null", CARRAY, "meta/sizes",
     set_items("meta/sizes", shape=[8000, 0], cbytes=None)),
    ("dtype object over numbers in chunks of 5", CARRAY, "meta/storage",
     set_items("meta/storage", dtype="object", chunklen=5)),
    ("more rows than chunks, the last chunk short", CARRAY, "meta/sizes",
     set_json("meta/sizes", "shape", [6553 * 3, 5])),
    ("a column name no path can hold", CTABLE, "__rootdirs__",
     rewrite("__rootdirs__", '{"names": ["date", "\\ud800"]}')),
    ("a column name leaving the container, no such folder", CTABLE, "__rootdirs__",
     rewrite("__rootdirs__", '{"names": ["date", "../nothing"]}')),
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
    if isinstance(by_bcolz.value, OSError):  # what callers branch on and log
        assert (info.value.errno, info.value.filename) == (by_bcolz.value.errno,
                                                           by_bcolz.value.filename)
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


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("rows", [5 * 2 ** 30, 10 ** 6, 5])  # whole chunks of 5 rows
def test_a_column_longer_than_the_first_is_refused_for_its_length(root, rows, reader):
    # bcolz reads as many rows of each column as the first has, so no more of its chunks
    ds = ZmBcolz("industry_stocks")
    path = ds.shm_path("T")
    sizes = os.path.join(path, "stock_symbols", "meta", "sizes")
    edit_json("shape", [rows])(sizes)
    assert len(bcolz.open(path, "r")[:]) == 3
    before = listing(root)
    with pytest.raises(zmbcolz.RefusedContainerFile) as info:
        IN_PROCESS[reader](ds, "T")
    assert str(info.value) == ("refusing the column container file %r: its column's length "
                               "differs from the first's" % sizes)
    assert type(info.value) is zmbcolz.RefusedContainerFile  # no error bcolz raised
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


@pytest.mark.parametrize("make, size", [
    (written_carray(numbers()), 1 << 30),
    (written_carray(raw(3, 300000)), 3 << 20),  # bcolz writes 1.8 MB for these items
], ids=["numbers, 1 GiB", "300 kB raw items, 3 MiB"])
def test_a_storage_past_what_its_dtype_can_need_is_refused_unread(root, make, size):
    path = ZmBcolz("minute_forex").shm_path("S")
    make(path)
    os.truncate(os.path.join(path, "meta", "storage"), size)  # what bcolz wrote, then zeros
    open(path + ".lock", "w").close()
    before = listing(root)
    kind, message = run_reader(root, "minute_forex", "S", "zmbcolz.attach", memory=512 << 20)
    assert kind == "refused" and message.endswith("storage': too large"), (kind, message)
    assert listing(root) == before


# --- refusals in other processes ----------------------------------------------------------------

def attach_in_worker(path):
    return zmbcolz.attach(path)


def in_pool(path):
    import multiprocessing

    with multiprocessing.get_context("fork").Pool(1) as pool:
        return pool.apply(attach_in_worker, (path,))


def in_executor(path):
    import concurrent.futures
    import multiprocessing

    with concurrent.futures.ProcessPoolExecutor(
            1, mp_context=multiprocessing.get_context("fork")) as executor:
        return executor.submit(attach_in_worker, path).result()


def unpickled(protocol):
    def through_pickle(path):
        import pickle

        try:
            zmbcolz.attach(path)
        except zmbcolz.RefusedContainerFile as e:
            raise pickle.loads(pickle.dumps(e, protocol))
    return through_pickle


REFUSED = [
    ("empty sizes", rewrite("meta/sizes", ""), json.JSONDecodeError),
    ("sizes past ASCII", rewrite_bytes("meta/sizes", b"\xff"), UnicodeDecodeError),
    ("no shape", without("meta/sizes", "shape"), KeyError),
    ("attributes a folder", replace_by("__attrs__", os.mkdir), IsADirectoryError),
    ("meta a file", replace_by("meta", lambda p: open(p, "w").close()), NotADirectoryError),
    ("meta a link to nothing", replace_by("meta", link_to("/nonexistent/meta")),
     FileNotFoundError),
    ("meta a loop of links", replace_by("meta", link_to("meta")), OSError),
    ("chunklen 2**62", set_json("meta/storage", "chunklen", 2 ** 62), OverflowError),
    ("sizes a FIFO", replace_by("meta/sizes", fifo), ValueError),
]
FIELDS = ["args", "doc", "pos", "lineno", "colno", "encoding", "object", "start", "end", "reason",
          "errno", "strerror", "filename"]


@pytest.mark.parametrize("how", [unpickled(n) for n in range(6)] + [in_pool, in_executor],
                         ids=["pickle protocol %d" % n for n in range(6)] +
                         ["Pool.apply", "ProcessPoolExecutor"])
@pytest.mark.parametrize("damage, error", [
    pytest.param(damage, error, id=name) for name, damage, error in REFUSED])
def test_a_refusal_reaches_the_caller_of_a_worker_as_it_was(root, damage, error, how):
    path = ZmBcolz("minute_forex").shm_path("A")
    damage(path)
    with pytest.raises(zmbcolz.RefusedContainerFile) as here:
        zmbcolz.attach(path)
    with pytest.raises(error) as there:
        how(path)
    assert type(there.value) is type(here.value) and isinstance(there.value, ValueError)
    assert str(there.value) == str(here.value)
    for field in FIELDS:
        assert getattr(there.value, field, None) == getattr(here.value, field, None), field
