import base64
import hashlib
import io
import multiprocessing
import os
import shutil
import signal
import stat
import struct

import pandas as pd
import pytest
from pyarrow import feather
from sdk_server import Reply

from corvane.mod.zelmo import setting
from corvane.mod.zelmo.data import hdf_cache_store as m
from corvane.mod.zelmo.data.hdf_cache_store import HdfCacheStore
from corvane.utils.exception import APIException

SQL = "SELECT factor FROM adj WHERE day = '2020-06-01'"
FRAME = pd.DataFrame({"symbol": ["000001.SZ", "600000.SH"], "factor": [1.25, 3.5]})
CACHE = os.path.join(setting.INFO_PATH, "extra_store.h5")


@pytest.fixture
def service(sdk_zm_api, sdk_server):
    shutil.rmtree(CACHE, ignore_errors=True)
    sdk_server.answer("hdf_cache_store", Reply.pickled(FRAME))
    yield sdk_server
    shutil.rmtree(CACHE, ignore_errors=True)


def requests(server):
    return [c.kwargs for c in server.calls_of("hdf_cache_store")]


def cached_files():
    return sorted(os.listdir(CACHE)) if os.path.isdir(CACHE) else []


@pytest.mark.parametrize("sql, name", [
    ("select 1", "5c21300f7f44ca048e8edff314c33ec0"),
    (SQL, "ac9301f5ed52c4da369527622a2028e7"),
])
def test_answer_is_kept_under_the_digest_of_the_encoded_text(service, sql, name):
    with HdfCacheStore() as store:
        assert store.path == CACHE
        pd.testing.assert_frame_equal(store.read(sql), FRAME)
    assert cached_files() == [name]
    assert requests(service) == [{"sql": base64.b64encode(sql.encode()).decode()}]


def test_a_hit_is_read_from_the_file_without_asking(service):
    with HdfCacheStore() as store:
        store.read(SQL)
    service.answer("hdf_cache_store", Reply.error(500, "must not be asked"))
    with HdfCacheStore() as store:
        pd.testing.assert_frame_equal(store.read(SQL), FRAME)
    assert len(requests(service)) == 1


def test_texts_differing_in_white_space_are_two_queries(service):
    with HdfCacheStore() as store:
        store.read(SQL)
        store.read(SQL + " ")
    assert len(cached_files()) == 2 and len(requests(service)) == 2


@pytest.mark.parametrize("empty", [pd.DataFrame({"factor": []}), pd.DataFrame()])
def test_an_empty_answer_is_not_kept(service, empty):
    service.answer("hdf_cache_store", Reply.pickled(empty), Reply.pickled(FRAME))
    with HdfCacheStore() as store:
        assert len(store.read(SQL)) == 0
        assert cached_files() == []
        pd.testing.assert_frame_equal(store.read(SQL), FRAME)
    assert len(requests(service)) == 2


def test_an_interrupted_write_leaves_no_file(service, monkeypatch):
    real = m.write_feather

    def half_then_fail(df, f):
        f.write(b"ARROW1\x00\x00")
        raise OSError("disk full")

    monkeypatch.setattr(m, "write_feather", half_then_fail)
    with HdfCacheStore() as store, pytest.raises(OSError, match="disk full"):
        store.read(SQL)
    assert cached_files() == []
    monkeypatch.setattr(m, "write_feather", real)
    with HdfCacheStore() as store:
        pd.testing.assert_frame_equal(store.read(SQL), FRAME)
    assert len(requests(service)) == 2


def read_in_child(sql, timeout=60):
    """Reads `sql` in a child process, which a crash or a hang cannot take the tests down
    with; its exit code (0: the service's frame came back)."""
    def child():
        with HdfCacheStore() as store:
            frame = store.read(sql)
        os._exit(0 if frame.equals(FRAME) else 3)

    p = multiprocessing.get_context("fork").Process(target=child)
    p.start()
    p.join(timeout)
    if p.is_alive():
        p.kill()
        p.join()
        return "hung"
    return p.exitcode


def feather_bytes(frame, **kwargs):
    buf = io.BytesIO()
    feather.write_feather(frame, buf, **kwargs)
    return buf.getvalue()


def bad_string_offsets():
    """A Feather file whose last string offset points far past the string data: it reads as
    a table, and converting that table without checking it crashes the process."""
    data = bytearray(feather_bytes(FRAME, compression="uncompressed"))
    offsets = struct.pack("<3i", 0, 9, 18)
    at = data.index(offsets) + len(offsets) - 4
    data[at:at + 4] = struct.pack("<i", 0x7000_0000)
    return bytes(data)


@pytest.mark.parametrize("content", [
    b"not feather",
    b"",
    feather_bytes(FRAME)[:-40],
    bad_string_offsets(),
], ids=["garbage", "empty", "truncated", "bad offsets"])
def test_a_damaged_file_is_a_miss_asked_again_and_replaced(service, content):
    with HdfCacheStore() as store:
        store.read(SQL)
    name = os.path.join(CACHE, cached_files()[0])
    with open(name, "wb") as f:
        f.write(content)
    assert read_in_child(SQL) == 0
    assert len(requests(service)) == 2
    pd.testing.assert_frame_equal(feather.read_feather(name), FRAME)


def test_unreadable_files_still_fail_without_asking(service):
    with HdfCacheStore() as store:
        store.read(SQL)
        name = os.path.join(CACHE, cached_files()[0])
        os.chmod(name, 0)
        if os.access(name, os.R_OK):
            pytest.skip("running with the right to read anything")
        with pytest.raises(PermissionError):
            store.read(SQL)
    assert len(requests(service)) == 1


def plant_fifo(name, tmp_path):
    os.mkfifo(name)


def plant_link(name, tmp_path):
    target = tmp_path / "elsewhere.feather"
    target.write_bytes(feather_bytes(pd.DataFrame({"planted": [1]})))
    os.symlink(str(target), name)
    return target


@pytest.mark.parametrize("plant", [plant_fifo, plant_link])
def test_only_a_regular_file_is_a_hit(service, tmp_path, plant):
    os.makedirs(CACHE)
    name = os.path.join(CACHE, hashlib.md5(base64.b64encode(SQL.encode())).hexdigest())
    target = plant(name, tmp_path)
    assert read_in_child(SQL, timeout=20) == 0
    assert len(requests(service)) == 1
    assert stat.S_ISREG(os.lstat(name).st_mode)
    pd.testing.assert_frame_equal(feather.read_feather(name), FRAME)
    if target is not None:  # the link's target is left as it was
        assert list(feather.read_feather(str(target)).columns) == ["planted"]


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_a_new_file_gets_the_mode_of_a_plain_open(service, umask):
    old = os.umask(umask)
    try:
        with HdfCacheStore() as store:
            store.read(SQL)
    finally:
        os.umask(old)
    name = os.path.join(CACHE, cached_files()[0])
    assert stat.S_IMODE(os.stat(name).st_mode) == 0o666 & ~umask


def test_a_replaced_file_keeps_its_mode(service):
    with HdfCacheStore() as store:
        store.read(SQL)
        name = os.path.join(CACHE, cached_files()[0])
        with open(name, "wb") as f:
            f.write(b"damaged")
        os.chmod(name, 0o640)
        pd.testing.assert_frame_equal(store.read(SQL), FRAME)
    assert stat.S_IMODE(os.stat(name).st_mode) == 0o640


def killed_mid_write(sql):
    def write_part_then_die(df, f):
        f.write(b"ARROW1\x00\x00" + b"x" * 100000)
        f.flush()
        os.kill(os.getpid(), signal.SIGKILL)

    m.write_feather = write_part_then_die
    with HdfCacheStore() as store:
        store.read(sql)


def test_what_killed_writers_left_is_removed(service):
    p = multiprocessing.get_context("fork").Process(target=killed_mid_write, args=("select 2",))
    p.start()
    p.join(60)
    assert p.exitcode == -signal.SIGKILL
    assert len(cached_files()) == 1  # its temporary file, no answer
    # A live writer's temporary stays: this process runs.
    live = os.path.join(CACHE, "%s.%d.1.tmp" % ("0" * 32, os.getpid()))
    open(live, "wb").close()
    with HdfCacheStore() as store:
        pd.testing.assert_frame_equal(store.read(SQL), FRAME)
    digest = hashlib.md5(base64.b64encode(SQL.encode())).hexdigest()
    assert cached_files() == sorted([digest, os.path.basename(live)])


def test_a_refused_request_writes_nothing(service):
    service.answer("hdf_cache_store", Reply.error(500, "服务异常"))
    with HdfCacheStore() as store, pytest.raises(APIException):
        store.read(SQL)
    assert cached_files() == []


def test_read_outside_a_with_block_still_keeps_the_answer(service):
    store = HdfCacheStore()
    assert not os.path.exists(CACHE)
    pd.testing.assert_frame_equal(store.read(SQL), FRAME)
    assert len(cached_files()) == 1


def test_errors_inside_the_block_reach_the_caller(service):
    store = HdfCacheStore()
    assert store.__exit__(ValueError, ValueError("x"), None) is None
    with pytest.raises(KeyError):
        with HdfCacheStore():
            raise KeyError("inside")
