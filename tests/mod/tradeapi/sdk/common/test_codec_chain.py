import json

import pytest

from corvane.mod.tradeapi.sdk.common.compress import compress_facory, support_compress
from corvane.mod.tradeapi.sdk.common.encryption import encryption_factory
from corvane.mod.tradeapi.sdk.common.enums import EncryptionType

# A gateway payload as the session handles it: compress then encipher on sending, decipher
# then decompress on receipt, the codecs looked up by member and called with the session's
# arguments only (the key is None for the ciphers that take none).
KEYS = [(EncryptionType.Normal, None), (EncryptionType.Base64, None),
        (EncryptionType.DesBase64, "a1B2c3D4")]
PAYLOADS = [b"", b"\x00\x01" * 300, json.dumps({"名": [1, 2]}, ensure_ascii=False)]


@pytest.mark.parametrize("compress_type", list(support_compress))
@pytest.mark.parametrize("encryption_type, key", KEYS)
@pytest.mark.parametrize("payload", PAYLOADS)
def test_payload_survives_the_session_chain(compress_type, encryption_type, key, payload):
    codec, cipher = compress_facory(compress_type), encryption_factory(encryption_type)
    wire = cipher.encode(codec.compress(payload), key)
    assert isinstance(wire, bytes)
    back = codec.uncompress(cipher.decode(wire, key))
    assert isinstance(back, bytes)
    assert back == (payload.encode() if isinstance(payload, str) else payload)
