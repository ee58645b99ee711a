// `obj.name(args...)` on the vectorcall protocol, without a bound method or an argument
// tuple: for the per-event calls into engine objects (output_json, strftime, lookups).
#pragma once
#include "cvt/glue.hpp"

namespace cvt {

template <typename... Args>
py::object call_method(py::handle obj, py::handle name, Args... args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(Args), nullptr));
}

} // namespace cvt
