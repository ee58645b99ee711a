// Transitional: the former direct-getter helpers, now plain toolkit functions, kept so that
// modules written against them build until they use ClassBuilder::def_property_readonly and
// cvt/names.hpp, cvt/call.hpp directly.
#pragma once
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/names.hpp"

#include <functional>

namespace cvt {

using Getter = std::function<py::object(py::object self)>;

inline py::object unary_builtin(const char *name, Getter fn) {
    return function(name, std::move(fn));
}

inline py::object fast_property(const char *name, Getter getter, const char *doc = nullptr) {
    return make_property(function(name, std::move(getter)), py::none(),
                         doc ? py::object(py::str(doc)) : py::object(py::none()));
}

inline ClassBuilder &def_fast_property(ClassBuilder &cls, const char *name, Getter getter,
                                       const char *doc = nullptr) {
    return cls.def_property_readonly(name, std::move(getter), doc);
}

} // namespace cvt
