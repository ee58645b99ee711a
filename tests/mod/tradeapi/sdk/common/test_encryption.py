import base64
import binascii
import os
import random
import shutil
import subprocess

import pytest
from Crypto.Cipher import DES, PKCS1_v1_5
from Crypto.PublicKey import RSA

from corvane.mod.tradeapi.sdk.common import encryption
from corvane.mod.tradeapi.sdk.common.encryption import (
    EncryptionBase64,
    EncryptionDesBase64,
    EncryptionNormal,
    EncryptionRsaBase64,
    encryption_factory,
    support_encryption,
)
from corvane.mod.tradeapi.sdk.common.enums import CompressType, EncryptionType

ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


@pytest.fixture(autouse=True)
def empty_caches():
    for cls in (EncryptionRsaBase64, EncryptionDesBase64):
        cls.key_store.clear()
    yield


@pytest.fixture(scope="module")
def rsa_key():
    return RSA.generate(1024)


def session_key(rng):
    return "".join(rng.sample(ALPHABET, 8))


def test_table_and_factory():
    assert list(support_encryption.items()) == [
        (EncryptionType.Normal, EncryptionNormal),
        (EncryptionType.Base64, EncryptionBase64),
        (EncryptionType.RsaBase64, EncryptionRsaBase64),
        (EncryptionType.DesBase64, EncryptionDesBase64),
    ]
    assert encryption_factory(EncryptionType.DesBase64) is EncryptionDesBase64
    assert encryption_factory(encryption_type=EncryptionType.Normal) is EncryptionNormal
    for cls in support_encryption.values():
        assert cls.__bases__ == (object,)
    assert EncryptionDesBase64.__doc__ == "des ecb加密\npadding: PKCS5"
    assert EncryptionDesBase64._block_size == 8
    assert EncryptionRsaBase64.key_store is not EncryptionDesBase64.key_store


@pytest.mark.parametrize("key", [3, EncryptionType.AesBase64, CompressType.Normal, "DesBase64"])
def test_factory_unknown_key(key):
    with pytest.raises(KeyError) as err:
        encryption_factory(key)
    assert err.value.args == (key,)


def test_normal_is_identity():
    value = object()
    assert EncryptionNormal.encode(value, "key") is value
    assert EncryptionNormal.decode(value, None, 1) is value
    assert EncryptionNormal.encode(s=value) is value
    with pytest.raises(TypeError):
        EncryptionNormal.encode(value, key="k")


@pytest.mark.parametrize("n", range(0, 41))
def test_base64_matches_host(n):
    data = os.urandom(n)
    encoded = EncryptionBase64.encode(data)
    assert encoded == base64.b64encode(data) and type(encoded) is bytes
    assert EncryptionBase64.encode(bytearray(data), "ignored") == encoded
    assert EncryptionBase64.decode(encoded, "ignored") == data
    assert EncryptionBase64.decode(encoded.decode()) == data


def test_base64_lenient_decode_and_errors():
    assert EncryptionBase64.decode(b"YW\nJj*") == b"abc"
    assert EncryptionBase64.decode(b"") == b""
    with pytest.raises(binascii.Error):
        EncryptionBase64.decode(b"YWJ")
    with pytest.raises(ValueError):
        EncryptionBase64.decode("YWJj\u00e9")
    with pytest.raises(TypeError):
        EncryptionBase64.encode("text")


def des_oracle(data, key):
    count = 8 - len(data) % 8
    return base64.b64encode(DES.new(key.encode(), DES.MODE_ECB).encrypt(data + bytes([count]) * count))


@pytest.mark.parametrize("n", range(0, 41))
def test_des_matches_library_and_round_trips(n):
    rng = random.Random(n)
    key = session_key(rng)
    data = bytes(rng.randrange(256) for _ in range(n))
    encoded = EncryptionDesBase64.encode(data, key)
    assert encoded == des_oracle(data, key)
    assert len(base64.b64decode(encoded)) == 8 * (n // 8 + 1)
    assert EncryptionDesBase64.decode(encoded, key) == data
    assert EncryptionDesBase64.decode(encoded.decode(), key) == data
    assert list(EncryptionDesBase64.key_store) == [key]


@pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl")
@pytest.mark.parametrize("seed", range(6))
def test_des_matches_openssl(seed):
    rng = random.Random(1000 + seed)
    key = session_key(rng)
    data = bytes(rng.randrange(256) for _ in range(rng.randrange(41)))
    proc = subprocess.run(
        ["openssl", "enc", "-des-ecb", "-provider", "legacy", "-provider", "default",
         "-K", key.encode().hex(), "-nosalt", "-A", "-base64"],
        input=data, capture_output=True, check=False,
    )
    if proc.returncode != 0:
        pytest.skip("openssl has no DES: " + proc.stderr.decode(errors="replace"))
    assert EncryptionDesBase64.encode(data, key) == proc.stdout.strip()


@pytest.mark.parametrize("n, chars", [(0, 12), (7, 12), (8, 24), (15, 24), (16, 32)])
def test_des_sizes(n, chars):
    assert len(EncryptionDesBase64.encode(b"x" * n, "k1k2k3k4")) == chars


@pytest.mark.parametrize("code", [b"", "", None])
def test_des_decode_of_nothing_is_untouched(code):
    assert EncryptionDesBase64.decode(code, "not-a-valid-key") is code
    assert len(EncryptionDesBase64.key_store) == 0


def raw_block(plain, key="abcdefgh"):
    return base64.b64encode(DES.new(key.encode(), DES.MODE_ECB).encrypt(plain))


@pytest.mark.parametrize(
    "plain",
    [
        b"1234567\x00",                    # count 0
        b"1234567\x09",                    # count beyond a block
        b"\x10" * 16,                      # count 16 across two blocks
        b"12345\x02\x03\x03",              # padding bytes differ from the count
        b"1234\x01\x04\x04\x04",
    ],
)
def test_des_decode_refuses_malformed_padding(plain):
    with pytest.raises(ValueError, match="padding"):
        EncryptionDesBase64.decode(raw_block(plain), "abcdefgh")


def test_des_decode_keeps_valid_padding():
    assert EncryptionDesBase64.decode(raw_block(b"\x08" * 8), "abcdefgh") == b""
    assert EncryptionDesBase64.decode(raw_block(b"abcdefg\x01"), "abcdefgh") == b"abcdefg"


def test_des_wrong_key_raises_instead_of_garbage():
    encoded = EncryptionDesBase64.encode(b'{"auth": "secret code"}', "abcdefgh")
    with pytest.raises(ValueError, match="padding"):
        EncryptionDesBase64.decode(encoded, "zyxwvuts")


@pytest.mark.parametrize(
    "code, error",
    [(b"AAAA", ValueError), (b"****", IndexError), (b"AAA", binascii.Error)],
)
def test_des_decode_errors(code, error):
    with pytest.raises(error):
        EncryptionDesBase64.decode(code, "abcdefgh")


@pytest.mark.parametrize("key", ["1234567", "123456789", "1234567é", ""])
def test_des_bad_key_is_never_cached(key):
    for call in (EncryptionDesBase64.encode, EncryptionDesBase64.decode):
        with pytest.raises(ValueError) as err:
            call(b"payload0", key)
        if key:
            assert key not in str(err.value)
    assert len(EncryptionDesBase64.key_store) == 0
    assert EncryptionDesBase64.decode(EncryptionDesBase64.encode(b"x", "abcdefgh"), "abcdefgh") == b"x"


def test_des_argument_errors():
    with pytest.raises(AttributeError):
        EncryptionDesBase64.encode(b"x", b"abcdefgh")
    with pytest.raises(TypeError):
        EncryptionDesBase64.encode("text", "abcdefgh")
    with pytest.raises(TypeError):
        EncryptionDesBase64.encode(b"x", "abcdefgh", "extra")
    assert EncryptionDesBase64.encode(code=b"x", token="abcdefgh") == des_oracle(b"x", "abcdefgh")
    assert list(EncryptionDesBase64.key_store) == ["abcdefgh"]


def test_rsa_round_trip_and_random_padding(rsa_key):
    public = rsa_key.publickey().export_key().decode()
    private = rsa_key.export_key()
    k = rsa_key.size_in_bytes()
    first = EncryptionRsaBase64.encode(b"aB3dE6gH", public)
    second = EncryptionRsaBase64.encode(b"aB3dE6gH", public)
    assert first != second
    assert len(base64.b64decode(first)) == len(base64.b64decode(second)) == k
    assert PKCS1_v1_5.new(rsa_key).decrypt(base64.b64decode(first), None) == b"aB3dE6gH"
    assert EncryptionRsaBase64.decode(first, private) == b"aB3dE6gH"
    assert EncryptionRsaBase64.decode(second.decode(), private) == b"aB3dE6gH"
    assert EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(b"", public), private) == b""
    assert len(EncryptionRsaBase64.key_store) == 2


def test_rsa_decode_short_block_raises(rsa_key):
    with pytest.raises(ValueError):
        EncryptionRsaBase64.decode(base64.b64encode(b"short"), rsa_key.export_key())


def test_rsa_size_limit(rsa_key):
    public = rsa_key.publickey().export_key(format="DER")
    k = rsa_key.size_in_bytes()
    assert EncryptionRsaBase64.decode(
        EncryptionRsaBase64.encode(b"x" * (k - 11), public), rsa_key.export_key()) == b"x" * (k - 11)
    with pytest.raises(ValueError):
        EncryptionRsaBase64.encode(b"x" * (k - 10), public)
    assert public in EncryptionRsaBase64.key_store


@pytest.mark.parametrize(
    "encoded_message, expected",
    [
        (lambda k: b"\x00\x01" + b"\xff" * (k - 2), "ERROR"),  # signature block type
        (lambda k: b"\x00\x02" + b"\xff" * (k - 2), "ERROR"),  # no separator
        (lambda k: b"\x00\x02\x07\x07\x07\x00" + b"\xff" * (k - 6), "ERROR"),  # short padding
        (lambda k: b"\x00\x02" + b"\xff" * (k - 3) + b"\x00", b""),  # valid, empty message
    ],
)
def test_rsa_padding_check(rsa_key, encoded_message, expected):
    k = rsa_key.size_in_bytes()
    block = pow(int.from_bytes(encoded_message(k), "big"), rsa_key.e, rsa_key.n)
    data = base64.b64encode(block.to_bytes(k, "big"))
    assert EncryptionRsaBase64.decode(data, rsa_key.export_key()) == expected


def test_rsa_cache_keys(rsa_key):
    text = rsa_key.publickey().export_key().decode()
    EncryptionRsaBase64.encode(b"a", text)
    EncryptionRsaBase64.encode(b"a", text.encode())
    EncryptionRsaBase64.encode(b"a", text)
    assert len(EncryptionRsaBase64.key_store) == 2
    with pytest.raises(ValueError) as err:
        EncryptionRsaBase64.encode(b"a", "-----BEGIN PUBLIC KEY-----\nnot a key\n")
    assert "not a key" not in str(err.value)
    assert len(EncryptionRsaBase64.key_store) == 2


def test_caches_never_show_keys(rsa_key):
    private = rsa_key.export_key().decode()
    EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(b"a", rsa_key.publickey().export_key()),
                               private)
    EncryptionDesBase64.encode(b"a", "Sk3yT0ps")
    for store in (EncryptionRsaBase64.key_store, EncryptionDesBase64.key_store):
        assert isinstance(store, dict)
        for text in (repr(store), str(store), format(store), repr(vars(encryption))):
            assert "Sk3yT0ps" not in text and "PRIVATE" not in text and "PUBLIC" not in text
    assert repr(EncryptionDesBase64.key_store) == "<key store: 1 entries>"


def test_module_needs_the_cipher_library(run_python):
    proc = run_python(
        """
        import sys
        sys.modules["Crypto"] = None
        from corvane.mod.tradeapi.sdk.common import encryption
        """,
        check=False,
    )
    assert proc.returncode != 0 and "ModuleNotFoundError" in proc.stderr


@pytest.mark.parametrize("code", [b"", b"abc", b"12345678", b"x" * 17])
def test_des_pads_to_the_block_size_of_the_class_it_is_called_on(code, monkeypatch):
    class Wide(EncryptionDesBase64):
        _block_size = 16

    plain = DES.new(b"abcdefgh", DES.MODE_ECB).decrypt(base64.b64decode(Wide.encode(code, "abcdefgh")))
    n = 16 - len(code) % 16
    assert plain == code + bytes([n]) * n
    assert Wide.decode(Wide.encode(code, "abcdefgh"), "abcdefgh") == code

    monkeypatch.setattr(EncryptionDesBase64, "_block_size", 16)
    assert EncryptionDesBase64.encode(code, "abcdefgh") == Wide.encode(code, "abcdefgh")
