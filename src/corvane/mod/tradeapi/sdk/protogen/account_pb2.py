"""Account messages of the gateway (stand-in): the user login request and its answer.

    message UserAuthReq { string client_id = 1; string password = 2; }
    message UserAuthRsp { int32 code = 1; bytes message = 2; }
"""
from google.protobuf import descriptor_pb2, descriptor_pool
from google.protobuf.internal import builder

_F = descriptor_pb2.FieldDescriptorProto


def _file():
    proto = descriptor_pb2.FileDescriptorProto(
        name="account.proto", package="gateway.account", syntax="proto3"
    )
    req = proto.message_type.add(name="UserAuthReq")
    req.field.add(name="client_id", number=1, type=_F.TYPE_STRING, label=_F.LABEL_OPTIONAL)
    req.field.add(name="password", number=2, type=_F.TYPE_STRING, label=_F.LABEL_OPTIONAL)
    rsp = proto.message_type.add(name="UserAuthRsp")
    rsp.field.add(name="code", number=1, type=_F.TYPE_INT32, label=_F.LABEL_OPTIONAL)
    rsp.field.add(name="message", number=2, type=_F.TYPE_BYTES, label=_F.LABEL_OPTIONAL)
    return proto.SerializeToString()


DESCRIPTOR = descriptor_pool.Default().AddSerializedFile(_file())
builder.BuildMessageAndEnumDescriptors(DESCRIPTOR, globals())
builder.BuildTopDescriptorsAndMessages(DESCRIPTOR, __name__, globals())
