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


def _read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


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
    assert yaml.safe_load(_read(confile.path)) == result
    # another program edits the file; set keeps its edits, unsaved memory changes are lost
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("a:\n  b:\n    c: 3\nedited: yes\n")
    confile.load()["unsaved"] = 1
    result = confile.set("a", "flat")  # a section's key replaces the whole section
    assert result == {"a": "flat", "edited": True}
    assert confile.get("a") == "flat"


def test_set_where_the_file_system_cannot_lock(confile, failing_flock):
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("keep: 1\n")
    assert confile.set("a.b", 2) == {"keep": 1, "a": {"b": 2}}
    assert yaml.safe_load(_read(confile.path)) == {"keep": 1, "a": {"b": 2}}


def test_set_does_not_touch_file_when_value_cannot_be_written(confile):
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("keep: 1\n")
    with pytest.raises(yaml.YAMLError):
        confile.set("bad", object())
    assert _read(confile.path) == "keep: 1\n"
    assert sorted(os.listdir(os.path.dirname(confile.path))) == ["config.yml", "config.yml.lock"]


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
    assert isinstance(yaml.safe_load(_read(confile.path)), dict)
    assert sorted(os.listdir(os.path.dirname(confile.path))) == ["config.yml", "config.yml.lock"]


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
    assert yaml.safe_load(_read(confile.path)) == {"a": {"b": 1, "c": 2}}


def test_set_writes_through_a_linked_file(confile, tmp_path):
    real = tmp_path / "dotfiles" / "config.yml"
    real.parent.mkdir()
    real.write_text("keep: 1\n", encoding="utf-8")
    os.symlink(str(real), confile.path)
    confile.set("x", 2)
    assert os.path.islink(confile.path)
    assert yaml.safe_load(real.read_text(encoding="utf-8")) == {"keep": 1, "x": 2}
    assert sorted(os.listdir(str(real.parent))) == ["config.yml", "config.yml.lock"]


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



@pytest.mark.parametrize(
    "text, what",
    [
        ("- a\n", "the configuration must be a mapping, not list"),
        ("5\n", "the configuration must be a mapping, not int"),
        ("just text\n", "the configuration must be a mapping, not str"),
        ("data: 5\n", "the section 'data' must be a mapping, not int"),
        ("data: [a]\n", "the section 'data' must be a mapping, not list"),
    ],
    ids=["list", "number", "text", "section-number", "section-list"],
)
def test_a_document_that_is_no_mapping_fails_the_import_naming_the_file(
    run_python, tmp_path, text, what
):
    home = tmp_path / "home"
    write_config(home, text)
    code = """
        try:
            from corvane.mod.zelmo import setting
        except ValueError as e:
            print(e)
        """
    path = os.path.join(str(home), ".zmquant", "config.yml")
    assert run_python(code, home=home).stdout.strip() == "%s: %s" % (path, what)


@pytest.mark.parametrize(
    "call, what",
    [
        (lambda c: c.get("top.x"), "the section 'top'"),
        (lambda c: c.get("a.b.c"), "the section 'a.b'"),
        (lambda c: c.set("top.x", 1), "the section 'top'"),
        (lambda c: c.set("a.b.c.d", 1), "the section 'a.b'"),
    ],
)
def test_keys_through_a_section_that_is_no_mapping(confile, call, what):
    text = "top: 5\na:\n  b: [1, 2]\n"
    with open(confile.path, "w", encoding="utf-8") as f:
        f.write(text)
    with pytest.raises(ValueError) as info:
        call(confile)
    assert str(info.value).startswith("%s: %s must be a mapping, not " % (confile.path, what))
    assert open(confile.path, encoding="utf-8").read() == text
    assert confile.get("top") == 5 and confile.get("a.x", "d") == "d"


WRITER = """
import os, sys, time
from corvane.mod.zelmo import setting
setting.confile.path = sys.argv[1]
while not os.path.exists(sys.argv[2]):
    time.sleep(0.001)
for n in range(int(sys.argv[4])):
    setting.confile.set("w%s.k%d" % (sys.argv[3], n), n)
"""


def test_writers_in_several_processes_lose_no_key(confile, tmp_path):
    import subprocess
    import sys

    go = tmp_path / "go"
    writers, keys = 6, 40
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, confile.path, str(go), str(i), str(keys)],
            cwd=str(tmp_path),
        )
        for i in range(writers)
    ]
    go.touch()
    for proc in procs:
        assert proc.wait(timeout=120) == 0
    conf = confile.load(force=True)
    assert conf == {"w%d" % i: {"k%d" % n: n for n in range(keys)} for i in range(writers)}
    assert [n for n in os.listdir(os.path.dirname(confile.path)) if n.endswith(".tmp")] == []


KILLED_WRITER = """
import os, signal, sys
from corvane.mod.zelmo import setting
setting.confile.path = sys.argv[1]
os.replace = lambda *a: os.kill(os.getpid(), signal.SIGKILL)  # dies between write and replace
setting.confile.set("lost", 1)
"""


def test_a_later_write_removes_temporary_files_of_dead_writers(confile, tmp_path):
    import signal
    import subprocess
    import sys

    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("keep: 1\n")
    folder = os.path.dirname(confile.path)
    for _ in range(3):
        proc = subprocess.run(
            [sys.executable, "-c", KILLED_WRITER, confile.path], cwd=str(tmp_path), timeout=60
        )
        assert proc.returncode == -signal.SIGKILL
    # each killed writer removed the file its predecessor left
    left = [n for n in os.listdir(folder) if n.endswith(".tmp")]
    assert len(left) == 1
    # files of running processes, and other names, are not ours to remove
    kept = ["config.yml.%d.7.tmp" % os.getpid(), "config.yml.1.7.tmp", "config.yml.x.7.tmp",
            "config.yml.12.tmp", "other.yml.999999.7.tmp", "config.yml.bak"]
    for name in kept:
        open(os.path.join(folder, name), "w").close()
    confile.set("x", 2)
    assert sorted(os.listdir(folder)) == sorted(kept + ["config.yml", "config.yml.lock"])
    assert confile.load(force=True) == {"keep": 1, "x": 2}


PLANTED_TEMPORARY = """
import os, sys, threading
from corvane.mod.zelmo import setting
setting.confile.path = sys.argv[1]
os.mkfifo("%s.%d.%d.tmp" % (os.path.realpath(sys.argv[1]), os.getpid(), threading.get_ident()))
setting.confile.set("x", 2)
"""


def test_a_fifo_at_the_writers_own_temporary_name_does_not_block_it(confile, tmp_path):
    import subprocess
    import sys

    with open(confile.path, "w", encoding="utf-8") as f:
        f.write("keep: 1\n")
    proc = subprocess.run([sys.executable, "-c", PLANTED_TEMPORARY, confile.path],
                          cwd=str(tmp_path), timeout=60)
    assert proc.returncode == 0
    assert confile.load(force=True) == {"keep": 1, "x": 2}
    assert [n for n in os.listdir(os.path.dirname(confile.path)) if n.endswith(".tmp")] == []
