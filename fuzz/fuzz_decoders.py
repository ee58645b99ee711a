"""Fuzz targets for the decoders that read what a peer sends: the SDK answer path of `zmrpc`
and the payload codecs of `compress`. Run by hand (see README.md):

    .venv/bin/python fuzz/fuzz_decoders.py TARGET [libFuzzer options] [CORPUS ...]

A target fails (and libFuzzer keeps the input) when a call crashes the process, raises an
error no caller is prepared for (MemoryError, SystemError), decodes past its size limit,
changes a class named in an answer, or answers otherwise than the library it wraps.
"""

import io
import os
import pickle
import resource
import sys
import types
import zlib

import atheris

# The decoders are C and C++ without coverage instrumentation. Python readers of the same
# formats, instrumented, lead the fuzzer into their structure: each input is also walked by
# them, and their results are not used.
with atheris.instrument_imports(include=["pickletools", "msgpack.fallback", "gzip"]):
    import gzip
    import msgpack.fallback
    import pickletools

import lz4.frame
import msgpack
import pandas as pd
import snappy

from corvane.mod.tradeapi.sdk.common import compress
from corvane.mod.zelmo.utils import zmrpc

LIMIT = 1 << 20
zmrpc.MAX_ANSWER_SIZE = LIMIT
compress.MAX_UNCOMPRESSED_SIZE = LIMIT

# Whatever gets past a limit must still fit: 512 MiB more than the loaded process.
_used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (_used + (512 << 20), resource.RLIM_INFINITY))

# numpy's dtype state reader returns an error without setting one for some states: a
# SystemError, not a crash; it is left to numpy.
UNEXPECTED = (MemoryError,)

# Errors the interpreter prints instead of raising (PyErr_Print in a deallocator) count too.
_printed = []
sys.excepthook = lambda kind, value, tb: _printed.append(value)


def check_nothing_printed(data):
    if _printed:
        error = _printed.pop()
        _printed.clear()
        raise AssertionError("printed %r for %r" % (error, bytes(data)))

# Classes an answer names; none of them may change.
WATCHED = [pd.Index, pd.DataFrame, pd.Series, pd.RangeIndex, list, dict, set, bytearray]
_snapshot = [dict(vars(cls)) for cls in WATCHED]


def check_unchanged():
    for cls, before in zip(WATCHED, _snapshot):
        if dict(vars(cls)) != before:
            raise AssertionError("answer changed %r" % cls)


def walk_pickle(data):
    try:
        for _ in pickletools.genops(data):
            pass
    except Exception:
        pass


def walk_msgpack(data):
    """The pure-Python reader's value, or None when it refuses."""
    try:
        return (msgpack.fallback.unpackb(data, raw=False, strict_map_key=False),)
    except Exception:
        return None


def walk_gzip(data):
    try:
        gzip._read_gzip_header(io.BytesIO(data))
    except Exception:
        pass


def respond(body):
    return zmrpc.zm_api._handle_response(types.SimpleNamespace(status_code=200, content=body))


# Refusals of a stream that cannot be followed; the interpreter's unpickler words them alike.
STRUCTURAL = ("pickle data was truncated", "unpickling stack underflow", "could not find MARK",
              "invalid load key", "Ran out of input", "unsupported pickle protocol")


class _Named(Exception):
    pass


class _NoNames(pickle.Unpickler):
    def find_class(self, module, name):
        raise _Named()


def plain_unpickler_succeeds(data):
    """Whether the interpreter's unpickler reads `data` to its STOP when it names nothing."""
    try:
        _NoNames(io.BytesIO(data)).load()
    except _Named:
        return None  # names something: nothing to compare
    except (RecursionError, MemoryError):
        return None
    except Exception:
        return False
    finally:
        # the interpreter's unpickler reserves what BINBYTES8 and BYTEARRAY8 declare before
        # reading, and prints an error on freeing such a bytearray cut short: not ours
        _printed.clear()
    return True


def answer_outer(data):
    """The bytes of an HTTP answer, as they come."""
    walk_pickle(data)
    try:
        respond(data)
    except UNEXPECTED:
        raise
    except Exception as e:
        # a stream the interpreter reads without naming anything is never refused as broken
        if any(s in str(e) for s in STRUCTURAL) and plain_unpickler_succeeds(data):
            raise AssertionError("followable pickle refused: %r" % (e,))
    check_unchanged()


def msgpack_reads(data):
    """What msgpack makes of `data` with the client's options and limits, or None."""
    n = len(data)
    try:
        return (msgpack.unpackb(data, raw=False, strict_map_key=False,
                                max_str_len=min(n, LIMIT), max_bin_len=min(n, LIMIT),
                                max_ext_len=min(n, LIMIT), max_array_len=min(n, LIMIT // 8),
                                max_map_len=min(n // 2, LIMIT // 24)),)
    except Exception:
        return None


def answer_inner(data):
    """The bytes after zlib: MessagePack, or the pickle fallback. What msgpack reads, the
    client answers alike, unless it is too large."""
    readable = walk_msgpack(data) is not None
    walk_pickle(data)
    try:
        result = (respond(pickle.dumps(zlib.compress(data, 1))),)
    except UNEXPECTED:
        raise
    except ValueError as e:
        result = "too large" if "answer exceeds" in str(e) else None
    except Exception:
        result = None
    check_unchanged()
    if result is not None and result != "too large":
        value = result[0]
        if isinstance(value, (bytes, bytearray, str)) and len(value) > LIMIT:
            raise AssertionError("decoded past the limit")
    # The library leaks when it refuses a document halfway: it is asked only about documents
    # the pure-Python reader takes.
    expected = msgpack_reads(data) if readable else None
    if expected is not None and result != "too large" and repr(result) != repr(expected):
        raise AssertionError("msgpack reads %r, the client answers %r" % (expected, result))


def zlib_stream(data):
    """Any bytes where the answer's zlib stream belongs: errors worded as the library's."""
    try:
        respond(pickle.dumps(bytes(data)))
    except UNEXPECTED:
        raise
    except zlib.error as e:
        try:
            zlib.decompress(data)
        except zlib.error as theirs:
            if str(theirs) != str(e):
                raise AssertionError("zlib error differs: %s / %s" % (e, theirs))
        else:
            raise AssertionError("zlib refused what the library reads: %s" % e)
    except Exception:
        pass


def near_valid(data, compressor):
    """Bytes close to a valid payload: the compressed form of some text, then a few bytes
    changed, the end cut or more bytes added; or the input as it is (mode 0)."""
    fdp = atheris.FuzzedDataProvider(data)
    mode = fdp.ConsumeIntInRange(0, 3)
    if mode == 0:
        return fdp.ConsumeBytes(fdp.remaining_bytes())
    text = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 2048))
    if fdp.ConsumeBool():
        text = text * fdp.ConsumeIntInRange(1, 300)  # something that compresses well
    blob = bytearray(compressor(text))
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        if blob:
            blob[fdp.ConsumeIntInRange(0, len(blob) - 1)] = fdp.ConsumeIntInRange(0, 255)
    if mode == 2:
        del blob[fdp.ConsumeIntInRange(0, len(blob)):]
    elif mode == 3:
        blob += compressor(fdp.ConsumeBytes(64)) if fdp.ConsumeBool() else fdp.ConsumeBytes(64)
    return bytes(blob)


def near(compressor, target):
    return lambda data: target(near_valid(data, compressor))


def codec(cls, library, errors, walk=None, passes_empty=False):
    def target(data):
        if walk:
            walk(data)
        if passes_empty and not data:
            return  # an empty payload is returned as it is
        try:
            ours = cls.uncompress(data)
        except UNEXPECTED:
            raise
        except ValueError as e:
            if "exceeds" in str(e):
                return  # refused by the limit
            ours = e
        except Exception as e:
            ours = e
        try:
            theirs = library(data)
        except UNEXPECTED:
            return  # the library alone runs out
        except Exception as e:
            theirs = e
        if isinstance(ours, Exception) != isinstance(theirs, Exception):
            raise AssertionError("%r but the library %r" % (ours, theirs))
        if isinstance(ours, Exception):
            if not isinstance(ours, errors) or not isinstance(theirs, errors):
                raise AssertionError("unexpected errors %r / %r" % (ours, theirs))
        elif ours != theirs:
            raise AssertionError("decoded differently")

    return target


GZIP = codec(compress.GzipCompress, gzip.decompress,
             (gzip.BadGzipFile, EOFError, zlib.error, OSError), walk_gzip)
LZ4 = codec(compress.Lz4Compress, lz4.frame.decompress, (RuntimeError,))
SNAPPY = codec(compress.SnappyCompress, snappy.uncompress,
               (snappy.UncompressError, ValueError, TypeError), passes_empty=True)

TARGETS = {
    "answer": answer_outer,
    "answer-inner": answer_inner,
    "zlib": zlib_stream,
    "zlib-near": near(zlib.compress, zlib_stream),
    "gzip": GZIP,
    "gzip-near": near(gzip.compress, GZIP),
    "lz4": LZ4,
    "lz4-near": near(lambda t: lz4.frame.compress(t, store_size=len(t) % 2 == 0), LZ4),
    "snappy": SNAPPY,
    "snappy-near": near(snappy.compress, SNAPPY),
}


def seeds():
    """Valid inputs of each kind, for a corpus to start from."""
    values = [
        pd.DataFrame({"close": [10.5, 10.7], "code": ["a", "b"]},
                     index=pd.date_range("2021-01-04", periods=2)),
        pd.Series([1, 2], index=pd.RangeIndex(3, 5)),
        pd.MultiIndex.from_tuples([(1, "a"), (2, "b")]),
        pd.Categorical(["a", "b"]),
        {"rows": [[1, 2.5, "x"], None, True]},
        [b"bytes", bytearray(b"x"), range(3), {1, 2}, frozenset([3])],
    ]
    pickles = [pickle.dumps(v, p) for v in values for p in (2, 4, 5)]
    packed = [msgpack.packb(v) for v in ([1, 2.5, "x", b"y", None], {"a": {"b": [1] * 20}})]
    texts = [b"hello" * 20, os.urandom(64), b""]
    kinds = {
        "answer": [pickle.dumps(zlib.compress(p)) for p in pickles + packed] + pickles,
        "answer-inner": pickles + packed,
        "zlib": [zlib.compress(p) for p in pickles + packed],
        "gzip": [gzip.compress(t) for t in texts] + [gzip.compress(b"") * 3],
        "lz4": [lz4.frame.compress(t, store_size=s) for t in texts for s in (False, True)],
        "snappy": [snappy.compress(t) for t in texts],
    }
    for name in ("zlib", "gzip", "lz4", "snappy"):
        kinds[name + "-near"] = []
    return kinds


def main():
    name = sys.argv[1]
    if len(sys.argv) > 3 and sys.argv[2] == "--seeds":
        os.makedirs(sys.argv[3], exist_ok=True)
        for i, data in enumerate(seeds()[name]):
            with open(os.path.join(sys.argv[3], "seed-%03d" % i), "wb") as f:
                f.write(data)
        return
    target = TARGETS[name]

    def one(data):
        target(data)
        check_nothing_printed(data)

    atheris.Setup([sys.argv[0]] + sys.argv[2:], one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
