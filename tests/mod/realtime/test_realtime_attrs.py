"""The run attribute file: reads from disk every time, assignments replace the whole file and
keep the members' order."""
import json
import os

import pytest

from corvane.mod.realtime.realtime import JSONAttrs


@pytest.fixture
def store(tmp_path):
    return JSONAttrs(str(tmp_path / "__attrs__"))


def content(store):
    with open(store.path, "rb") as f:
        return f.read()


def test_missing_file(store, tmp_path):
    assert store.path == str(tmp_path / "__attrs__")
    assert store.exists is False
    assert store.read() == {}
    assert store.get("signal_mode") is None
    assert store.get("signal_mode", True) is True
    with pytest.raises(KeyError):
        store["last_run_dt"]
    assert os.listdir(tmp_path) == []


def test_assignments_keep_order_and_format(store, tmp_path):
    store["signal_mode"] = True
    assert content(store) == b'{"signal_mode": true}'
    assert store.exists is True
    store["last_run_dt"] = "2021-06-01 10:00:00"
    assert content(store) == b'{"signal_mode": true, "last_run_dt": "2021-06-01 10:00:00"}'
    store["signal_mode"] = False
    assert content(store) == b'{"signal_mode": false, "last_run_dt": "2021-06-01 10:00:00"}'
    assert store["signal_mode"] is False
    # No temporary file is left beside it.
    assert os.listdir(tmp_path) == ["__attrs__"]


def test_reads_what_others_wrote_and_keeps_foreign_members(store):
    with open(store.path, "w") as f:
        f.write('{"owner": {"a": [1, 2]}, "signal_mode": true}')
    assert store.get("owner") == {"a": [1, 2]}
    store["last_run_dt"] = "2021-06-01 10:01:00"
    assert json.loads(content(store)) == {"owner": {"a": [1, 2]}, "signal_mode": True,
                                         "last_run_dt": "2021-06-01 10:01:00"}
    assert list(store.read()) == ["owner", "signal_mode", "last_run_dt"]


def test_text_outside_ascii_is_escaped(store):
    store["name"] = "策略 é"
    assert content(store) == b'{"name": "\\u7b56\\u7565 \\u00e9"}'
    assert store["name"] == "策略 é"


def test_missing_directory_raises_and_creates_nothing(tmp_path):
    store = JSONAttrs(str(tmp_path / "gone" / "__attrs__"))
    assert store.read() == {}
    with pytest.raises(FileNotFoundError):
        store["last_run_dt"] = "2021-06-01 10:00:00"
    assert not (tmp_path / "gone").exists()


@pytest.mark.parametrize("text, error", [
    ("", json.JSONDecodeError),
    ("{not json", json.JSONDecodeError),
    ("[1, 2]", ValueError),
])
def test_bad_content_is_left_unchanged(store, text, error):
    with open(store.path, "w") as f:
        f.write(text)
    with pytest.raises(error):
        store["signal_mode"] = True
    assert content(store) == text.encode()


def test_empty_file_fails_reads(store):
    open(store.path, "w").close()
    with pytest.raises(json.JSONDecodeError):
        store.get("signal_mode")
    with pytest.raises(json.JSONDecodeError):
        store["signal_mode"]


def test_value_that_cannot_be_encoded_leaves_the_file(store, tmp_path):
    store["signal_mode"] = True
    with pytest.raises(TypeError):
        store["last_run_dt"] = object()
    assert content(store) == b'{"signal_mode": true}'
    assert os.listdir(tmp_path) == ["__attrs__"]


def test_path_naming_a_directory(tmp_path):
    store = JSONAttrs(str(tmp_path))
    assert store.exists is True
    with pytest.raises(IsADirectoryError):
        store.read()
    with pytest.raises(IsADirectoryError):
        store["signal_mode"] = True
