// Instrument codes: the exchange-first key and the rough kind of a code.
#include "normalize.hpp"

namespace normalize {

namespace {

// "000001.SZ" -> "SZ_000001"; anything that does not convert comes back as it is.
py::object normalize_symbol(py::object symbol) {
    try {
        py::object parts =
            cvt::get_attr(cvt::invoke_method(symbol, CVT_STR("strip")), CVT_STR("split"))(".");
        py::object exchange = parts[py::int_(1)], code = parts[py::int_(0)];
        py::object key = exchange + py::str("_") + code;
        return cvt::get_attr(key, CVT_STR("replace"))("-", "_");
    } catch (py::error_already_set &) {
        return symbol;
    } catch (const std::exception &) {
        return symbol;
    }
}

py::object get_symbol_type_rough(py::object symbol) {
    py::object startswith = cvt::get_attr(symbol, CVT_STR("startswith"));
    if (truthy(startswith("I")))
        return py::str("futures");
    if (truthy(startswith(py::make_tuple("5", "15", "16", "18"))))
        return py::str("fund");
    if (truthy(startswith(py::make_tuple("204", "1318"))))
        return py::str("repo");
    return py::str("stock");
}

} // namespace

void def_normalize_symbol(py::module_ &m) {
    cvt::def(m, "normalize_symbol", &normalize_symbol, py::arg("symbol"));
}

void def_get_symbol_type_rough(py::module_ &m) {
    cvt::def(m, "get_symbol_type_rough", &get_symbol_type_rough, "简单根据symbol判断股票类型\n    ",
             py::arg("symbol"));
}

} // namespace normalize
