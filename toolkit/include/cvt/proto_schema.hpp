// Registers a compiled .proto schema with the protobuf runtime, as a generated module would.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>

namespace cvt {
namespace py = pybind11;

// The body span of a message or nested enum ("Msg" or "Msg.Enum") within the serialized file.
struct SchemaSpan {
    const char *name;
    int start;
    int end;
};

struct Schema {
    const char *file_name;        // "meta.proto"
    const char *class_module;     // __module__ of the message classes
    const unsigned char *data;    // serialized FileDescriptorProto
    std::size_t size;
    const SchemaSpan *spans;
    std::size_t span_count;
};

// Adds the file to the default descriptor pool, binds DESCRIPTOR, _sym_db, _b, the private
// upper-case descriptors and one message class per top-level message in `m`, and registers
// them in the default symbol database.
void load_proto_schema(py::module_ &m, const Schema &schema);

} // namespace cvt
