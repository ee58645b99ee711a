/*
 * Builds inside an extension module what a protoc-generated Python module defines. It imports the
 * protobuf runtime modules and binds them under the names generated code uses. It then adds the
 * Schema's serialized file to the default pool, publishes DESCRIPTOR and registers the file with
 * the default symbol database. A first pass binds each message descriptor and its enums under
 * upper-cased private names, recording body spans when the pure-Python backend is active, and
 * registers the enums. A second pass over the same list creates one message class per descriptor
 * through the generated-message metaclass and registers it.
 */
#include "cvt/proto_schema.hpp"
#include "cvt/call.hpp"

#include "cvt/cvt.hpp"

#include <string>

namespace cvt {
namespace {

// Upper-cases ASCII letters only and leaves every other byte as it is; e.g. "order_book" becomes
// "ORDER_BOOK".
std::string upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The pure-Python backend keeps each descriptor's body span, as generated modules set it.
void record_span(py::handle descriptor, const std::string &name, const Schema &schema) {
    // Linear search by full name, "Msg" or "Msg.Enum"; a name with no entry leaves the descriptor
    // without span attributes.
    for (std::size_t i = 0; i < schema.span_count; ++i) {
        if (name == schema.spans[i].name) {
            cvt::set_attr(descriptor, CVT_STR("_serialized_start"), schema.spans[i].start);
            cvt::set_attr(descriptor, CVT_STR("_serialized_end"), schema.spans[i].end);
            return;
        }
    }
}

} // namespace

void load_proto_schema(py::module_ &m, const Schema &schema) {
    cvt::def(m, "_b",
             [](py::object text) { return cvt::get_attr(text, CVT_STR("encode"))("latin-1"); });
    cvt::set_attr(m, CVT_STR("sys"), py::module_::import("sys"));
    py::module_ descriptor = py::module_::import("google.protobuf.descriptor");
    py::module_ message = py::module_::import("google.protobuf.message");
    py::module_ reflection = py::module_::import("google.protobuf.reflection");
    py::module_ symbol_database = py::module_::import("google.protobuf.symbol_database");
    cvt::set_attr(m, CVT_STR("_descriptor"), descriptor);
    cvt::set_attr(m, CVT_STR("_message"), message);
    cvt::set_attr(m, CVT_STR("_reflection"), reflection);
    cvt::set_attr(m, CVT_STR("_symbol_database"), symbol_database);
    cvt::set_attr(m, CVT_STR("descriptor_pb2"),
                  py::module_::import("google.protobuf.descriptor_pb2"));

    py::object sym_db = cvt::invoke_method(symbol_database, CVT_STR("Default"));
    cvt::set_attr(m, CVT_STR("_sym_db"), sym_db);
    py::object pool =
        cvt::get_attr(py::module_::import("google.protobuf.descriptor_pool"), CVT_STR("Default"))();
    cvt::get_attr(pool, CVT_STR("AddSerializedFile"))(
        py::bytes(reinterpret_cast<const char *>(schema.data), schema.size));
    // AddSerializedFile's result differs between runtime versions; look the file up instead.
    py::object file = cvt::get_attr(pool, CVT_STR("FindFileByName"))(schema.file_name);
    cvt::set_attr(m, CVT_STR("DESCRIPTOR"), file);
    cvt::invoke_method(sym_db, CVT_STR("RegisterFileDescriptor"), file);
    // _USE_C_DESCRIPTORS is false when the pure-Python implementation is in use; only then are
    // spans recorded.
    const bool python_backend =
        !cvt::get_attr(descriptor, CVT_STR("_USE_C_DESCRIPTORS")).cast<bool>();

    // Generated modules walk this mapping too; it keeps the order of the file.
    py::list messages = cvt::invoke_method(cvt::get_attr(file, CVT_STR("message_types_by_name")),
                                           CVT_STR("values"));
    for (py::handle desc : messages) {
        const std::string name = py::str(cvt::get_attr(desc, CVT_STR("name")));
        // E.g. message "Quote" is bound as "_QUOTE", and its enum "Side" as "_QUOTE_SIDE".
        m.attr(("_" + upper(name)).c_str()) = desc;
        if (python_backend)
            record_span(desc, name, schema);
        for (py::handle enum_desc : cvt::get_attr(desc, CVT_STR("enum_types"))) {
            const std::string enum_name = py::str(cvt::get_attr(enum_desc, CVT_STR("name")));
            m.attr(("_" + upper(name) + "_" + upper(enum_name)).c_str()) = enum_desc;
            if (python_backend)
                record_span(enum_desc, name + "." + enum_name, schema);
            cvt::invoke_method(sym_db, CVT_STR("RegisterEnumDescriptor"), enum_desc);
        }
    }
    py::object metaclass = cvt::get_attr(reflection, CVT_STR("GeneratedProtocolMessageType"));
    py::object base = cvt::get_attr(message, CVT_STR("Message"));
    for (py::handle desc : messages) {
        py::dict ns;
        ns[CVT_STR("DESCRIPTOR")] = desc;
        ns[CVT_STR("__module__")] = schema.class_module;
        py::object name = cvt::get_attr(desc, CVT_STR("name"));
        // Calling the metaclass with (name, (Message,), namespace) does what a class statement
        // would; the namespace carries DESCRIPTOR and __module__ for it to read.
        py::object cls = metaclass(name, py::make_tuple(base), ns);
        m.attr(name) = cls;
        cvt::invoke_method(sym_db, CVT_STR("RegisterMessage"), cls);
    }
}

} // namespace cvt
