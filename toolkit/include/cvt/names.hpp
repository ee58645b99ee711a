// Interned names: attribute names, keys and module globals of the hot paths are made once,
// so a read does not build its name anew at every call.
#pragma once
#include <pybind11/pybind11.h>

#include <pybind11/gil_safe_call_once.h>

namespace cvt {
namespace py = pybind11;

// An interned str (names made once at class creation).
py::str interned(const char *text);

} // namespace cvt

// An interned str made once per use site (kept for the process), as a handle.
#define CVT_STR(text)                                                                              \
    ([]() -> ::pybind11::handle {                                                                  \
        PYBIND11_CONSTINIT static ::pybind11::gil_safe_call_once_and_store<::pybind11::str>        \
            cvt_str_;                                                                              \
        return cvt_str_                                                                            \
            .call_once_and_store_result([] {                                                       \
                return ::pybind11::reinterpret_steal<::pybind11::str>(                             \
                    PyUnicode_InternFromString(text));                                             \
            })                                                                                     \
            .get_stored();                                                                         \
    }())
