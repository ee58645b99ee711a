import base64
import hashlib
import io
import multiprocessing
import os
import shutil
import signal
import socket
import stat
import struct
import threading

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
    assert outcome_in_child(SQL, timeout=60) == "service"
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


PLANTED = pd.DataFrame({"planted": [1]})
KEY = os.path.join(CACHE, hashlib.md5(base64.b64encode(SQL.encode())).hexdigest())


def outcome_in_child(sql, before=None, timeout=20):
    """Reads `sql` in a child process (after `before()` there, if given), which a crash or a
    hang cannot take the tests down with: "service" or "planted" for the frame it got, the
    name of the error it raised, or "hung"."""
    reader, writer = multiprocessing.get_context("fork").Pipe(duplex=False)

    def child():
        try:
            if before is not None:
                before()
            with HdfCacheStore() as store:
                frame = store.read(sql)
            got = ("service" if frame.equals(FRAME) else
                   "planted" if frame.equals(PLANTED) else repr(frame))
        except Exception as e:
            got = type(e).__name__
        writer.send(got)
        os._exit(0)

    p = multiprocessing.get_context("fork").Process(target=child)
    p.start()
    p.join(timeout)
    if p.is_alive():
        p.kill()
        p.join()
        return "hung"
    return reader.recv() if reader.poll() else "exit %s" % p.exitcode


class Plant(object):
    """Something put under a name: `made(name)` tells whether it is still there as planted."""

    def __init__(self, kind, tmp_path):
        self.kind = kind
        self.outside = tmp_path / "outside.feather"
        self.inside = os.path.join(CACHE, "inside.feather")

    def __call__(self, name):
        kind = self.kind
        if kind == "regular file":
            feather.write_feather(PLANTED, name)
        elif kind == "damaged file":
            with open(name, "wb") as f:
                f.write(b"ARROW1 and then nothing useful")
        elif kind == "directory":
            os.mkdir(name)
            open(os.path.join(name, "kept"), "w").close()
        elif kind == "FIFO":
            os.mkfifo(name)
        elif kind == "socket":
            # Bound through a short relative name: socket paths are limited to 108 bytes.
            here = os.getcwd()
            os.chdir(os.path.dirname(name))
            try:
                sock = socket.socket(socket.AF_UNIX)
                sock.bind(os.path.basename(name))
                sock.close()
            finally:
                os.chdir(here)
        elif kind == "device":
            try:
                os.mknod(name, 0o600 | stat.S_IFCHR, os.makedev(1, 5))  # /dev/zero's numbers
            except PermissionError:
                pytest.skip("no right to make device nodes")
        elif kind == "link to a file inside":
            feather.write_feather(PLANTED, self.inside)
            os.symlink(os.path.basename(self.inside), name)
        elif kind == "link to a file outside":
            feather.write_feather(PLANTED, str(self.outside))
            os.symlink(str(self.outside), name)
        elif kind == "link to a device":
            os.symlink("/dev/zero", name)
        elif kind == "dangling link":
            os.symlink(str(self.outside), name)
        else:
            raise AssertionError(kind)

    def targets_untouched(self):
        """What the planted links point at is as it was."""
        if self.kind == "link to a file inside":
            return feather.read_feather(self.inside).equals(PLANTED)
        if self.kind == "link to a file outside":
            return feather.read_feather(str(self.outside)).equals(PLANTED)
        if self.kind == "dangling link":
            return not self.outside.exists()
        return True


def on_disk(name):
    mode = os.lstat(name).st_mode
    if stat.S_ISREG(mode):
        frame = None
        try:
            frame = feather.read_feather(name)
        except Exception:
            return "damaged file"
        return ("service's answer" if frame.equals(FRAME) else
                "planted answer" if frame.equals(PLANTED) else repr(frame))
    if stat.S_ISDIR(mode):
        return "directory %s" % sorted(os.listdir(name))
    return "not a regular file"


# Whatever is under a query's name: only a regular file is read; a regular file whose content
# is damaged, and anything the write can replace (a FIFO, a socket, a device, any link), is a
# miss whose answer is kept in its place, never through a link; a directory, which it cannot
# replace, fails before the service is asked.
@pytest.mark.parametrize("kind, got, asked, after", [
    ("regular file", "planted", 0, "planted answer"),
    ("damaged file", "service", 1, "service's answer"),
    ("directory", "IsADirectoryError", 0, "directory ['kept']"),
    ("FIFO", "service", 1, "service's answer"),
    ("socket", "service", 1, "service's answer"),
    ("device", "service", 1, "service's answer"),
    ("link to a file inside", "service", 1, "service's answer"),
    ("link to a file outside", "service", 1, "service's answer"),
    ("link to a device", "service", 1, "service's answer"),
    ("dangling link", "service", 1, "service's answer"),
])
def test_what_lies_under_the_name_decides_once(service, tmp_path, kind, got, asked, after):
    os.makedirs(CACHE)
    plant = Plant(kind, tmp_path)
    plant(KEY)
    assert outcome_in_child(SQL) == got
    assert len(requests(service)) == asked
    assert on_disk(KEY) == after
    assert plant.targets_untouched()
    # The next read is the same hit, or the same refusal.
    assert outcome_in_child(SQL) == ("planted" if kind == "regular file" else got)
    assert len(requests(service)) == asked


def own_temporary():
    return "%s.%d.%d.tmp" % (KEY, os.getpid(), threading.get_ident())


# The writer's own temporary name is held by something planted (or left by a dead writer whose
# process id came back): it is created anew, never opened, so the answer is kept and nothing
# is written through a link; a directory there fails the write, and nothing is kept.
@pytest.mark.parametrize("kind, got, after", [
    ("FIFO", "service", "service's answer"),
    ("regular file", "service", "service's answer"),
    ("link to a file outside", "service", "service's answer"),
    ("dangling link", "service", "service's answer"),
    ("directory", "IsADirectoryError", None),
])
def test_a_planted_temporary_neither_blocks_nor_redirects_the_write(service, tmp_path, kind,
                                                                    got, after):
    os.makedirs(CACHE)
    plant = Plant(kind, tmp_path)
    assert outcome_in_child(SQL, before=lambda: plant(own_temporary())) == got
    assert len(requests(service)) == 1
    assert (on_disk(KEY) if os.path.lexists(KEY) else None) == after
    assert plant.targets_untouched()
    assert [n for n in cached_files()
            if n.endswith(".tmp") and not os.path.isdir(os.path.join(CACHE, n))] == []
    if after is None:  # what is left in the way does not hinder the next writer
        assert outcome_in_child(SQL) == "service"
        assert len(requests(service)) == 2 and on_disk(KEY) == "service's answer"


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
