// Transitional: the names of the old fast-call header, for modules still being moved.
#pragma once
#include <functional>

#include "cvt/call.hpp"
#include "cvt/cvt.hpp"

namespace cvt {

using Getter = std::function<py::object(py::object self)>;

inline ClassBuilder &def_fast_property(ClassBuilder &cls, const char *name, Getter getter,
                                       const char *doc = nullptr) {
    return cls.def_property_readonly(name, std::move(getter), doc);
}

} // namespace cvt
