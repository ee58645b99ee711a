// Small pieces of C-API glue shared by modules that work in Python terms.
#pragma once
#include "cvt/cvt.hpp"

namespace cvt {

// Takes ownership of a new reference from the C API; a null one raises the pending error.
inline py::object steal(PyObject *o) {
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

} // namespace cvt
