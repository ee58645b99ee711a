#include "cvt/proto_schema.hpp"
#include "cvt/call.hpp"

#include "cvt/cvt.hpp"

#include <string>

namespace cvt {
namespace {

std::string upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The pure-Python backend keeps each descriptor's body span, as generated modules set it.
void record_span(py::handle descriptor, const std::string &name, const Schema &schema) {
    for (std::size_t i = 0; i < schema.span_count; ++i) {
        if (name == schema.spans[i].name) {
            descriptor.attr(CVT_STR("_serialized_start")) = schema.spans[i].start;
            descriptor.attr(CVT_STR("_serialized_end")) = schema.spans[i].end;
            return;
        }
    }
}

} // namespace

void load_proto_schema(py::module_ &m, const Schema &schema) {
    cvt::def(m, "_b", [](py::object text) { return text.attr(CVT_STR("encode"))("latin-1"); });
    m.attr(CVT_STR("sys")) = py::module_::import("sys");
    py::module_ descriptor = py::module_::import("google.protobuf.descriptor");
    py::module_ message = py::module_::import("google.protobuf.message");
    py::module_ reflection = py::module_::import("google.protobuf.reflection");
    py::module_ symbol_database = py::module_::import("google.protobuf.symbol_database");
    m.attr(CVT_STR("_descriptor")) = descriptor;
    m.attr(CVT_STR("_message")) = message;
    m.attr(CVT_STR("_reflection")) = reflection;
    m.attr(CVT_STR("_symbol_database")) = symbol_database;
    m.attr(CVT_STR("descriptor_pb2")) = py::module_::import("google.protobuf.descriptor_pb2");

    py::object sym_db = cvt::invoke_method(symbol_database, CVT_STR("Default"));
    m.attr(CVT_STR("_sym_db")) = sym_db;
    py::object pool =
        py::module_::import("google.protobuf.descriptor_pool").attr(CVT_STR("Default"))();
    pool.attr(CVT_STR("AddSerializedFile"))(
        py::bytes(reinterpret_cast<const char *>(schema.data), schema.size));
    // AddSerializedFile's result differs between runtime versions; look the file up instead.
    py::object file = pool.attr(CVT_STR("FindFileByName"))(schema.file_name);
    m.attr(CVT_STR("DESCRIPTOR")) = file;
    cvt::invoke_method(sym_db, CVT_STR("RegisterFileDescriptor"), file);
    const bool python_backend = !descriptor.attr(CVT_STR("_USE_C_DESCRIPTORS")).cast<bool>();

    // Generated modules walk this mapping too; it keeps the order of the file.
    py::list messages =
        cvt::invoke_method(file.attr(CVT_STR("message_types_by_name")), CVT_STR("values"));
    for (py::handle desc : messages) {
        const std::string name = py::str(desc.attr(CVT_STR("name")));
        m.attr(("_" + upper(name)).c_str()) = desc;
        if (python_backend)
            record_span(desc, name, schema);
        for (py::handle enum_desc : desc.attr(CVT_STR("enum_types"))) {
            const std::string enum_name = py::str(enum_desc.attr(CVT_STR("name")));
            m.attr(("_" + upper(name) + "_" + upper(enum_name)).c_str()) = enum_desc;
            if (python_backend)
                record_span(enum_desc, name + "." + enum_name, schema);
            cvt::invoke_method(sym_db, CVT_STR("RegisterEnumDescriptor"), enum_desc);
        }
    }
    py::object metaclass = reflection.attr(CVT_STR("GeneratedProtocolMessageType"));
    py::object base = message.attr(CVT_STR("Message"));
    for (py::handle desc : messages) {
        py::dict ns;
        ns[CVT_STR("DESCRIPTOR")] = desc;
        ns[CVT_STR("__module__")] = schema.class_module;
        py::object name = desc.attr(CVT_STR("name"));
        py::object cls = metaclass(name, py::make_tuple(base), ns);
        m.attr(name) = cls;
        cvt::invoke_method(sym_db, CVT_STR("RegisterMessage"), cls);
    }
}

} // namespace cvt
