import sys
import types

import pytest

from corvane.mod.zelmo.utils.deferred_import import DeferredImport


@pytest.fixture(autouse=True)
def clean_cache():
    saved = dict(DeferredImport.IMPORTED_MODULE)
    yield
    DeferredImport.IMPORTED_MODULE.clear()
    DeferredImport.IMPORTED_MODULE.update(saved)


def test_one_component_resolves_to_module():
    import json

    assert DeferredImport("json").module is json


def test_forwards_attributes_and_calls():
    join = DeferredImport("os.path.join")
    assert join("a", "b") == "a/b"
    dumps = DeferredImport("json.dumps")
    assert dumps({"b": 1, "a": [2]}, sort_keys=True, indent=None) == '{"a": [2], "b": 1}'
    fmt = DeferredImport("string.Formatter")
    assert fmt().format("{x}", x=1) == "1"
    assert DeferredImport("os.path").sep == "/"


def test_construction_imports_nothing(monkeypatch):
    calls = []
    real_import = __builtins__["__import__"] if isinstance(__builtins__, dict) else __builtins__.__import__
    monkeypatch.setattr("builtins.__import__", lambda *a, **k: calls.append(a) or real_import(*a, **k))
    proxy = DeferredImport("json")
    assert proxy.module_path == "json"
    assert calls == []


def test_missing_module_is_retried_until_importable(tmp_path, monkeypatch):
    proxy = DeferredImport("corvane_deferred_probe.value")
    with pytest.raises(ImportError):
        proxy.module
    assert "corvane_deferred_probe.value" not in DeferredImport.IMPORTED_MODULE
    mod = types.ModuleType("corvane_deferred_probe")
    mod.value = 42
    monkeypatch.setitem(sys.modules, "corvane_deferred_probe", mod)
    assert proxy.module == 42


def test_missing_attribute_raises_each_time_until_it_exists(monkeypatch):
    mod = types.ModuleType("corvane_deferred_attr")
    monkeypatch.setitem(sys.modules, "corvane_deferred_attr", mod)
    proxy = DeferredImport("corvane_deferred_attr.later")
    for _ in range(2):
        with pytest.raises(AttributeError):
            proxy.module
    mod.later = "now"
    assert proxy.module == "now"


def test_empty_path_fails_at_first_use():
    proxy = DeferredImport("")
    with pytest.raises(ValueError):
        proxy.module


def test_second_proxy_reuses_cached_object(monkeypatch):
    mod = types.ModuleType("corvane_deferred_shared")
    mod.obj = object()
    monkeypatch.setitem(sys.modules, "corvane_deferred_shared", mod)
    first = DeferredImport("corvane_deferred_shared.obj").module
    monkeypatch.delitem(sys.modules, "corvane_deferred_shared")
    assert DeferredImport("corvane_deferred_shared.obj").module is first


def test_own_names_shadow_target():
    proxy = DeferredImport("os")
    assert proxy.module_path == "os"
    assert isinstance(DeferredImport.IMPORTED_MODULE, dict)
    assert proxy.IMPORTED_MODULE is DeferredImport.IMPORTED_MODULE
