// The bar object and the bar map of corvane.mod.stock.bar.
#pragma once
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

namespace bar {
namespace py = pybind11;

// The module's globals are read at call time, as a Python module reads its own names.
inline constexpr const char *kModule = "corvane.mod.stock.bar";
inline py::object global(const char *name) { return cvt::lookup(kModule, name); }
inline py::object env() { return cvt::current_env(kModule); }

using cvt::contains;
using cvt::truthy;

void init_bar_object(py::module_ &m);
void init_bar_map(py::module_ &m);

} // namespace bar
