import hashlib
import os
import subprocess
import sys

import pytest
from google.protobuf import descriptor_pb2, message, symbol_database
from google.protobuf.internal import api_implementation

from corvane.mod.tradeapi.sdk.protogen import auth_schema, meta_schema

FDP = descriptor_pb2.FieldDescriptorProto
STRING, BYTES, INT32, BOOL, UINT64, ENUM = (
    FDP.TYPE_STRING, FDP.TYPE_BYTES, FDP.TYPE_INT32, FDP.TYPE_BOOL, FDP.TYPE_UINT64,
    FDP.TYPE_ENUM,
)
CPP = {STRING: 9, BYTES: 9, INT32: 1, BOOL: 7, UINT64: 4, ENUM: 8}
CONFIRM_ENUM = ".gateway.auth.ProtocolConfirmRsp.EncryptionType"

# Written out by hand from the protocol, independent of the .proto sources.
META = ("meta.proto", "gateway", [
    ("RequestMeta", [("service_name", STRING), ("method_name", STRING), ("tracing_key", STRING),
                     ("method_type", INT32), ("context_id", STRING), ("channel_key", STRING),
                     ("service_type", INT32)]),
    ("ResponseMeta", [("error_code", INT32), ("error_text", BYTES), ("is_last", BOOL),
                      ("method_type", INT32), ("context_id", STRING), ("tracing_key", STRING),
                      ("service_name", STRING), ("method_name", STRING)]),
    ("PushMeta", [("method_type", INT32), ("method_name", STRING), ("service_name", STRING)]),
])
AUTH = ("auth.proto", "gateway.auth", [
    ("ProtocolConfirmReq", []),
    ("ProtocolConfirmRsp", [("protocol_type", ENUM), ("protocol_content", STRING),
                            ("compress_type", INT32), ("encryption_type", INT32)]),
    ("ProtocolAuthReq", [("content_pwd", STRING)]),
    ("ProtocolAuthRsp", [("code", INT32), ("message", STRING)]),
    ("ClientAuthReq", [(n, STRING) for n in ("auth_code", "pc_name", "host_name", "local_ip",
                                             "version", "mac", "bios", "system_info",
                                             "disk_no")]),
    ("ClientAuthRsp", [("code", INT32), ("message", STRING), ("socket_id", UINT64)]),
])
SCHEMAS = [
    pytest.param(meta_schema, META, 448,
                 "c95c806d1886c510881acf8b9ba3e1a32f54f3af8e9c824818853d4ae89a3b63",
                 {"RequestMeta": (24, 185), "ResponseMeta": (188, 364), "PushMeta": (366, 440)},
                 id="meta"),
    pytest.param(auth_schema, AUTH, 599,
                 "4cbfd9236028beed29bdd2af59ae57101c10e610e866438295e049f714a013ba",
                 {"ProtocolConfirmReq": (28, 48), "ProtocolConfirmRsp": (51, 261),
                  "ProtocolAuthReq": (263, 301), "ProtocolAuthRsp": (303, 351),
                  "ClientAuthReq": (354, 524), "ClientAuthRsp": (526, 591)},
                 id="auth"),
]


def expected_file(schema):
    name, package, messages = schema
    fdp = descriptor_pb2.FileDescriptorProto(name=name, package=package, syntax="proto3")
    for msg_name, fields in messages:
        msg = fdp.message_type.add(name=msg_name)
        for number, (field_name, kind) in enumerate(fields, 1):
            field = msg.field.add(name=field_name, number=number, label=FDP.LABEL_OPTIONAL,
                                  type=kind)
            if kind == ENUM:
                field.type_name = CONFIRM_ENUM
        if msg_name == "ProtocolConfirmRsp":
            enum = msg.enum_type.add(name="EncryptionType")
            enum.value.add(name="RSA_DES", number=0)
            enum.value.add(name="RSA_AES", number=1)
    return fdp


@pytest.mark.parametrize("module, schema, size, digest, spans", SCHEMAS)
def test_serialized_file(module, schema, size, digest, spans):
    data = module.DESCRIPTOR.serialized_pb
    assert len(data) == size and hashlib.sha256(data).hexdigest() == digest
    expected = expected_file(schema)
    assert descriptor_pb2.FileDescriptorProto.FromString(data) == expected
    assert data == expected.SerializeToString()
    for msg in expected.message_type:
        start, end = spans[msg.name]
        assert descriptor_pb2.DescriptorProto.FromString(data[start:end]) == msg
        if api_implementation.Type() == "python":
            desc = getattr(module, "_" + msg.name.upper())
            assert (desc._serialized_start, desc._serialized_end) == (start, end)
    if module is auth_schema:
        enum_body = data[219:261]
        assert descriptor_pb2.EnumDescriptorProto.FromString(enum_body).name == "EncryptionType"
    assert module._b("\x00\xe9\xff") == b"\x00\xe9\xff"


@pytest.mark.parametrize("module, schema, size, digest, spans", SCHEMAS)
def test_descriptors_and_classes(module, schema, size, digest, spans):
    file_name, package, messages = schema
    stem = file_name.split(".")[0] + "_schema"
    file = module.DESCRIPTOR
    assert (file.name, file.package) == (file_name, package)
    assert list(file.message_types_by_name) == [name for name, _ in messages]
    sym_db = symbol_database.Default()
    assert module._sym_db is sym_db
    for msg_name, fields in messages:
        cls = getattr(module, msg_name)
        desc = getattr(module, "_" + msg_name.upper())
        assert cls.DESCRIPTOR is desc and file.message_types_by_name[msg_name] is desc
        # The upb backend's metaclass puts its own base in front of Message.
        assert message.Message in cls.__bases__ and cls.__module__ == stem
        assert sym_db.GetSymbol(package + "." + msg_name) is cls
        assert desc.full_name == package + "." + msg_name and desc.containing_type is None
        got = [(f.name, f.full_name, f.index, f.number, f.type, f.cpp_type, f.label,
                f.has_default_value, f.message_type) for f in desc.fields]
        want = [(n, desc.full_name + "." + n, i, i + 1, t, CPP[t], FDP.LABEL_OPTIONAL, False,
                 None) for i, (n, t) in enumerate(fields)]
        assert got == want
        assert cls().SerializeToString() == b""


def test_nested_enum():
    enum = auth_schema._PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE
    assert enum.full_name == "gateway.auth.ProtocolConfirmRsp.EncryptionType"
    assert [(v.name, v.number, v.index) for v in enum.values] == [
        ("RSA_DES", 0, 0), ("RSA_AES", 1, 1)]
    assert enum.containing_type is auth_schema._PROTOCOLCONFIRMRSP
    assert auth_schema._PROTOCOLCONFIRMRSP.fields_by_name["protocol_type"].enum_type is enum
    rsp = auth_schema.ProtocolConfirmRsp
    assert (rsp.RSA_DES, rsp.RSA_AES) == (0, 1)
    assert rsp.EncryptionType.Name(1) == "RSA_AES"
    assert symbol_database.Default().pool.FindEnumTypeByName(enum.full_name) is enum


M, A = meta_schema, auth_schema
LOGIN = b"\x0a\x0brpc.account\x12\x09user_auth\x2a\x013"


@pytest.mark.parametrize(
    "cls, fields, wire",
    [
        (M.RequestMeta, {}, b""),
        (M.RequestMeta, {"context_id": "0"}, b"\x2a\x01\x30"),
        (M.RequestMeta, {"service_name": "rpc.account", "method_name": "user_auth",
                         "context_id": "3"}, LOGIN),
        (M.RequestMeta, {"context_id": "7", "channel_key": "1234", "service_type": 2**30},
         b"\x2a\x017\x32\x041234\x38\x80\x80\x80\x80\x04"),
        (M.RequestMeta, {"method_type": -1}, b"\x20" + b"\xff" * 9 + b"\x01"),
        (M.ResponseMeta, {"error_code": 5, "error_text": "失败".encode(), "is_last": True,
                          "context_id": "9"},
         b"\x08\x05\x12\x06" + "失败".encode() + b"\x18\x01\x2a\x019"),
        (M.ResponseMeta, {"service_name": "s", "method_name": "m"}, b"\x3a\x01s\x42\x01m"),
        (M.PushMeta, {"method_type": 2, "method_name": "m", "service_name": "s"},
         b"\x08\x02\x12\x01m\x1a\x01s"),
        (A.ProtocolConfirmReq, {}, b""),
        (A.ProtocolConfirmRsp, {"protocol_type": 1, "protocol_content": "K", "compress_type": 3,
                                "encryption_type": 3}, b"\x08\x01\x12\x01K\x18\x03\x20\x03"),
        (A.ProtocolAuthReq, {"content_pwd": "aB3dE6gH"}, b"\x0a\x08aB3dE6gH"),
        (A.ProtocolAuthRsp, {"code": 1, "message": "no"}, b"\x08\x01\x12\x02no"),
        (A.ClientAuthReq, {}, b""),
        (A.ClientAuthReq, {"auth_code": b"abc", "disk_no": "d"}, b"\x0a\x03abc\x4a\x01d"),
        (A.ClientAuthRsp, {"socket_id": 2**64 - 1}, b"\x18" + b"\xff" * 9 + b"\x01"),
    ],
)
def test_wire_vectors(cls, fields, wire):
    msg = cls(**fields)
    assert msg.SerializeToString() == wire
    parsed = cls.FromString(wire)
    assert parsed == msg
    for name, value in fields.items():
        expect = value.decode() if isinstance(value, bytes) and name != "error_text" else value
        assert getattr(parsed, name) == expect


def test_empty_replies_read_as_defaults():
    confirm = A.ProtocolConfirmRsp()
    confirm.ParseFromString(b"")
    assert (confirm.protocol_type, confirm.protocol_content, confirm.compress_type,
            confirm.encryption_type) == (A.ProtocolConfirmRsp.RSA_DES, "", 0, 0)
    meta = M.ResponseMeta.FromString(b"")
    assert (meta.error_code, meta.error_text, meta.is_last, meta.context_id) == (0, b"", False, "")
    assert A.ClientAuthRsp.FromString(b"").code == 0


@pytest.mark.parametrize(
    "build, error",
    [
        (lambda: M.RequestMeta(service_type=2**31), ValueError),
        (lambda: M.RequestMeta(method_type=-(2**31) - 1), ValueError),
        (lambda: A.ClientAuthRsp(socket_id=2**64), ValueError),
        (lambda: A.ClientAuthRsp(socket_id=-1), ValueError),
        (lambda: M.RequestMeta(bogus=1), ValueError),
        (lambda: A.ClientAuthReq(user="x"), ValueError),
        (lambda: M.RequestMeta(context_id=5), TypeError),
        (lambda: M.ResponseMeta(error_text="text"), TypeError),
        (lambda: A.ClientAuthReq(auth_code=b"\xff"), ValueError),
        (lambda: M.ResponseMeta.FromString(b"\x12\x05ab"), message.DecodeError),
        (lambda: A.ProtocolConfirmRsp.FromString(b"\xff\xff"), message.DecodeError),
    ],
)
def test_bad_values_raise(build, error):
    with pytest.raises(error):
        build()


def test_unknown_attribute_raises():
    msg = M.RequestMeta()
    with pytest.raises(AttributeError):
        msg.bogus = 1
    with pytest.raises(ValueError):
        msg.service_type = 2**31


def test_reply_order_does_not_matter():
    replies = [M.ResponseMeta(context_id=c, is_last=True).SerializeToString() for c in "76"]
    by_id = {M.ResponseMeta.FromString(r).context_id: r for r in replies}
    assert M.ResponseMeta.FromString(by_id["6"]).context_id == "6"


def test_backend_in_use():
    wanted = os.environ.get("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION")
    if wanted:
        assert api_implementation.Type() == wanted


def test_pure_python_backend():
    env = dict(os.environ, PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION="python")
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
         "-k", "not pure_python_backend"],
        cwd=os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))),
        env=env, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert " passed" in proc.stdout and "failed" not in proc.stdout
