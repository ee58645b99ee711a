import gzip
import os
import shutil
import subprocess
import tracemalloc
import zlib

import lz4.frame
import pytest
import snappy

from corvane.mod.tradeapi.sdk.common import compress
from corvane.mod.tradeapi.sdk.common.compress import (
    GzipCompress,
    Lz4Compress,
    NoneCompress,
    SnappyCompress,
    compress_facory,
    support_compress,
)
from corvane.mod.tradeapi.sdk.common.enums import CompressType, EncryptionType

CODECS = [NoneCompress, SnappyCompress, GzipCompress, Lz4Compress]
MiB = 1 << 20


@pytest.fixture
def limit(monkeypatch):
    def set_limit(value):
        monkeypatch.setattr(compress, "MAX_UNCOMPRESSED_SIZE", value)

    return set_limit


def test_table_and_factory():
    assert list(support_compress.items()) == [
        (CompressType.Normal, NoneCompress),
        (CompressType.Snappy, SnappyCompress),
        (CompressType.Zip, GzipCompress),
        (CompressType.LZ, Lz4Compress),
    ]
    assert compress_facory(CompressType.Zip) is GzipCompress
    assert compress_facory(compress_type=CompressType.LZ) is Lz4Compress
    for cls in CODECS:
        assert cls.__bases__ == (object,)
        assert sorted(n for n in vars(cls) if not n.startswith("__")) == ["compress", "uncompress"]
    assert SnappyCompress.__doc__.startswith("Abstract base class for snappy compress.\n")
    assert GzipCompress.__doc__ == NoneCompress.__doc__ == "Abstract base class for data compress."
    assert Lz4Compress.__doc__.startswith("Abstract base class for data compress.\n")
    assert compress.MAX_UNCOMPRESSED_SIZE == 64 * MiB


@pytest.mark.parametrize("key", [0, 2, EncryptionType.Normal, "Zip", None])
def test_factory_unknown_key(key):
    with pytest.raises(KeyError) as err:
        compress_facory(key)
    assert err.value.args == (key,)


@pytest.mark.parametrize("cls", CODECS)
def test_round_trips(cls):
    for n in range(41):
        data = os.urandom(n)
        assert cls.uncompress(cls.compress(data)) == data
        assert cls.uncompress(cls.compress(data * 100)) == data * 100


def test_none_codec():
    data = b"\x00\xff"
    assert NoneCompress.compress(data) is data and NoneCompress.uncompress(data) is data
    assert NoneCompress.compress("中文") == "中文".encode()
    assert NoneCompress.compress("中文", "gbk") == "中文".encode("gbk")
    assert NoneCompress.compress(data="a", encoding="ascii") == b"a"
    assert NoneCompress.uncompress("中文".encode("gbk"), decoding="gbk") == "中文"
    assert NoneCompress.uncompress(data, "") is data
    with pytest.raises(UnicodeEncodeError):
        NoneCompress.compress("中文", "ascii")
    with pytest.raises(LookupError):
        NoneCompress.compress("a", "no-such-codec")


def test_snappy_codec():
    assert SnappyCompress.compress(b"abc") == b"\x03\x08abc"
    assert SnappyCompress.uncompress(b"\x03\x08abc") == b"abc"
    assert SnappyCompress.compress("é", encoding="ignored") == snappy.compress("é".encode())
    for empty in (b"", "", None):
        assert SnappyCompress.compress(empty) is empty
        assert SnappyCompress.uncompress(empty, encoding="x") is empty
    with pytest.raises(snappy.UncompressError):
        SnappyCompress.uncompress(b"\x05abc")


def test_gzip_codec():
    member = GzipCompress.compress(b"")
    assert member[:3] == b"\x1f\x8b\x08" and member[8] == 2  # XFL 2: level 9
    assert gzip.decompress(member) == b""
    data = os.urandom(64) * 64
    assert gzip.decompress(GzipCompress.compress(data)) == data
    assert gzip.decompress(GzipCompress.compress("中文", "gbk")) == "中文".encode("gbk")
    assert GzipCompress.uncompress(gzip.compress("中".encode()), "utf-8") == "中"
    assert GzipCompress.uncompress(gzip.compress(b"a"), decoding="") == b"a"


@pytest.mark.skipif(shutil.which("lz4") is None, reason="no lz4 command")
def test_lz4_frames_read_by_the_lz4_tool():
    data = os.urandom(100) * 50
    for payload in (b"", data):
        frame = Lz4Compress.compress(payload)
        out = subprocess.run(["lz4", "-d", "-c"], input=frame, capture_output=True, check=True)
        assert out.stdout == payload
    tool = subprocess.run(["lz4", "-c"], input=data, capture_output=True, check=True).stdout
    assert Lz4Compress.uncompress(tool) == data


def test_lz4_codec_text():
    assert Lz4Compress.uncompress(Lz4Compress.compress("中文"), "utf-8") == "中文"
    assert lz4.frame.decompress(Lz4Compress.compress("中文", "gbk")) == "中文".encode("gbk")
    assert Lz4Compress.uncompress(Lz4Compress.compress(b"a"), None) == b"a"


# The bounded paths must answer like the libraries do; a small limit forces them.
GZ = gzip.compress(b"hello" * 10)
GZ_NAMED = b"\x1f\x8b\x08\x08\x00\x00\x00\x00\x02\xffname\x00" + GZ[10:]
GZ_EXTRA = b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x02\xff\x03\x00abc" + GZ[10:]
GZ_ERRORS = [
    (b"", None),
    (GZ + GZ, None),
    (GZ + b"\x00\x00\x00" + GZ, None),
    (GZ_NAMED, None),
    (GZ_EXTRA, None),
    (b"x", gzip.BadGzipFile),
    (b"\x1f\x8b", EOFError),
    (b"\x1f\x8b\x07" + GZ[3:], gzip.BadGzipFile),
    (GZ[:-3], EOFError),
    (GZ[:-8], EOFError),
    (GZ[:-8] + b"\x00\x00\x00\x00" + GZ[-4:], gzip.BadGzipFile),
    (GZ[:-4] + b"\x01\x00\x00\x00", gzip.BadGzipFile),
    (GZ[:10] + b"\xff" * 20, zlib.error),
    (GZ + b"trailing", gzip.BadGzipFile),
]


@pytest.mark.parametrize("data, error", GZ_ERRORS)
@pytest.mark.parametrize("bounded", [False, True])
def test_gzip_uncompress_like_the_library(limit, data, error, bounded):
    if bounded:
        limit(1000)
    if error is None:
        assert GzipCompress.uncompress(data) == gzip.decompress(data)
        return
    with pytest.raises(error) as ours:
        GzipCompress.uncompress(data)
    with pytest.raises(error) as theirs:
        gzip.decompress(data)
    assert str(ours.value) == str(theirs.value)


LZ = lz4.frame.compress(b"hello" * 10)


@pytest.mark.parametrize("data", [LZ, LZ + LZ, LZ[:-3], b"garbage", b""])
@pytest.mark.parametrize("bounded", [False, True])
def test_lz4_uncompress_like_the_library(limit, data, bounded):
    if bounded:
        limit(1000)
    try:
        expected = lz4.frame.decompress(data)
    except RuntimeError:
        with pytest.raises(RuntimeError):
            Lz4Compress.uncompress(data)
    else:
        assert Lz4Compress.uncompress(data) == expected


def test_exactly_the_limit_passes(limit):
    data = os.urandom(300)
    limit(300)
    for cls in (SnappyCompress, GzipCompress, Lz4Compress):
        assert cls.uncompress(cls.compress(data)) == data
    limit(299)
    for cls in (SnappyCompress, GzipCompress, Lz4Compress):
        with pytest.raises(ValueError, match="exceeds 299 bytes"):
            cls.uncompress(cls.compress(data))


def test_a_limit_beyond_64_bits_is_no_limit(limit):
    limit(2**70)
    data = os.urandom(300) * 10
    for cls in (SnappyCompress, GzipCompress, Lz4Compress):
        assert cls.uncompress(cls.compress(data)) == data


def test_bombs_are_refused_at_the_default_limit():
    bomb = b"\x00" * (64 * MiB + 1)
    for cls in (GzipCompress, Lz4Compress, SnappyCompress):
        with pytest.raises(ValueError, match="exceeds"):
            cls.uncompress(cls.compress(bomb))
    # A Snappy preamble is checked before the library reads anything else.
    with pytest.raises(ValueError, match="exceeds"):
        SnappyCompress.uncompress(b"\xff\xff\xff\xff\x0f" + b"\x00" * 10)


@pytest.mark.parametrize("cls", [GzipCompress, Lz4Compress])
def test_bomb_memory_stays_near_the_limit(limit, cls):
    bomb = cls.compress(b"\x00" * (200 * MiB))
    limit(MiB)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError):
            cls.uncompress(bomb)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 * MiB


@pytest.mark.parametrize(
    "value, error",
    [(-1, ValueError), (-(2**70), ValueError), ("1", TypeError), (1.5, TypeError)],
)
def test_bad_limit_setting(limit, value, error):
    limit(value)
    with pytest.raises(error, match="MAX_UNCOMPRESSED_SIZE"):
        GzipCompress.uncompress(GzipCompress.compress(b"a"))


@pytest.mark.parametrize(
    "missing, names",
    [
        ("lz4", ["Normal", "Snappy", "Zip"]),
        ("snappy", ["Normal", "Zip", "LZ"]),
        ("gzip", ["Normal", "Snappy", "LZ"]),
    ],
)
def test_missing_library_leaves_its_codec_out(run_python, missing, names):
    proc = run_python(
        f"""
        import sys
        for name in list(sys.modules):
            if name == {missing!r} or name.startswith({missing!r} + "."):
                del sys.modules[name]
        sys.modules[{missing!r}] = None
        sys.modules[{missing!r} + ".frame"] = None
        from corvane.mod.tradeapi.sdk.common import compress as c
        from corvane.mod.tradeapi.sdk.common.enums import CompressType
        print([m.name for m in c.support_compress])
        print(sorted(n for n in vars(c) if n.endswith("Compress")))
        gone = [m for m in CompressType if m not in c.support_compress][0]
        try:
            c.compress_facory(gone)
        except KeyError as e:
            print("KeyError", e.args[0].name)
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0] == str(names)
    assert len(eval(lines[1])) == 3
    assert lines[2].startswith("KeyError")


def lz4_declaring(size):
    """A valid LZ4 frame header that declares `size` bytes of content, then one empty block."""
    frame = bytearray(lz4.frame.compress(b"a" * 10, store_size=True))
    frame[6:14] = size.to_bytes(8, "little")
    for check in range(256):  # the header checksum byte: the one the library accepts
        frame[14] = check
        try:
            lz4.frame.get_frame_info(bytes(frame))
        except RuntimeError:
            continue
        return bytes(frame)
    raise AssertionError("no header checksum fits")


# Decoding in a child whose address space is capped at 1 GiB: a library that reserves what
# the frame declares fails there with MemoryError instead of our refusal.
CAPPED = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
from corvane.mod.tradeapi.sdk.common.compress import Lz4Compress
data = bytes.fromhex(sys.argv[1]) if len(sys.argv) > 1 else bytes.fromhex(%r)
try:
    Lz4Compress.uncompress(data)
except Exception as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("declared", [2**33, 2**36, 64 * MiB + 1, 2**64 - 1])
def test_lz4_declared_size_beyond_the_limit_is_refused_first(run_python, declared):
    frame = lz4_declaring(declared)
    assert len(frame) < 40
    out = run_python(CAPPED % frame.hex()).stdout.strip()
    assert out == "ValueError uncompressed payload exceeds %d bytes" % (64 * MiB)


def test_lz4_declared_size_within_the_limit_is_left_to_the_library(limit):
    data = lz4.frame.compress(b"abc" * 100, store_size=True)
    limit(300)
    assert Lz4Compress.uncompress(data) == b"abc" * 100
    limit(299)
    with pytest.raises(ValueError, match="exceeds 299 bytes"):
        Lz4Compress.uncompress(data)
    # a frame declaring more than it holds still fails in the library
    limit(1000)
    with pytest.raises(RuntimeError):
        Lz4Compress.uncompress(lz4_declaring(1000))


@pytest.mark.parametrize("size_limit", [64 * MiB, 2**70])
def test_many_empty_gzip_members_take_linear_time(limit, size_limit):
    import time

    limit(size_limit)
    data = gzip.compress(b"") * (4 * MiB // 20)  # 4 MiB of empty members
    start = time.perf_counter()
    assert GzipCompress.uncompress(data) == b""
    # quadratic copying of the rest at every member took about 25 s here
    assert time.perf_counter() - start < 4
    tail = gzip.compress(b"end")
    assert GzipCompress.uncompress(data[: 20 * 1000] + tail) == b"end"
