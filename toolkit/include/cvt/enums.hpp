// Plain enum.Enum classes (not IntEnum) made from a member table.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace cvt {
namespace py = pybind11;

// Creates enum.Enum(name, members) with __module__ the scope module's name, binds it in the
// module under `name` and returns it. Members keep the given order.
py::object make_enum(py::module_ &scope, const char *name,
                     std::initializer_list<std::pair<const char *, long>> members);

} // namespace cvt
