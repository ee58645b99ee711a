// Read-only properties whose getters CPython calls directly (METH_O builtins), without
// pybind11's argument dispatch: for the field reads that strategies make on every bar.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

#include "cvt/cvt.hpp"

namespace cvt {
namespace py = pybind11;

using Getter = std::function<py::object(py::object self)>;

// A builtin of one positional argument; C++ exceptions become Python ones as in pybind11.
py::object unary_builtin(const char *name, Getter fn);

// builtins.property over `getter`, with `doc` (nullptr: None).
py::object fast_property(const char *name, Getter getter, const char *doc = nullptr);

inline ClassBuilder &def_fast_property(ClassBuilder &cls, const char *name, Getter getter,
                                       const char *doc = nullptr) {
    return cls.attr(name, fast_property(name, std::move(getter), doc));
}

// `record[key]`, or a null object when the record lacks the key (KeyError or ValueError);
// the lookup's exception is then stored in `*missing` when given. Other errors throw.
py::object find_item(py::handle record, py::handle key, py::object *missing = nullptr);

// An interned str (property keys made once at class creation).
py::str interned(const char *text);

} // namespace cvt

// An interned str made once per use site: attribute names and keys of the hot paths, so a
// read does not build its name anew at every call.
#define CVT_STR(text)                                                                          \
    ([]() -> ::pybind11::handle {                                                              \
        PYBIND11_CONSTINIT static ::pybind11::gil_safe_call_once_and_store<::pybind11::str>    \
            cvt_str_;                                                                          \
        return cvt_str_                                                                        \
            .call_once_and_store_result([] {                                                   \
                return ::pybind11::reinterpret_steal<::pybind11::str>(                         \
                    PyUnicode_InternFromString(text));                                         \
            })                                                                                 \
            .get_stored();                                                                     \
    }())
