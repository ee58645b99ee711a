// Callables for hot paths (a log line, a lookup per bar): plain vectorcall objects, without
// pybind11's argument dispatch. The body has the METH_FASTCALL | METH_KEYWORDS signature.
#pragma once
#include <pybind11/pybind11.h>

namespace cvt {
namespace py = pybind11;

// `state` is the callable's own object (see make_fast_wrapper); the arguments are those of
// the call, keyword values after the positional ones, named by `kwnames` (or null). Returns
// a new reference, or null with a Python error set.
using FastBody = PyObject *(*)(PyObject *state, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);

// A callable like make_wrapper's (binds as a method through __get__, carries a __dict__ and
// so takes functools.update_wrapper) that calls `body(state, ...)` directly.
py::object make_fast_wrapper(FastBody body, py::object state);
// make_fast_wrapper, then functools.update_wrapper(wrapper, wrapped).
py::object fast_wraps(py::handle wrapped, FastBody body, py::object state);

// Runs `f` for a FastBody: C++ exceptions become the Python error, as pybind11 would set it.
template <typename F>
PyObject *guarded(F &&f) noexcept {
    try {
        return f().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

} // namespace cvt
