"""Compiles a .proto file and writes its serialized FileDescriptorProto as a C++ include.

The bytes are the form a language generator embeds (no json_name, no source info), so
protoc's descriptor set is normalised first. Each message (and nested enum) also gets the
span of its own body within the bytes, as the pure-Python runtime records them.

usage: proto_descriptor.py <file.proto> <out.inc>
"""

import os
import sys
import tempfile

from google.protobuf import descriptor_pb2
from grpc_tools import protoc


def _varint_len(n):
    size = 1
    while n >= 0x80:
        n >>= 7
        size += 1
    return size


def _body_span(prefix_len, body_len):
    # One tag byte (field numbers below 16) and the length varint precede the body.
    start = prefix_len + 1 + _varint_len(body_len)
    return start, start + body_len


def compile_proto(path):
    include, name = os.path.split(os.path.abspath(path))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        rc = protoc.main(["protoc", "-I" + include, "--descriptor_set_out=" + out, name])
        if rc != 0:
            raise SystemExit("protoc failed on %s" % path)
        with open(out, "rb") as f:
            fds = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    if len(fds.file) != 1:
        raise SystemExit("expected one file in the descriptor set of %s" % path)
    fdp = fds.file[0]
    for msg in fdp.message_type:
        for field in msg.field:
            field.ClearField("json_name")
    fdp.ClearField("source_code_info")
    return fdp


def spans(fdp, data):
    out = []
    head = descriptor_pb2.FileDescriptorProto(name=fdp.name, package=fdp.package)
    head.dependency.extend(fdp.dependency)
    for i, msg in enumerate(fdp.message_type):
        prefix = descriptor_pb2.FileDescriptorProto()
        prefix.CopyFrom(head)
        prefix.message_type.extend(fdp.message_type[:i])
        body = msg.SerializeToString()
        start, end = _body_span(prefix.ByteSize(), len(body))
        assert data[start:end] == body
        out.append((msg.name, start, end))
        for j, enum in enumerate(msg.enum_type):
            inner = descriptor_pb2.DescriptorProto(name=msg.name)
            inner.field.extend(msg.field)
            inner.nested_type.extend(msg.nested_type)
            inner.enum_type.extend(msg.enum_type[:j])
            ebody = enum.SerializeToString()
            estart, eend = _body_span(inner.ByteSize(), len(ebody))
            assert data[start + estart:start + eend] == ebody
            out.append((msg.name + "." + enum.name, start + estart, start + eend))
    return out


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    fdp = compile_proto(argv[1])
    data = fdp.SerializeToString()
    lines = [
        "// Generated from %s by tools/proto_descriptor.py; do not edit." % fdp.name,
        "static const unsigned char kSerializedFile[%d] = {" % len(data),
    ]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    lines.append("static const cvt::SchemaSpan kSpans[] = {")
    for name, start, end in spans(fdp, data):
        lines.append('    {"%s", %d, %d},' % (name, start, end))
    lines.append("};")
    text = "\n".join(lines) + "\n"
    # Leave an unchanged file alone so dependents are not rebuilt.
    try:
        with open(argv[2]) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(argv[2], "w") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
