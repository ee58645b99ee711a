"""Fuzzes the column store's check of a bcolz container's metadata: containers bcolz wrote
(a 2-D float carray of several chunks, the last partial; a ctable of a float and a text
column; a 1-D raw-bytes `V8` carray) get one metadata file rewritten per input, then are read
through `zmbcolz.attach(path)[:]`. Run by hand (see README.md):

    .venv/bin/python fuzz/fuzz_column_metadata.py [--findings DIR] [libFuzzer options] CORPUS_DIR

An input's first byte picks the file, the second how it is changed: JSON-aware mutations of
its text, driven by the rest of the input (a value replaced by another atom, a number near a
bound, another node, a dtype text; a key dropped, renamed or doubled), those followed by a
few byte edits, or the rest of the input taken as the file's bytes (an empty CORPUS_DIR is
first filled with the files as bcolz wrote them, for libFuzzer to mutate).

Expected: the read succeeds and gives what bcolz's own read gives, or the reader refuses
with a `zmbcolz.RefusedContainerFile` naming a file of the container. A refusal is compared,
in a forked child under time and memory limits, with bcolz's own `bcolz.open(path, "r")[:]`:
where that raised an error (without crashing), the refusal must be of its type too; where it
read without error, the refusal must be a deliberate one (`deliberate`). Anything else
escaping the reader must be bcolz's own error, raised inside bcolz once the check let the
container through, or of the type bcolz raises by itself (a missing column folder is named as
the folder). An accepted read must give the same array as a second read by bcolz. A crash, a
hang (-timeout=), memory past the limit, or a container changed on disk is a finding too.

A finding raises (libFuzzer keeps the input); with `--findings DIR` each new kind of finding
is written to DIR (the input and a line in DIR/log) and the run goes on. Findings waiting for
a decision (`PENDING`) are counted and printed with a tally every 20,000 inputs.
"""

import ast
import copy
import faulthandler
import hashlib
import json
import math
import os
import pickle
import re
import resource
import shutil
import signal
import sys
import tempfile
import time
import zlib

import atheris

with atheris.instrument_imports(include=["bcolz"]):
    import bcolz

import numpy as np

from corvane.mod.zelmo.utils import zmbcolz

CHILD_SECONDS = 20
CHILD_MEMORY = 2 << 30  # above what the child had when forked
# The check bounds a chunk to 1 GiB, and a read holds a few: room for that, not more.
_used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (_used + (8 << 30), resource.RLIM_INFINITY))

# A refusal of a kind already compared this often is compared again one time in SAMPLE.
ALWAYS = 200
SAMPLE = 8


# ---- the containers --------------------------------------------------------------------------

def write_containers(top):
    a = bcolz.carray(np.arange(1000 * 5.0).reshape(1000, 5), rootdir=os.path.join(top, "c2"),
                     chunklen=256)
    a.flush()
    t = np.zeros(300, dtype=[("f", "<f8"), ("s", "<U6")])
    t["f"] = np.arange(300) * 0.5
    t["s"] = ["a%d" % i for i in range(300)]
    bcolz.ctable(t, rootdir=os.path.join(top, "ct"), chunklen=128).flush()
    raw = np.frombuffer(bytes(i % 251 for i in range(700 * 8)), dtype="V8")
    bcolz.carray(raw, rootdir=os.path.join(top, "v8"), chunklen=200).flush()


# libFuzzer ends the process without the interpreter's exit handlers: a run's folder is
# removed by the next run, once the process that made it is gone.
PREFIX = "fuzz-column-metadata-"
for old in os.listdir(tempfile.gettempdir()):
    found = re.match(re.escape(PREFIX) + r"(\d+)-", old)
    if found and not os.path.exists("/proc/" + found.group(1)):
        shutil.rmtree(os.path.join(tempfile.gettempdir(), old), ignore_errors=True)
TOP = tempfile.mkdtemp(prefix="%s%d-" % (PREFIX, os.getpid()))
write_containers(TOP)
# (container, file inside it)
TARGETS = [("c2", "meta/sizes"), ("c2", "meta/storage"), ("ct", "__rootdirs__"),
           ("ct", "f/meta/sizes"), ("ct", "f/meta/storage"), ("ct", "s/meta/sizes"),
           ("ct", "s/meta/storage"), ("v8", "meta/sizes"), ("v8", "meta/storage")]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


ORIGINAL = {t: read_bytes(os.path.join(TOP, *t)) for t in TARGETS}
EXPECTED = {name: bcolz.open(os.path.join(TOP, name), "r")[:] for name in ("c2", "ct", "v8")}


def listing(root):
    out = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            st = os.lstat(os.path.join(folder, name))
            out.append((os.path.relpath(os.path.join(folder, name), root), st.st_size,
                        st.st_mtime_ns))
    return out


LISTED = {name: listing(os.path.join(TOP, name)) for name in ("c2", "ct", "v8")}


# ---- mutations -------------------------------------------------------------------------------

class Raw(str):
    """Text written into the JSON as it is (1e400, NaN, a nesting too deep, ...)."""


class Twice(list):
    """An object written from (key, value) pairs: a key can come twice."""


ATOMS = [None, True, False, 0, -1, 1, 2, "", "x", "7", "<f8", "\u00e9", "\ud800", [], [1], {},
         {"a": 1}, [[[[[]]]]], {"shape": [1, 1]}, {"names": ["f"]}, [None], ["f", "s"],
         Raw("1e400"), Raw("-1e400"), Raw("NaN"), Raw("Infinity"), Raw("-Infinity"),
         Raw("-0"), Raw("0.0"), Raw("-0.0"), Raw("1e-400"), Raw("1E3"), Raw("9" * 5000),
         Raw("[" * 50000 + "]" * 50000), Raw('"' + "x" * 100000 + '"')]
BOUNDS = [0, -1, 1, 2, 3, 7, 255, 256, 257, 2 ** 15, 2 ** 16, 2 ** 31 - 1, 2 ** 31, 2 ** 32,
          2 ** 32 + 1, 2 ** 40, 2 ** 53 + 1, 2 ** 62, 2 ** 62 + 1, 2 ** 63 - 1, 2 ** 63,
          2 ** 64, 2 ** 64 + 1, -2 ** 31, -2 ** 63, -2 ** 63 - 1, 10 ** 30, 0.5, 1.0, 2.0,
          3000.0, 3000.5, 1e18, 2.0 ** 62, 2.0 ** 63, 2.0 ** 64, 1e300, -1.0, float("nan"),
          float("inf"), -float("inf"), 1e-300, True, False]
KINDS = ["b", "i", "u", "f", "c", "S", "U", "V", "M", "m", "O", "a", "?", "e", "g", "G", "q",
         "Q", "l", "L", "h", "H", "d", "F", "D", "x", ""]
SIZES = ["", "0", "1", "2", "3", "4", "6", "8", "12", "16", "32", "64", "255", "256", "300000",
         "2147483647", "2147483648", "9223372036854775807", "99999999999999999999"]
ORDERS = ["", "<", ">", "=", "|", "!", "@"]
DTYPES = ["float64", "<f8", ">f8", "|V8", "V8", "<U6", ">U6", "<U", "S", "S0", "U0", "V0",
          "object", "O", "|O", "bool", "int", "str", "bytes", "void", "float", "double",
          "datetime64", "<M8[ns]", "M8", "<m8[s]", "m8[generic]", "M8[Y]", "f8,i4", "(2,)f8",
          "2f8", "(0,)f8", "(5,)f8", "[('a', '<f8')]", "{'names': ['a'], 'formats': ['<f8']}",
          "<f8 ", " f8", "f8\x00", "", " ", "\u00e9", "np.float64", "float128", "complex256",
          "c32", "i16", "f1", "U2147483647", "S2147483648", "V2147483647",
          "V9223372036854775807", "(2147483647,)f8", "(1,2,3)i1", "O8", "a6", "V255", "V256",
          "<U70000", "|b1", "?", "e", "<f2", "g", "<c16", "i8", "u8", "i1", "u1", "|S8", "S8"]
KEYS = ["shape", "nbytes", "cbytes", "dtype", "cparams", "chunklen", "expectedlen", "dflt",
        "names", "clevel", "shuffle", "cname", "quantize", "x", "", "Shape", "shape ",
        "\u00e9", "\ud800"]
NAMES = ["f", "s", "meta", "data", "__attrs__", ".", "..", "", ".journal", "f/meta", "../c2",
         "/tmp", "f\x00", "F", "s ", "__rootdirs__", "\u00e9"]


def pick(fdp, items):
    return items[fdp.ConsumeIntInRange(0, len(items) - 1)]


def atom(fdp):
    return copy.deepcopy(pick(fdp, ATOMS))  # the mutations change lists in place


def places(tree):
    """(parent, key) of every node below `tree`."""
    items = list(tree) if isinstance(tree, Twice) else (
        list(tree.items()) if isinstance(tree, dict) else list(enumerate(tree)))
    for i, (key, value) in enumerate(items):
        yield (tree, i if isinstance(tree, Twice) else key)
        if isinstance(value, (dict, list)) and not isinstance(value, Raw):
            yield from places(value)


def get(parent, key):
    return parent[key][1] if isinstance(parent, Twice) else parent[key]


def put(parent, key, value):
    if isinstance(parent, Twice):
        parent[key] = (parent[key][0], value)
    else:
        parent[key] = value


def near(fdp, value):
    """A number close to `value`, or to one of the bounds."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or fdp.ConsumeBool():
        return pick(fdp, BOUNDS)
    if isinstance(value, float) and not math.isfinite(value):
        return pick(fdp, BOUNDS)
    step = pick(fdp, [1, -1, 2, -2, 0.5, -0.5, "half", "double", "float", "neg"])
    if step == "half":
        return value // 2
    if step == "double":
        return value * 2
    if step == "float":
        return float(value)
    if step == "neg":
        return -value
    return value + step


def dtype_text(fdp):
    if fdp.ConsumeBool():
        return pick(fdp, DTYPES)
    return pick(fdp, ORDERS) + pick(fdp, KINDS) + pick(fdp, SIZES) + pick(
        fdp, ["", "", "[ns]", "[D]", "[generic]", "[Y]", "[as]", "[xx]"])


def mutate_once(fdp, holder):
    nodes = list(places(holder))
    parent, key = pick(fdp, nodes)
    value = get(parent, key)
    kind = fdp.ConsumeIntInRange(0, 10)
    if kind == 0:
        put(parent, key, atom(fdp))
    elif kind in (1, 2):
        put(parent, key, near(fdp, value))
    elif kind == 3 and parent is not holder and isinstance(parent, (dict, Twice)):
        del parent[key]
    elif kind == 4 and parent is not holder and isinstance(parent, dict):
        new = pick(fdp, KEYS)
        parent[new] = parent.pop(key)
    elif kind == 5:
        put(parent, key, dtype_text(fdp))
    elif kind == 6:
        other_parent, other_key = pick(fdp, nodes)
        put(parent, key, json.loads(json.dumps(get(other_parent, other_key))) if not isinstance(
            get(other_parent, other_key), Raw) else get(other_parent, other_key))
    elif kind == 7:
        put(parent, key, [value] if fdp.ConsumeBool() else {pick(fdp, KEYS): value})
    elif kind == 8 and isinstance(value, list) and not isinstance(value, Twice):
        how = fdp.ConsumeIntInRange(0, 3)
        if how == 0 and value:
            del value[fdp.ConsumeIntInRange(0, len(value) - 1)]
        elif how == 1:
            value.insert(fdp.ConsumeIntInRange(0, len(value)),
                         pick(fdp, NAMES) if fdp.ConsumeBool() else near(fdp, 1))
        elif how == 2 and value:
            value.append(value[fdp.ConsumeIntInRange(0, len(value) - 1)])
        else:
            value.reverse()
    elif kind == 9 and isinstance(value, dict) and value:
        # the same key twice: the parser keeps the last
        pairs = Twice(value.items())
        k = pick(fdp, list(value))
        pairs.append((k, atom(fdp) if fdp.ConsumeBool() else near(fdp, value[k])))
        if fdp.ConsumeBool():
            pairs.reverse()
        put(parent, key, pairs)
    elif kind == 10:
        put(parent, key, pick(fdp, NAMES))
    else:
        put(parent, key, atom(fdp))


def emit(node, ascii_only=True):
    if isinstance(node, Raw):
        return str(node)
    if isinstance(node, Twice):
        return "{" + ", ".join(emit(str(k)) + ": " + emit(v, ascii_only) for k, v in node) + "}"
    if isinstance(node, dict):
        return "{" + ", ".join(emit(str(k), ascii_only) + ": " + emit(v, ascii_only)
                               for k, v in node.items()) + "}"
    if isinstance(node, list):
        return "[" + ", ".join(emit(v, ascii_only) for v in node) + "]"
    return json.dumps(node, ensure_ascii=ascii_only)


def json_mutated(original, fdp):
    holder = [json.loads(original)]
    for _ in range(fdp.ConsumeIntInRange(1, 3)):
        mutate_once(fdp, holder)
    text = emit(holder[0], ascii_only=fdp.ConsumeIntInRange(0, 7) != 0)
    return text.encode("utf-8", "surrogatepass")


def byte_edits(data, fdp):
    data = bytearray(data)
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        if not data:
            break
        i = fdp.ConsumeIntInRange(0, len(data) - 1)
        how = fdp.ConsumeIntInRange(0, 2)
        if how == 0:
            data[i] = fdp.ConsumeIntInRange(0, 255)
        elif how == 1:
            del data[i:i + fdp.ConsumeIntInRange(1, 8)]
        else:
            data[i:i] = fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 8))
    return bytes(data)


def file_text(data):
    """The target and the new bytes of its file, from an input."""
    target = TARGETS[data[0] % len(TARGETS)] if data else TARGETS[0]
    mode = data[1] % 4 if len(data) > 1 else 0
    if mode == 3:
        return target, bytes(data[2:])
    fdp = atheris.FuzzedDataProvider(bytes(data[2:]))
    text = json_mutated(ORIGINAL[target], fdp)
    if mode == 2:
        text = byte_edits(text, fdp)
    return target, text


# ---- bcolz by itself, in a child -------------------------------------------------------------

def digest(array):
    return (str(array.dtype), array.shape, hashlib.sha256(array.tobytes()).hexdigest())


def bcolz_alone(path):
    """What bcolz's own open and read of `path` does, in a forked child: ("read", digest),
    ("error", type, message), ("signal", number), ("hang",) or ("memory",)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            faulthandler.disable()
            for s in (signal.SIGSEGV, signal.SIGFPE, signal.SIGABRT, signal.SIGBUS,
                      signal.SIGILL, signal.SIGALRM):
                signal.signal(s, signal.SIG_DFL)
            used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (used + CHILD_MEMORY, used + CHILD_MEMORY))
            signal.alarm(CHILD_SECONDS)
            # blosc's threads stayed with the parent
            bcolz.carray_ext.use_threads = False
            try:
                out = ("read", digest(bcolz.open(path, "r")[:]))
            except MemoryError:
                out = ("memory",)
            except BaseException as e:
                try:
                    pickle.loads(pickle.dumps(type(e)))
                    kind = type(e)
                except Exception:
                    kind = None
                out = ("error", kind, "%s: %s" % (type(e).__name__, str(e)[:500]))
            os.write(w, pickle.dumps(out))
        finally:
            os._exit(0)
    os.close(w)
    deadline = time.monotonic() + CHILD_SECONDS + 10
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(r)
            return ("hang",)
        time.sleep(0.0005)
    with os.fdopen(r, "rb") as f:
        got = f.read()
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        return ("hang",) if number == signal.SIGALRM else ("signal", number)
    return pickle.loads(got) if got else ("signal", 0)


# ---- the verdict ----------------------------------------------------------------------------

class Finding(AssertionError):
    def __init__(self, kind, detail):
        super().__init__("%s: %s" % (kind, detail))
        self.kind, self.detail = kind, detail


def shape_of(message):
    """A refusal's reason without its values: refusals of one kind alike."""
    message = re.sub(r"^refusing the column container file '[^']*': ", "", message)
    return re.sub(r"'.*'|\".*\"|-?\d[\d.e+-]*|\[.*\]|\(.*\)|\{.*\}|(True|False|None)\b", "_",
                  message)[:80]


def deliberate(error):
    """The refusals of what bcolz reads that are meant: a row count that is fractional or
    `true`, or names chunks that are not there (bcolz reads rows of nothing, or sizes a read
    by them); a dtype of fields or sub-arrays, or of items of another size than the chunks'
    (a read of part of a chunk overruns bcolz's buffer); a ctable column shorter than the
    first (bcolz drops the rest of the longer ones, and appends would misalign them); a
    column name that leaves the container ("../other"); a row count that is negative or whose
    bytes overflow (bcolz reads no rows for some, fails for others)."""
    message = str(error)
    if re.search(r"row count not a whole number|row count not a number: True$|"
                 r"rows, but the chunk file data/__\d+\.blp is missing$|"
                 r"not the one its chunks were written with|"
                 r"its column's length differs from the first's$|"
                 r"column name .* not usable$|row count out of range: [-+.\de]+$", message):
        return True
    found = re.search(r"dtype (.*) not one a column can hold$", message)
    if found:
        try:
            dtype = np.dtype(ast.literal_eval(found.group(1)))
        except Exception:
            return False
        return dtype.names is not None or dtype.subdtype is not None
    return False


# Findings that wait for a decision, counted and not stopping a run: refusals of what bcolz
# reads, and bcolz's own errors a refusal is not (SystemError: bcolz returned an error it had
# not set, for some negative row counts).
PENDING = [r"row count not a number: False$", r"^bcolz: SystemError: "]
pending = {}


def waiting(detail):
    for known in PENDING:
        if re.search(known, detail):
            pending[known] = pending.get(known, 0) + 1
            if pending[known] == 1:
                sys.stderr.write("\npending (first of its kind): %s\n" % detail)
            return True
    return False


# What the inputs came to, printed every so often: read, refused (and how many compared
# with bcolz in a child), bcolz's own error through the reader.
tally = {"read": 0, "refused": 0, "compared": 0, "bcolz's error": 0}


_compared = {}


def like(error):
    """The error type a refusal is besides a ValueError."""
    return getattr(type(error), "_like", ValueError).__name__


def judge_refusal(data, target, text, path, error):
    prefix = re.match(r"refusing the column container file ('.*?'|\".*?\"): ", str(error))
    named = ast.literal_eval(prefix.group(1)) if prefix else ""
    if not (named + "/").startswith(path + "/"):
        raise Finding("refusal not naming a file of the container", str(error))
    key = (target, like(error), shape_of(str(error)))
    seen = _compared[key] = _compared.get(key, 0) + 1
    if seen > ALWAYS and zlib.crc32(bytes(data)) % SAMPLE:
        return
    tally["compared"] += 1
    theirs = bcolz_alone(path)
    if theirs[0] == "error":
        kind = theirs[1]
        detail = "bcolz: %s; refusal: %s %s" % (theirs[2], like(error), error)
        if (kind is None or not isinstance(error, kind)) and not waiting(detail):
            raise Finding("refusal not of the type bcolz raised", detail)
    elif theirs[0] == "read" and not deliberate(error) and not waiting(str(error)):
        raise Finding("refused what bcolz reads", str(error))


def from_bcolz(error):
    """Whether `error` was raised inside bcolz (the check had let the container through)."""
    tb = error.__traceback__
    while tb is not None:
        name = tb.tb_frame.f_code.co_filename
        if "bcolz/" in name.replace(os.sep, "/"):
            return True
        tb = tb.tb_next
    return False


def judge_error(path, error):
    if isinstance(error, (MemoryError, SystemError, RecursionError)):
        raise Finding("error escaping the reader", repr(error))
    if from_bcolz(error):
        return
    # The check's own error: as bcolz's (a missing file is named by its folder, though)
    theirs = bcolz_alone(path)
    if theirs[0] != "error" or type(error) is not theirs[1]:
        raise Finding("error escaping the reader", "%s: %s; bcolz alone: %s" % (
            type(error).__name__, error, theirs))


def judge_read(name, path, got):
    again = bcolz.open(path, "r")[:]
    if digest(got) != digest(again):
        raise Finding("read differs from bcolz's own read", name)


def one(data):
    target, text = file_text(data)
    name = target[0]
    path = os.path.join(TOP, name)
    file = os.path.join(path, target[1])
    with open(file, "wb") as f:
        f.write(text)
    try:
        try:
            got = zmbcolz.attach(path)[:]
        except zmbcolz.RefusedContainerFile as e:
            tally["refused"] += 1
            judge_refusal(data, target, text, path, e)
        except Exception as e:
            tally["bcolz's error"] += 1
            judge_error(path, e)
        else:
            tally["read"] += 1
            judge_read(name, path, got)
    finally:
        with open(file, "wb") as f:
            f.write(ORIGINAL[target])
        mtime = [m for rel, size, m in LISTED[name] if rel == target[1]][0]
        os.utime(file, ns=(mtime, mtime))
    if listing(path) != LISTED[name]:
        raise Finding("container changed on disk", name)


# ---- running ---------------------------------------------------------------------------------

FINDINGS = None
_kinds = set()


def keep(data, finding):
    signature = (finding.kind, shape_of(finding.detail))
    if signature in _kinds:
        return
    _kinds.add(signature)
    h = hashlib.sha1(bytes(data)).hexdigest()
    with open(os.path.join(FINDINGS, "finding-" + h), "wb") as f:
        f.write(bytes(data))
    target, text = file_text(data)
    with open(os.path.join(FINDINGS, "log"), "a") as f:
        f.write("%s %s/%s %r\n    %s\n" % (h, target[0], target[1], text[:300], finding))


inputs = 0


def test_one_input(data):
    global inputs
    inputs += 1
    if inputs % 20000 == 0:
        sys.stderr.write("\n%d inputs: %s; pending: %s\n" % (inputs, tally, pending))
    try:
        one(data)
    except Finding as finding:
        if FINDINGS is None:
            raise
        keep(data, finding)


def seeds():
    for i, target in enumerate(TARGETS):
        yield bytes([i, 3]) + ORIGINAL[target]
        for mode in (0, 2):
            yield bytes([i, mode]) + hashlib.sha256(bytes([i, mode])).digest()


def main():
    global FINDINGS
    args = sys.argv[1:]
    if "--findings" in args:
        i = args.index("--findings")
        FINDINGS = args[i + 1]
        os.makedirs(FINDINGS, exist_ok=True)
        del args[i:i + 2]
    corpus = [a for a in args if not a.startswith("-")]
    if corpus and os.path.isdir(corpus[0]) and not os.listdir(corpus[0]):
        for i, seed in enumerate(seeds()):
            with open(os.path.join(corpus[0], "seed%02d" % i), "wb") as f:
                f.write(seed)
    atheris.Setup([sys.argv[0]] + args, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
