// Module functions on the raw vectorcall protocol, made from a C++ body over the sorted
// arguments: for functions called once per row or per bar, where pybind11's argument dispatch
// would cost more than the work.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>

#include "cvt/args.hpp"
#include "cvt/fastcall.hpp"

namespace cvt {
namespace py = pybind11;

// Sorts the call's arguments as a def with `sig` would (borrowed; nullptr for an optional
// parameter not given), then runs `body` on them.
template <std::size_t N, typename Body>
PyObject *sorted_call(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, Body body) {
    static_assert(N > 0, "a signature has parameters");
    PyObject *a[N];
    if (!parse_args(sig, args, nargs, kwnames, a))
        return nullptr;
    return guarded([&] { return body(a); });
}

// The PyMethodDef of a METH_FASTCALL | METH_KEYWORDS function (for add_functions).
template <PyObject *(*F)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *)>
PyMethodDef fast_method_def(const char *name, const char *doc = nullptr) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

// A borrowed argument as an object (`fallback` when it was not given).
inline py::object arg_or(PyObject *a, PyObject *fallback = Py_None) {
    return py::reinterpret_borrow<py::object>(a ? a : fallback);
}

} // namespace cvt
