import base64
import os
import shutil

import pandas as pd
import pytest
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


def test_a_damaged_file_fails_without_asking(service):
    with HdfCacheStore() as store:
        store.read(SQL)
        name = os.path.join(CACHE, cached_files()[0])
        with open(name, "wb") as f:
            f.write(b"not feather")
        with pytest.raises(Exception):
            store.read(SQL)
    assert len(requests(service)) == 1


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
