// Interned names: attribute names, keys and module globals of the hot paths are made once,
// so a read does not build its name anew at every call.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/once.hpp"

namespace cvt {
namespace py = pybind11;

// An interned str (names made once at class creation).
py::str interned(const char *text);

} // namespace cvt

// An interned str made once per use site (kept for the process), as a handle. Interning runs
// under the GIL and never drops it, so the first use takes no lock.
#define CVT_STR(text)                                                                              \
    ([]() -> ::pybind11::handle {                                                                  \
        static ::std::atomic<PyObject *> cvt_str_{nullptr};                                        \
        PyObject *cvt_s_ = cvt_str_.load(::std::memory_order_acquire);                             \
        return cvt_s_ ? cvt_s_ : ::cvt::detail::intern_once(cvt_str_, text);                       \
    }())
