import json
import os
import stat

import pytest
import yaml

# Values fixed at import are read in a fresh interpreter per case.
PRINT_VALUES = """
import json
from corvane.mod.zelmo import setting as s
print(json.dumps([s.USER_PATH, s.ROOT_PATH, s.CONF_PATH, s.INFO_PATH, s.DATA_PATH,
                  s.confile.get("data.path"), s.confile.get("missing.key", "d")]))
"""


def write_config(home, text):
    root = home / ".zmquant"
    root.mkdir(parents=True, exist_ok=True)
    (root / "config.yml").write_text(text, encoding="utf-8")


@pytest.mark.parametrize(
    "config, base, data_path",
    [
        (None, "{root}", None),
        ("", "{root}", None),
        ("data:\n  path: /srv/zm\n", "/srv/zm", "/srv/zm"),
        ("data:\n  path: ~/zm\n", "~/zm", "~/zm"),
        ("other: 1\n", "{root}", None),
    ],
    ids=["no-file", "empty-file", "absolute", "tilde-kept", "no-key"],
)
def test_import_values(run_python, tmp_path, config, base, data_path):
    home = tmp_path / "home"
    if config is not None:
        write_config(home, config)
    out = json.loads(run_python(PRINT_VALUES, home=home).stdout)
    root = os.path.join(str(home), ".zmquant")
    base = base.format(root=root)
    assert out == [
        str(home),
        root,
        os.path.join(root, "config.yml"),
        os.path.join(base, "zmquant"),
        os.path.join(base, "zmdata"),
        data_path,
        "d",
    ]


@pytest.mark.parametrize(
    "module", ["corvane.mod.zelmo.setting", "corvane.mod.zelmo.utils.zmrpc"]
)
def test_invalid_yaml_fails_import_with_parser_error(run_python, tmp_path, module):
    # The parser's own error, not one wrapped by the extension's loader.
    home = tmp_path / "home"
    write_config(home, "data: [unclosed\n")
    code = """
        import importlib, yaml
        try:
            importlib.import_module(%r)
        except yaml.YAMLError as e:
            print(type(e).__name__)
        """ % module
    assert run_python(code, home=home).stdout.strip() == "ParserError"


def test_module_imports_os_and_yaml_at_load(run_python):
    from corvane.mod.zelmo import setting

    assert setting.os is os and setting.yaml is yaml
    # Without PyYAML the module itself fails to import, before anything is used.
    code = """
        import sys
        sys.modules["yaml"] = None
        try:
            import corvane.mod.zelmo.setting
        except ImportError as e:
            print(type(e).__name__, e.name)
        """
    assert run_python(code).stdout.split() == ["ModuleNotFoundError", "yaml"]


def test_load_and_set_use_the_module_yaml(confile, monkeypatch):
    from corvane.mod.zelmo import setting

    calls = []

    class Spy(object):
        SafeLoader = yaml.SafeLoader

        def load(self, stream, Loader):
            calls.append("load")
            return yaml.load(stream, Loader=Loader)

        def safe_dump(self, data):
            calls.append("safe_dump")
            return yaml.safe_dump(data)

    monkeypatch.setattr(setting, "yaml", Spy())
    confile.set("a.b", 1)  # no file yet: nothing to parse
    assert confile.load(force=True) == {"a": {"b": 1}}
    assert calls == ["safe_dump", "load"]


def test_unsafe_yaml_tag_is_refused(run_python, tmp_path):
    home = tmp_path / "home"
    write_config(home, "x: !!python/object/apply:os.system ['echo pwned']\n")
    proc = run_python("from corvane.mod.zelmo import setting", home=home, check=False)
    assert proc.returncode != 0
    assert "ConstructorError" in proc.stderr
    assert "pwned" not in proc.stdout


@pytest.fixture
def confile(tmp_path):
    from corvane.mod.zelmo import setting

    cls = setting.confile
    saved = cls.conf, cls.path
    cls.path = str(tmp_path / "config.yml")
    cls.conf = None
    yield cls
    cls.conf, cls.path = saved


def test_get_reads_nested_and_never_inserts(confile):
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("a:\n  b:\n    c: 1\n  n: null\ntop: 2\n")
    assert confile.get("a.b.c") == 1
    assert confile.get("top") == 2
    assert confile.get("a.b") == {"c": 1}
    assert confile.get("a.n", "dflt") is None  # present with null: not the default
    assert confile.get("x.y.z", 5) == 5
    assert confile.load() == {"a": {"b": {"c": 1}, "n": None}, "top": 2}


def test_load_caches_until_forced(confile):
    first = confile.load()
    assert first == {} and confile.load() is first
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("k: v\n")
    assert confile.load() is first
    forced = confile.load(force=True)
    assert forced is not first and forced == {"k": "v"}


@pytest.mark.parametrize(
    "force, rereads",
    [("yes", True), ([1], True), (2.5, True), ("", False), ([], False), (None, False)],
)
def test_load_takes_truth_value_of_force(confile, force, rereads):
    first = confile.load()
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("k: v\n")
    again = confile.load(force=force)
    assert (again is not first) == rereads
    assert again == ({"k": "v"} if rereads else {})


def test_set_builds_levels_rereads_and_writes(confile):
    result = confile.set("a.b.c", 3)
    assert result == {"a": {"b": {"c": 3}}}
    assert result is confile.conf
    assert yaml.safe_load(open(confile.path, encoding="utf-8")) == result
    # another program edits the file; set keeps its edits, unsaved memory changes are lost
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("a:\n  b:\n    c: 3\nedited: yes\n")
    confile.load()["unsaved"] = 1
    result = confile.set("a", "flat")  # a section's key replaces the whole section
    assert result == {"a": "flat", "edited": True}
    assert confile.get("a") == "flat"


def test_set_does_not_touch_file_when_value_cannot_be_written(confile):
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("keep: 1\n")
    with pytest.raises(yaml.YAMLError):
        confile.set("bad", object())
    assert open(confile.path, encoding="utf-8").read() == "keep: 1\n"
    assert os.listdir(os.path.dirname(confile.path)) == ["config.yml"]


def test_set_keeps_file_mode(confile):
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("keep: 1\n")
    os.chmod(confile.path, 0o640)
    confile.set("x", 1)
    assert stat.S_IMODE(os.stat(confile.path).st_mode) == 0o640


def test_set_without_directory_fails_and_keeps_value_in_memory(confile, tmp_path):
    confile.path = str(tmp_path / "missing" / "config.yml")
    with pytest.raises(FileNotFoundError):
        confile.set("k", 1)
    assert confile.conf == {"k": 1}


def test_set_data_path_does_not_move_directories(confile):
    from corvane.mod.zelmo import setting

    info = setting.INFO_PATH
    confile.set("data.path", "/elsewhere")
    assert confile.get("data.path") == "/elsewhere"
    assert setting.INFO_PATH == info


def test_concurrent_set_never_leaves_a_broken_file(confile):
    import threading

    errors = []

    def writer(i):
        for n in range(60):
            try:
                confile.set("k%d" % i, "x" * ((n * 37 + i * 101) % 300))
            except Exception as e:
                errors.append(e)

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert isinstance(yaml.safe_load(open(confile.path, encoding="utf-8")), dict)
    assert os.listdir(os.path.dirname(confile.path)) == ["config.yml"]


def test_get_and_set_take_the_mapping_from_load(confile, monkeypatch):
    calls = []
    cached = {"a": {"b": 1}}

    def load(cls, force=False):
        calls.append(force)
        return cached

    monkeypatch.setattr(confile, "load", classmethod(load))
    assert confile.get("a.b") == 1
    assert confile.set("a.c", 2) is cached
    assert calls == [False, True]
    assert confile.conf is cached
    assert yaml.safe_load(open(confile.path, encoding="utf-8")) == {"a": {"b": 1, "c": 2}}


def test_set_writes_through_a_linked_file(confile, tmp_path):
    real = tmp_path / "dotfiles" / "config.yml"
    real.parent.mkdir()
    real.write_text("keep: 1\n", encoding="utf-8")
    os.symlink(str(real), confile.path)
    confile.set("x", 2)
    assert os.path.islink(confile.path)
    assert yaml.safe_load(real.read_text(encoding="utf-8")) == {"keep": 1, "x": 2}
    assert sorted(os.listdir(str(real.parent))) == ["config.yml"]


def test_set_creates_the_temporary_file_with_the_file_mode(confile, monkeypatch):
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("keep: 1\n")
    os.chmod(confile.path, 0o600)
    modes = []
    real_open = os.open

    def spy(path, flags, mode=0o777, *args, **kwargs):
        modes.append(mode)
        return real_open(path, flags, mode, *args, **kwargs)

    monkeypatch.setattr(os, "open", spy)
    confile.set("x", 1)
    assert modes == [0o600]
    assert stat.S_IMODE(os.stat(confile.path).st_mode) == 0o600
