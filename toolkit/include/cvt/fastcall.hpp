// Transitional: `guarded` for the raw builtins still being moved to cvt/function.hpp.
#pragma once
#include <pybind11/pybind11.h>

namespace cvt {
namespace py = pybind11;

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
