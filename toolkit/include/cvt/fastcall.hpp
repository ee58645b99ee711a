// Transitional: callables over a raw vectorcall body, kept so that modules written against
// them build until they move to cvt::make_wrapper / cvt::wraps with a body taking
// cvt::Arguments (cvt/function.hpp).
#pragma once
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"

namespace cvt {

using FastBody = PyObject *(*)(PyObject *state, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);

inline py::object make_fast_wrapper(FastBody body, py::object state) {
    return make_wrapper([body, state](Arguments a) {
        return steal(body(state.ptr(), a.args, a.nargs, a.kwnames));
    });
}

inline py::object fast_wraps(py::handle wrapped, FastBody body, py::object state) {
    py::object w = make_fast_wrapper(body, std::move(state));
    update_wrapper(w, wrapped);
    return w;
}

// Runs `f` for a raw body: C++ exceptions become the Python error.
template <typename F> PyObject *guarded(F &&f) noexcept {
    try {
        return f().release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

} // namespace cvt
