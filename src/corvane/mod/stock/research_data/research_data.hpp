// Research data functions: shared helpers of the module's sources.
#pragma once
#include <string>

#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

namespace research {

namespace py = pybind11;
using cvt::global;
using cvt::steal;
using cvt::truthy;

// ZMInvalidArgument with `message`.
[[noreturn]] void invalid(const py::object &message);
// `template.format(value)`.
py::object format(const char *text, py::handle value);
// The nanosecond value of pandas' Timestamp of `value`, or None for a false value.
py::object ns_or_none(py::handle value);
// pandas' Timestamp of `value`.
py::object timestamp(py::handle value);
bool is_str(py::handle value);
bool is_list(py::handle value);
// `a == b` as Python tests it.
bool equals(py::handle a, py::handle b);
// `len(value)`.
Py_ssize_t length(py::handle value);
// The data proxy's data source.
py::object data_source();
// The default day: the previous execution day of the run's trading time, or of now.
py::object default_day();

void def_prices(py::module_ &m);
void def_candles(py::module_ &m);
void def_minutes(py::module_ &m);
void def_futures(py::module_ &m);
void def_listings(py::module_ &m);

} // namespace research

namespace research {
// Binds `fn` under `name` wrapped by `accepts(*checks)`; a check is a builtin type name
// ("str", "list", "int"), "str|list", or "date" for a new DateValidator.
void def_validated(py::module_ &m, const char *name, py::object fn,
                   std::initializer_list<const char *> checks);
} // namespace research

namespace research {
// `frame[name] = value` through the bound method: pandas reads a low reference count on a
// plain item assignment as chained assignment and warns.
inline void set_column(py::handle frame, py::handle name, py::handle value) {
    frame.attr(CVT_STR("__setitem__"))(name, value);
}
} // namespace research
