// Shared declarations of the normalize module's parts.
#pragma once
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"

namespace normalize {
namespace py = pybind11;

// A module-level name of normalize (pd, np, compiler, ...), read on every call so that
// callers may rebind it.
py::object global(const char *name);

// Takes ownership of a new reference from the C API; a null one raises the pending error.
inline py::object steal(PyObject *o) {
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

using cvt::truthy;

void def_normalize_symbol(py::module_ &m);
void def_get_symbol_type_rough(py::module_ &m);
void def_pd_to_namedtuple(py::module_ &m);
void def_dict_to_nametuple(py::module_ &m);
void def_pad_nd2(py::module_ &m);
void def_nd2_fromiter(py::module_ &m);
void def_dt_replace_compile(py::module_ &m);
void def_intervals(py::module_ &m);

} // namespace normalize
