import enum

import pytest

from corvane.mod.tradeapi.sdk.common import enums, lumora_enums

GATEWAY = {
    "CompressType": [("Normal", 0), ("Snappy", 1), ("Zip", 2), ("LZ", 3)],
    "ProtocolType": [("Json", 0), ("Protobuf", 1), ("Binary", 2)],
    "EncryptionType": [
        ("Normal", 0), ("Base64", 1), ("RsaBase64", 2), ("DesBase64", 3), ("AesBase64", 4),
    ],
    "PacketType": [
        ("NONE", 0), ("ProtocolConfirm", 1), ("ProtocolAuth", 2), ("Auth", 3), ("Login", 4),
        ("Logout", 5), ("Heartbeat", 6), ("Request", 7), ("Response", 8), ("Push", 9),
        ("Notice", 10), ("Upload", 11), ("kill", 12),
    ],
}
LUMORA = [("Request", 1), ("Response", 2), ("Push", 4)]

CASES = [(enums, name, members) for name, members in GATEWAY.items()] + [
    (lumora_enums, "PacketType", LUMORA)
]


@pytest.mark.parametrize("module, name, members", CASES)
def test_members_in_order(module, name, members):
    cls = getattr(module, name)
    assert issubclass(cls, enum.Enum) and not issubclass(cls, int)
    assert [(m.name, m.value) for m in cls] == members
    assert cls.__module__ == module.__name__ and cls.__qualname__ == name
    for member_name, value in members:
        member = cls(value)
        assert member is cls[member_name] and member is getattr(cls, member_name)
        assert member != value and bool(member)


@pytest.mark.parametrize(
    "cls, code",
    [
        (enums.PacketType, 13), (enums.PacketType, 255), (enums.ProtocolType, 3),
        (enums.CompressType, 4), (enums.EncryptionType, 5), (enums.EncryptionType, -1),
        (lumora_enums.PacketType, 0), (lumora_enums.PacketType, 3), (lumora_enums.PacketType, 5),
        (enums.CompressType, "1"), (enums.CompressType, 1.5),
    ],
)
def test_unknown_code_raises(cls, code):
    with pytest.raises(ValueError):
        cls(code)


def test_modules_hold_only_their_enumerations():
    assert [n for n in vars(enums) if not n.startswith("__")] == list(GATEWAY)
    assert [n for n in vars(lumora_enums) if not n.startswith("__")] == ["PacketType"]


def test_members_of_different_enumerations_differ():
    assert enums.CompressType.Normal != enums.EncryptionType.Normal
    assert enums.PacketType.Login != lumora_enums.PacketType.Push  # both 4
    assert enums.PacketType.Request != lumora_enums.PacketType.Request
    table = {enums.CompressType.Zip: "gzip"}
    assert table.get(enums.CompressType.Zip) == "gzip"
    assert table.get(2) is None and table.get(enums.EncryptionType.RsaBase64) is None
