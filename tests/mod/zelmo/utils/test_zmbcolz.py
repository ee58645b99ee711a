import errno
import fcntl
import json
import multiprocessing
import os
import pathlib
import shutil
import signal
import tempfile

import bcolz
import numpy as np
import pytest

from corvane.mod.stock.utils import const
from corvane.mod.zelmo import setting
from corvane.mod.zelmo.utils import zmbcolz
from corvane.mod.zelmo.data._store_files import read_container
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz

from column_containers import BcolzAppending, append_then_die, listing, moved_away, tree

NAMES = ["daily", "minute", "daily_fund", "daily_futures", "minute_futures", "daily_repo",
         "minute_repo", "daily_option", "minute_option", "daily_metal", "minute_metal",
         "daily_forex", "minute_forex", "fund_net_value", "fund_ota_fee", "fund_ota_quota",
         "fund_ota_status", "index_stocks", "symbol_industry", "concept_stocks",
         "industry_stocks", "index_weight", "mtss", "money_flow", "tick"]
TEXT = {"index_stocks": 2, "symbol_industry": 16, "concept_stocks": 2, "industry_stocks": 2,
        "index_weight": 2}


@pytest.fixture
def root(tmp_path, monkeypatch):
    """A data root of its own, with the datasets' directories made as the data tools do."""
    monkeypatch.setattr(ZmBcolz, "CACHE_PATH", str(tmp_path / "zmdata"))
    monkeypatch.setattr(ZmBcolz, "_instance", {})
    for name in NAMES:
        os.makedirs(tmp_path / "zmdata" / name)
    return tmp_path / "zmdata"


def rows(n, width=5, start=0):
    return np.arange(start, start + n * width, dtype=float).reshape(n, width)


def read_every_way(ds, symbol):
    """The container's rows as each reader gives them: ZmBcolz.attach, zmbcolz.attach and the
    data stores' opener."""
    path = ds.shm_path(symbol)
    return [ds.attach(symbol)[:], zmbcolz.attach(path)[:], read_container(path)]


def text_rows(*symbols):
    arr = np.zeros(len(symbols), dtype=ZmBcolz("industry_stocks").dtype)
    arr["date"] = np.arange(len(symbols)) * 1e9
    arr["stock_symbols"] = symbols
    return arr


# --- the datasets -----------------------------------------------------------------------------

def test_datasets_in_order():
    assert list(ZmBcolz.name_config) == NAMES
    assert ZmBcolz.CACHE_PATH == setting.DATA_PATH


@pytest.mark.parametrize("name, count, index", [
    ("daily", 17, "trade_date"), ("minute", 10, "trade_date"), ("daily_fund", 16, "trade_date"),
    ("daily_futures", 31, "trade_date"), ("minute_futures", 11, "trade_date"),
    ("daily_repo", 10, "trade_date"), ("minute_repo", 10, "trade_date"),
    ("daily_option", 16, "date"), ("minute_option", 12, "trade_date"),
    ("daily_metal", 10, "trade_date"), ("minute_metal", 7, "trade_date"),
    ("daily_forex", 5, "trade_date"), ("minute_forex", 5, "trade_date"),
    ("fund_net_value", 7, "date"), ("fund_ota_fee", 11, "date"), ("fund_ota_quota", 13, "date"),
    ("fund_ota_status", 5, "date"), ("index_stocks", 2, "date"), ("symbol_industry", 16, "date"),
    ("concept_stocks", 2, "date"), ("industry_stocks", 2, "date"), ("index_weight", 2, "date"),
    ("mtss", 10, "date"), ("money_flow", 18, "date"), ("tick", 53, "trade_date"),
])
def test_each_dataset(root, name, count, index):
    ds = ZmBcolz(name)
    assert len(ds.fields) == count and ds.index == index and ds.index_col == 0
    assert ds.path == os.path.join(str(root), name)
    if name in TEXT:
        assert ds.single is False and list(ds.dtype.names) == ds.fields
    else:
        assert ds.single is True and ds.dtype == np.dtype("float64")


@pytest.mark.parametrize("name, width", [
    ("index_stocks", 70000), ("concept_stocks", 20000), ("industry_stocks", 6000),
    ("index_weight", 65000), ("symbol_industry", 21),
])
def test_text_column_widths(name, width):
    dt = ZmBcolz(name).dtype
    assert dt["date"] == np.dtype("float64") and dt[dt.names[-1]] == np.dtype("<U%d" % width)


def test_field_lists_that_other_modules_rely_on():
    c = ZmBcolz.name_config
    assert c["daily_fund"]["fields"] == c["daily"]["fields"][:-1]
    assert c["daily"]["fields"][-1] == "is_st"
    assert list(c["daily_futures"]["fields"]) == list(const.FUTURES_DAILY_FIELDS)
    assert list(c["minute_futures"]["fields"]) == list(const.FUTURES_MINUTE_FIELDS)
    assert c["daily_repo"]["fields"] == c["minute_repo"]["fields"]
    assert c["daily_forex"]["fields"] == c["minute_forex"]["fields"]
    book = c["tick"]["fields"][9:49]
    assert book[:4] == ["b1_p", "b1_v", "b2_p", "b2_v"]
    assert book[10:12] == ["a1_p", "a1_v"] and book[20:22] == ["b6_p", "b6_v"]
    assert book[30:32] == ["a6_p", "a6_v"] and book[-2:] == ["a10_p", "a10_v"]
    assert c["tick"]["fields"][-4:] == ["total_bid", "average_bid", "total_ask", "average_ask"]


# --- construction -------------------------------------------------------------------------------

def test_one_object_per_dataset(root):
    assert ZmBcolz("daily") is ZmBcolz("daily")
    assert ZmBcolz("daily") is not ZmBcolz("minute")


def test_unknown_dataset(root):
    with pytest.raises(KeyError) as info:
        ZmBcolz("weekly")
    assert info.value.args == ("name (weekly) is not support.",)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert "weekly" not in ZmBcolz._instance


def test_only_the_seven_attributes(root):
    with pytest.raises(AttributeError):
        ZmBcolz("daily").extra = 1


# --- containers ---------------------------------------------------------------------------------

def test_carray_round_trip(root):
    ds = ZmBcolz("minute_forex")
    created = ds.create("EURUSD", rows(3))
    assert isinstance(created, bcolz.carray) and created.shape == (3, 5)
    appended = ds.append("EURUSD", rows(2, start=100))
    assert appended.mode == "a" and len(appended) == 5
    got = ds.attach("EURUSD")
    assert got.mode == "r"
    np.testing.assert_array_equal(got[:], np.vstack([rows(3), rows(2, start=100)]))
    assert sorted(ds.list()) == ["EURUSD", "EURUSD.lock"]
    ds.delete("EURUSD")
    assert ds.list() == ["EURUSD.lock"]


def test_containers_where_the_file_system_cannot_lock(root, failing_flock):
    ds = ZmBcolz("minute_forex")
    ds.create("EURUSD", rows(3))
    ds.append("EURUSD", rows(2, start=100))
    np.testing.assert_array_equal(ds.attach("EURUSD")[:],
                                  np.vstack([rows(3), rows(2, start=100)]))


def test_ctable_round_trip(root):
    ds = ZmBcolz("industry_stocks")
    assert isinstance(ds.create("I64", text_rows("a,b")), bcolz.ctable)
    ds.append("I64", text_rows("c"))
    assert list(ds.attach("I64")["stock_symbols"][:]) == ["a,b", "c"]


def test_container_and_lock_paths(root):
    ds = ZmBcolz("daily")
    assert ds.shm_path("000001.SZ") == os.path.join(str(root), "daily", "000001.SZ")
    ds.create("000001.SZ", rows(1, 17))
    assert os.path.exists(os.path.join(str(root), "daily", "000001.SZ.lock"))


@pytest.mark.parametrize("call, error", [
    (lambda ds: ds.append("NONE", rows(1)), FileNotFoundError),
    (lambda ds: ds.delete("NONE"), FileNotFoundError),
    (lambda ds: ds.create("X", rows(1)) and ds.create("X", rows(1)), OSError),
    (lambda ds: ds.attach("NONE"), (FileNotFoundError, OSError, ValueError)),
])
def test_failures_pass_through_and_release_the_lock(root, call, error):
    ds = ZmBcolz("minute_forex")
    with pytest.raises(error):
        call(ds)
    for name in ("NONE", "X"):
        lock = os.path.join(ds.path, name + ".lock")
        if os.path.exists(lock):
            with open(lock) as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_delete_with_force_of_a_missing_container(root):
    assert ZmBcolz("minute_forex").delete("NONE", force=True) is None


def test_list_of_a_missing_dataset_directory(root):
    os.rmdir(os.path.join(str(root), "daily_metal"))
    with pytest.raises(FileNotFoundError):
        ZmBcolz("daily_metal").list()


# --- refused names ------------------------------------------------------------------------------

BAD = ["", ".", "..", "../daily", "../../outside", "/tmp/x", "a/b", "a\0b",
       "\ud800"]  # no file name: a text the file system cannot take
OPS = {
    "create": lambda ds, s: ds.create(s, rows(1)),
    "append": lambda ds, s: ds.append(s, rows(1)),
    "attach": lambda ds, s: ds.attach(s),
    "delete": lambda ds, s: ds.delete(s, force=True),
    "shm_path": lambda ds, s: ds.shm_path(s),
}


@pytest.mark.parametrize("symbol", BAD)
@pytest.mark.parametrize("op", sorted(OPS))
def test_symbols_that_leave_the_dataset_are_refused(root, op, symbol):
    ds = ZmBcolz("minute_forex")
    ZmBcolz("daily").create("keep", rows(1, 17))
    before = sorted(os.walk(str(root.parent)))
    with pytest.raises(ValueError):
        OPS[op](ds, symbol)
    assert sorted(os.walk(str(root.parent))) == before


def test_a_link_out_of_the_dataset_is_not_followed(root, tmp_path):
    outside = tmp_path / "precious"
    outside.mkdir()
    (outside / "file").write_text("x")
    os.symlink(str(outside), os.path.join(str(root), "minute_forex", "evil"))
    with pytest.raises(ValueError):
        ZmBcolz("minute_forex").delete("evil", force=True)
    assert (outside / "file").read_text() == "x"


@pytest.mark.parametrize("name", [
    "", ".", "..", "../daily", "/daily", "a/b", "daily/", pathlib.Path("daily"), b"daily",
])
def test_names_that_are_no_dataset_are_not_supported(root, name):
    with pytest.raises(KeyError) as info:
        ZmBcolz(name)
    assert info.value.args == ("name (%s) is not support." % (name,),)
    assert name not in ZmBcolz._instance
    assert sorted(os.listdir(str(root))) == sorted(NAMES)


# --- locks --------------------------------------------------------------------------------------

class SpyLock(object):
    taken = []

    def __init__(self, path, share=False):
        self.path, self.share = path, share

    def __enter__(self):
        SpyLock.taken.append(("enter", os.path.basename(self.path), self.share))
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        SpyLock.taken.append(("exit", exc_type))
        return True  # would swallow the error: the module must not let it


@pytest.fixture
def spy(monkeypatch):
    class Module(object):
        FileLock = SpyLock

    SpyLock.taken = []
    monkeypatch.setattr(zmbcolz, "filelock", Module)
    return SpyLock.taken


@pytest.mark.parametrize("op, share", [
    (lambda ds: ds.create("T", rows(1)), False),
    (lambda ds: ds.append("S", rows(1)), False),
    (lambda ds: ds.delete("S"), False),
    (lambda ds: ds.attach("S"), True),
    (lambda ds: ds.attach("S", "r"), True),
    (lambda ds: ds.attach("S", "a"), False),
    (lambda ds: ds.attach("S", "w"), False),
])
def test_lock_kind_per_operation(root, spy, op, share):
    ds = ZmBcolz("minute_forex")
    bcolz.carray(rows(1), rootdir=ds.shm_path("S")).flush()
    op(ds)
    assert [s[0] for s in spy] == ["enter", "exit"] and spy[0][2] is share
    assert spy[1] == ("exit", None)


def test_an_error_is_handed_to_the_lock_and_still_raised(root, spy):
    with pytest.raises(FileNotFoundError):
        ZmBcolz("minute_forex").append("NONE", rows(1))
    assert spy[0] == ("enter", "NONE.lock", False)
    assert spy[1][0] == "exit" and issubclass(spy[1][1], FileNotFoundError)


def test_module_functions(root, spy):
    path = ZmBcolz("minute_forex").shm_path("S")
    bcolz.carray(rows(2), rootdir=path).flush()
    lk = zmbcolz.lock(path)
    assert (lk.path, lk.share) == (path + ".lock", False)
    assert zmbcolz.lock(path, share=True).share is True
    assert len(zmbcolz.attach(path)) == 2
    # bcolz's open takes no further keywords: they reach it and it refuses them.
    with pytest.raises(TypeError):
        zmbcolz.attach(path, "r", chunklen=10)
    assert spy[-1][0] == "exit" and issubclass(spy[-1][1], TypeError)


def test_a_lock_file_that_is_a_link_is_refused(root, tmp_path):
    ds = ZmBcolz("minute_forex")
    ds.create("S", rows(2))
    os.remove(ds.shm_path("S") + ".lock")
    outside = tmp_path / "elsewhere.lock"
    os.symlink(str(outside), ds.shm_path("S") + ".lock")
    for op in (lambda: ds.attach("S"), lambda: ds.append("S", rows(1)),
               lambda: ds.delete("S"), lambda: zmbcolz.attach(ds.shm_path("S"))):
        with pytest.raises(OSError):
            op()
    assert not os.path.lexists(str(outside))
    assert len(bcolz.open(ds.shm_path("S"), "r")) == 2


# --- the append journal -------------------------------------------------------------------------

@pytest.mark.parametrize("neighbour", ["A.journal", "A.journal.tmp", "A.journal.done"])
def test_symbols_named_like_a_journal_are_containers_like_any_other(root, neighbour):
    ds = ZmBcolz("minute_forex")
    ds.create(neighbour, rows(3, start=500))
    ds.create("A", rows(2))
    kept = tree(ds.shm_path(neighbour))
    np.testing.assert_array_equal(ds.attach("A")[:], rows(2))
    ds.append("A", rows(1000, start=10))
    assert len(ds.attach("A")) == 1002
    ds.delete("A", force=True)
    ds.create("A", rows(1))
    np.testing.assert_array_equal(ds.attach("A")[:], rows(1))
    assert tree(ds.shm_path(neighbour)) == kept
    np.testing.assert_array_equal(ds.attach(neighbour)[:], rows(3, start=500))


def legacy_journal(path, manifest, sizes):
    """A journal as earlier versions left it beside the container: the manifest and, per
    carray, the sizes file and the last chunk before the append."""
    journal = path + ".journal"
    os.makedirs(os.path.join(journal, "0"))
    with open(os.path.join(journal, "0", "sizes"), "wb") as f:
        f.write(sizes)
    with open(os.path.join(journal, "manifest"), "w") as f:
        json.dump(manifest, f)
    return journal


@pytest.mark.parametrize("inside", [False, True], ids=["beside", "inside"])
def test_a_journal_of_an_earlier_layout_is_rolled_back(root, inside):
    ds = ZmBcolz("minute_forex")
    path = ds.shm_path("A")
    ds.create("A", rows(3))
    with open(os.path.join(path, "meta", "sizes"), "rb") as f:
        sizes = f.read()
    with open(os.path.join(path, "data", "__0.blp"), "rb") as f:
        leftover = f.read()
    ds.append("A", rows(2000, start=100))  # as if it had been cut short
    journal = legacy_journal(path, [["", 0, True]], sizes)
    with open(os.path.join(journal, "0", "leftover"), "wb") as f:
        f.write(leftover)
    if inside:  # as the layout before this one kept it
        os.mkdir(os.path.join(path, "__journal__"))
        journal = os.path.join(path, "__journal__", "live")
        os.rename(path + ".journal", journal)
    np.testing.assert_array_equal(ds.attach("A")[:], rows(3))
    assert not os.path.exists(journal)
    assert not os.path.exists(os.path.join(path, "__journal__"))
    assert sorted(os.listdir(os.path.dirname(path))) == ["A", "A.lock"]  # nothing left beside
    ds.append("A", rows(1, start=7))
    np.testing.assert_array_equal(ds.attach("A")[:], np.vstack([rows(3), rows(1, start=7)]))


def link_meta_to(path, other):
    import shutil

    shutil.rmtree(os.path.join(path, "meta"))
    os.symlink(os.path.join(other, "meta"), os.path.join(path, "meta"))
    return ""


def planted_journal(path, entry, sizes):
    """A journal as an append cut short would leave it, with `entry` its manifest's one line."""
    live = os.path.join(path, ".journal", "live")
    os.makedirs(os.path.join(live, "0"))
    with open(os.path.join(live, "0", "sizes"), "wb") as f:
        f.write(sizes)
    with open(os.path.join(live, "manifest"), "w") as f:
        json.dump([entry], f)
    with open(os.path.join(path, ".journal", "gen"), "w") as f:
        f.write("1")


def folders(path):
    return [[os.path.realpath(p), os.stat(p).st_ino]
            for p in (path, os.path.join(path, "meta"), os.path.join(path, "data"))]


def naming(part):
    """A journal of the earlier layout naming `part(path, other)` as its carray."""
    def plant(path, other, sizes):
        legacy_journal(path, [[part(path, other), 0, False]], sizes)
    return plant


def noting(made):
    """A journal of the container's meta, which leads into the other container: noted as it
    was before the link, or as it is but with folders its append never saw."""
    def plant(path, other, sizes):
        noted = folders(path)
        link_meta_to(path, other)
        if made == "elsewhere":
            noted = folders(path)
            noted[1][1] += 1
        planted_journal(path, ["", 0, False, noted], sizes)
    return plant


@pytest.mark.parametrize("plant", [
    naming(lambda path, other: os.path.relpath(other, path)),
    naming(lambda path, other: other),
    naming(link_meta_to),
    noting("before the folders moved"),
    noting("elsewhere"),
], ids=["a relative path", "an absolute path", "meta linked out (no folders noted)",
        "meta linked out since", "folders noted elsewhere"])
def test_a_journal_writes_nothing_outside_its_container(root, plant):
    ds = ZmBcolz("minute_forex")
    other = ZmBcolz("daily").shm_path("X")
    ZmBcolz("daily").create("X", rows(2000, 17))
    before = tree(other)
    ds.create("A", rows(3))
    path = ds.shm_path("A")
    plant(path, other, json.dumps({"shape": [0, 17], "nbytes": 0, "cbytes": 0}).encode())
    for op in (lambda: ds.attach("A"), lambda: ds.append("A", rows(1))):
        with pytest.raises(ValueError, match="journal"):
            op()
    assert tree(other) == before
    np.testing.assert_array_equal(ZmBcolz("daily").attach("X")[:], rows(2000, 17))


# --- failed appends -----------------------------------------------------------------------------

LAYOUTS = {
    "folders in place": ("minute_forex", ()),
    "data elsewhere": ("minute_forex", ("data",)),
    "meta elsewhere": ("minute_forex", ("meta",)),
    "data and meta elsewhere": ("minute_forex", ("data", "meta")),
    "a column elsewhere": ("industry_stocks", ("stock_symbols",)),
    "a column's data elsewhere": ("industry_stocks", ("stock_symbols/data",)),
}


def laid_out(root, layout):
    """A container of several chunks, its folders laid out as `layout` says."""
    dataset, moved = LAYOUTS[layout]
    ds = ZmBcolz(dataset)
    ds.create("L", rows(8000) if ds.single else text_rows(*("s%d" % i for i in range(40))))
    for folder in moved:
        moved_away(os.path.join(ds.shm_path("L"), folder), root.parent / "away")
    return ds


def more_rows(ds):
    return rows(20000, start=7) if ds.single else text_rows(*("t%d" % i for i in range(60)))


def failing_with(error):
    """bcolz as the writer sees it: a container's append writes half its rows, then fails."""
    def append(container, data):
        container.append(data[: len(data) // 2])
        raise error
    return BcolzAppending(append)


FAILURES = {
    # the rows, what bcolz is made to raise half-way (None: its own error), what is raised
    "rows of the wrong shape": (lambda ds: np.ones((3, 4)) if ds.single
                                else np.zeros(2, dtype=[("x", "f8")]),
                                None, ValueError, "trailing dimensions|no field"),
    "rows that are no numbers": (lambda ds: [["a"] * 5], None, ValueError,
                                 "cannot convert to an ndarray"),
    "Ctrl-C half-way": (more_rows, KeyboardInterrupt(), KeyboardInterrupt, ""),
    "a full disk": (more_rows, OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)), OSError,
                    "No space left"),
}


@pytest.mark.parametrize("failure", sorted(FAILURES))
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_a_failed_append_is_rolled_back_and_raises_its_own_error(root, monkeypatch, layout,
                                                                  failure):
    ds = laid_out(root, layout)
    before = ds.attach("L")[:]
    make, injected, error, message = FAILURES[failure]
    if injected is not None:
        monkeypatch.setattr(zmbcolz, "bcolz", failing_with(injected))
    with pytest.raises(error, match=message):
        ds.append("L", make(ds))
    monkeypatch.undo()
    for got in read_every_way(ds, "L"):
        assert got.tobytes() == before.tobytes()
    more = more_rows(ds)
    ds.append("L", more)
    assert ds.attach("L")[:].tobytes() == np.concatenate([before, more]).tobytes()


@pytest.mark.parametrize("dataset", ["minute_forex", "industry_stocks"])
def test_readers_change_nothing(root, dataset):
    ds = ZmBcolz(dataset)
    for n in range(3):
        (ds.append if n else ds.create)("R", rows(n + 1) if ds.single else text_rows("a", "b"))
    before = listing(root)
    for got in read_every_way(ds, "R"):
        assert len(got) == 6
    assert listing(root) == before


def test_a_column_named_like_the_old_journal_is_data_like_any_other(root):
    ds = ZmBcolz("industry_stocks")
    table = np.zeros(3, dtype=[("date", "f8"), ("__journal__", "<U8")])
    table["__journal__"] = ["a", "b", "c"]
    ds.create("J", table)
    ds.append("J", table[:1])
    zmbcolz.attach(ds.shm_path("J"), "a")
    ds.append("J", table[1:2])
    assert list(ds.attach("J")["__journal__"][:]) == ["a", "b", "c", "a", "b"]


def test_a_column_where_the_journal_goes_is_read_and_never_written(root):
    # bcolz's addcol takes any name; such a container opens, but no journal can be kept
    ds = ZmBcolz("industry_stocks")
    path = ds.shm_path("J")
    table = bcolz.ctable(np.zeros(3, dtype=[("date", "f8")]), rootdir=path, mode="w")
    table.addcol(np.array(["a", "b", "c"]), name=".journal")
    table.flush()
    before = listing(path)
    for read in (lambda: ds.attach("J")[:], lambda: zmbcolz.attach(path)[:],
                 lambda: zmbcolz.attach(path, "a")[:], lambda: read_container(path)):
        assert list(read()[".journal"]) == ["a", "b", "c"]
    for write in (lambda: ds.append("J", ds.attach("J")[:1]), lambda: zmbcolz.attach(path, "w")):
        with pytest.raises(ValueError, match="'.journal' is where the journal goes"):
            write()
    assert listing(path) == before


# --- whatever stands where the journal goes ---------------------------------------------------

def plant_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def folder_holding_a_file(path):
    os.mkdir(path)
    plant_bytes(os.path.join(path, "x"), b"")


def link_to_a_file(elsewhere):
    def make(path):
        plant_bytes(elsewhere, b"00000000000000000002")
        os.symlink(elsewhere, path)
    return make


GENERATIONS = [
    # what stands at .journal/gen, and what a writer says of it (None: it puts it right)
    ("empty", lambda p, kept: plant_bytes(p, b""), None),
    ("cut short", lambda p, kept: plant_bytes(p, b"0000000000"), None),
    ("an empty folder", lambda p, kept: os.mkdir(p), None),
    ("a link to nothing", lambda p, kept: os.symlink("/nonexistent/gen", p), None),
    ("a link to a file", lambda p, kept: link_to_a_file(kept)(p), None),
    ("a FIFO", lambda p, kept: os.mkfifo(p), None),
    ("a folder holding a file", lambda p, kept: folder_holding_a_file(p),
     "is a folder with files in it; remove it"),
]


@pytest.mark.parametrize("make, refused", [
    pytest.param(make, refused, id=name) for name, make, refused in GENERATIONS])
def test_readers_read_whatever_stands_for_the_generation_and_a_writer_puts_it_right(
        root, make, refused):
    ds = ZmBcolz("minute_forex")
    ds.create("G", rows(3))
    ds.append("G", rows(2, start=100))  # the container has its journal folder now
    path = ds.shm_path("G")
    committed = ds.attach("G")[:]
    gen = os.path.join(path, ".journal", "gen")
    os.remove(gen)
    elsewhere = str(root.parent / "kept")
    make(gen, elsewhere)
    kept = open(elsewhere, "rb").read() if os.path.exists(elsewhere) else None
    for got in read_every_way(ds, "G"):
        np.testing.assert_array_equal(got, committed)
    if refused:
        with pytest.raises(ValueError, match="%r %s" % (gen, refused)):
            ds.append("G", rows(1, start=7))
        np.testing.assert_array_equal(ds.attach("G")[:], committed)
        return
    ds.append("G", rows(1, start=7))
    np.testing.assert_array_equal(ds.attach("G")[:], np.vstack([committed, rows(1, start=7)]))
    assert not os.path.islink(gen) and os.path.isfile(gen) and os.path.getsize(gen) == 20
    if kept is not None:  # nothing was written through the link
        assert open(elsewhere, "rb").read() == kept


# --- a reader that may not write the dataset's folder -------------------------------------------

NOBODY = 65534


@pytest.fixture
def shared_root(monkeypatch):
    """A data root as a store shared with other users lies: they may read it, and open the
    lock files, but make nothing in its folders."""
    top = tempfile.mkdtemp(prefix="zmshared-")
    root = os.path.join(top, "zmdata")
    os.makedirs(os.path.join(root, "minute_forex"))
    for folder in (top, root, os.path.join(root, "minute_forex")):
        os.chmod(folder, 0o755)
    monkeypatch.setattr(ZmBcolz, "CACHE_PATH", root)
    monkeypatch.setattr(ZmBcolz, "_instance", {})
    yield root
    shutil.rmtree(top)


def read_as_nobody(path, got):
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    for read in (lambda: ZmBcolz("minute_forex").attach("R")[:], lambda: zmbcolz.attach(path)[:],
                 lambda: read_container(path)):
        try:
            got.put(read().tolist())
        except Exception as e:
            got.put([type(e).__name__, getattr(e, "errno", None), str(e)])


def generation(text):
    def make(path, root):
        plant_bytes(os.path.join(path, ".journal", "gen"), text)
    return make


def old_journal_folder(link):
    """A journal folder of an earlier layout, as no writer of any build left it: `live` beside
    a stray file, or behind a link."""
    def make(path, root):
        journal = os.path.join(path, "__journal__")
        folder = os.path.join(root, "elsewhere") if link else journal
        os.makedirs(os.path.join(folder, "live"))
        if link:
            os.symlink(folder, journal)
        else:
            plant_bytes(os.path.join(folder, "stray"), b"")
    return make


def old_append_cut_short(path, root):
    """What an append of an earlier build killed half-way left: its journal beside the
    container, the container grown past it."""
    with open(os.path.join(path, "meta", "sizes"), "rb") as f:
        sizes = f.read()
    with open(os.path.join(path, "data", "__0.blp"), "rb") as f:
        leftover = f.read()
    ZmBcolz("minute_forex").append("R", rows(300, start=1000))
    journal = legacy_journal(path, [["", 0, True]], sizes)
    with open(os.path.join(journal, "0", "leftover"), "wb") as f:
        f.write(leftover)


def append_killed(path, root):
    def append():
        zmbcolz.bcolz = BcolzAppending(append_then_die)
        ZmBcolz("minute_forex").append("R", rows(300, start=1000))

    p = multiprocessing.get_context("fork").Process(target=append)
    p.start()
    p.join(60)
    assert p.exitcode == -signal.SIGKILL


@pytest.mark.skipif(os.geteuid() != 0, reason="becoming another user needs root")
@pytest.mark.parametrize("make, reads", [
    (generation(b""), True),  # a disk that filled at the first append
    (generation(b"0000000000"), True),
    (generation(b"00000000000000000003"), True),  # an emptying open cut short: no journal
    (append_killed, False),
    (old_append_cut_short, False),
    # Read past by writers and by readers that may write alike.
    (old_journal_folder(link=False), True),
    (old_journal_folder(link=True), True),
], ids=["generation empty", "generation cut short", "odd, nothing to put back",
        "an append cut short", "an append of an earlier build cut short",
        "an old journal folder with a stray file",
        "an old journal folder behind a link"])
def test_a_reader_that_may_not_write_reads_what_needs_no_putting_back(shared_root, make, reads):
    ds = ZmBcolz("minute_forex")
    ds.create("R", rows(3))
    ds.append("R", rows(2, start=100))
    path = ds.shm_path("R")
    committed = ds.attach("R")[:]
    os.chmod(path + ".lock", 0o666)
    make(path, shared_root)
    before = listing(shared_root)
    got = multiprocessing.get_context("fork").SimpleQueue()
    p = multiprocessing.get_context("fork").Process(target=read_as_nobody, args=(path, got))
    p.start()
    p.join(60)
    if p.exitcode is None:
        p.kill()
        p.join()
    assert p.exitcode == 0
    said = [got.get() for _ in range(3)]
    if reads:
        assert said == [committed.tolist()] * 3
    else:
        # Without the right to put an append back, it refuses as before, saying what for.
        needs = ("an append to the container %r was cut short: it can be read once a process "
                 "that may write the folder %r has put the append back"
                 % (path, os.path.dirname(path)))
        assert all(kind == "PermissionError" and code == errno.EACCES and needs in text
                   for kind, code, text in said), said
    assert listing(shared_root) == before
    np.testing.assert_array_equal(ds.attach("R")[:], committed)
    ds.append("R", rows(1, start=7))
    np.testing.assert_array_equal(ds.attach("R")[:], np.vstack([committed, rows(1, start=7)]))


@pytest.mark.parametrize("make", [lambda p: plant_bytes(p, b"x"),
                                  lambda p: os.symlink(p + ".elsewhere", p)],
                         ids=["a file", "a link"])
def test_a_journal_folder_that_is_none_is_read_past_and_refused_to_writers(root, make):
    ds = ZmBcolz("minute_forex")
    ds.create("J", rows(3))
    path = ds.shm_path("J")
    make(os.path.join(path, ".journal"))
    for got in read_every_way(ds, "J"):
        np.testing.assert_array_equal(got, rows(3))
    with pytest.raises(ValueError, match="%r is no folder; remove it" %
                       os.path.join(path, ".journal")):
        ds.append("J", rows(1))
    np.testing.assert_array_equal(ds.attach("J")[:], rows(3))


@pytest.mark.parametrize("appended", [False, True], ids=["never appended to", "appended to"])
@pytest.mark.parametrize("symbol, open_", [
    ("T", lambda path: zmbcolz.attach(path, "w")),
    ("S", lambda path: zmbcolz.attach(path, "w", chunklen=10)),
], ids=["a table emptied", "keywords bcolz does not take"])
def test_an_open_for_writing_that_bcolz_refuses_changes_nothing(root, symbol, open_, appended):
    ds = ZmBcolz("industry_stocks" if symbol == "T" else "minute_forex")
    made = text_rows("a", "b") if symbol == "T" else rows(3)
    ds.create(symbol, made)
    if appended:
        ds.append(symbol, made[:1])
    path = ds.shm_path(symbol)
    before = listing(root)
    with pytest.raises((ValueError, TypeError)):
        open_(path)
    assert listing(root) == before


def killed_append(root, symbol, data, dataset="minute_forex"):
    ZmBcolz.CACHE_PATH = str(root)
    ZmBcolz._instance.clear()
    zmbcolz.bcolz = BcolzAppending(append_then_die)
    ZmBcolz(dataset).append(symbol, data)


def test_a_journal_refused_for_moved_folders_says_how_to_go_on(root):
    import multiprocessing
    import shutil

    ds = ZmBcolz("minute_forex")
    ds.create("M", rows(8000))
    path = ds.shm_path("M")
    moved_away(os.path.join(path, "data"), root.parent / "away")
    committed = ds.attach("M")[:]
    child = multiprocessing.get_context("fork").Process(
        target=killed_append, args=(root, "M", rows(20000, start=7)))
    child.start()
    child.join(60)
    assert child.exitcode == -9
    # The data folder restored from a copy, at another place.
    data = os.path.join(path, "data")
    original = os.readlink(data)
    shutil.copytree(original, str(root.parent / "restored"))
    os.remove(data)
    os.symlink(str(root.parent / "restored"), data)
    live = os.path.join(path, ".journal", "live")
    for read in (lambda: ds.attach("M")[:], lambda: read_container(path),
                 lambda: ds.append("M", rows(1))):
        with pytest.raises(ValueError) as info:
            read()
        assert "put the folders back where they lay then, or remove %r" % live in str(info.value)
    os.remove(data)
    os.symlink(original, data)  # as told: back where it lay
    np.testing.assert_array_equal(ds.attach("M")[:], committed)
    ds.append("M", rows(1, start=3))
    np.testing.assert_array_equal(ds.attach("M")[:], np.vstack([committed, rows(1, start=3)]))


# --- names in other bytes -----------------------------------------------------------------------

@pytest.mark.parametrize("how", ["failed", "killed"])
@pytest.mark.parametrize("dataset, folder", [("minute_forex", "data"),
                                             ("industry_stocks", "stock_symbols/data")])
def test_a_file_named_in_other_bytes_beside_the_chunks_stays_through_a_roll_back(
        root, monkeypatch, dataset, folder, how):
    ds = ZmBcolz(dataset)
    ds.create("B", rows(8000) if ds.single else text_rows(*("s%d" % i for i in range(40))))
    path = ds.shm_path("B")
    stray = os.path.join(os.fsencode(path), os.fsencode(folder), b"\xff.tmp")
    plant_bytes(stray, b"x")
    before = ds.attach("B")[:]
    if how == "failed":
        with monkeypatch.context() as m:
            m.setattr(zmbcolz, "bcolz", failing_with(KeyboardInterrupt()))
            with pytest.raises(KeyboardInterrupt) as info:
                ds.append("B", more_rows(ds))
        assert not getattr(info.value, "__notes__", None)  # put back at once
    else:
        child = multiprocessing.get_context("fork").Process(
            target=killed_append, args=(root, "B", more_rows(ds), dataset))
        child.start()
        child.join(60)
        assert child.exitcode == -9
    for got in read_every_way(ds, "B"):
        assert got.tobytes() == before.tobytes()
    more = more_rows(ds)
    ds.append("B", more)
    assert ds.attach("B")[:].tobytes() == np.concatenate([before, more]).tobytes()
    assert os.path.exists(stray)


def test_a_symbol_named_in_other_bytes_is_listed_written_read_and_refused_readably(root):
    ds = ZmBcolz("minute_forex")
    symbol = os.fsdecode(b"\xff")
    ds.create(symbol, rows(3))
    ds.append(symbol, rows(2, start=15))
    assert sorted(ds.list()) == [symbol, symbol + ".lock"]
    path = ds.shm_path(symbol)
    for got in read_every_way(ds, symbol):
        np.testing.assert_array_equal(got, rows(5))
    sizes = os.path.join(path, "meta", "sizes")
    os.remove(sizes)
    os.mkfifo(sizes)
    with pytest.raises(ValueError) as info:
        ds.attach(symbol)
    assert repr(sizes) in str(info.value)
    str(info.value).encode("utf-8")  # a message any terminal or log takes
    ds.delete(symbol)
    assert ds.list() == [symbol + ".lock"]


@pytest.mark.parametrize("place", ["B/__journal__", "B.journal", "B.journal.tmp"])
def test_folders_where_old_journals_lay_holding_names_in_other_bytes_are_left_alone(root, place):
    ds = ZmBcolz("minute_forex")
    ds.create("B", rows(3))
    folder = os.path.join(os.fsencode(ds.path), os.fsencode(place))
    os.mkdir(folder)
    plant_bytes(os.path.join(folder, b"\xff"), b"x")
    ds.append("B", rows(1, start=15))
    for got in read_every_way(ds, "B"):
        np.testing.assert_array_equal(got, rows(4))
    assert os.listdir(folder) == [b"\xff"]
