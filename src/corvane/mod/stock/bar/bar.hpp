// The bar object and the bar map of corvane.mod.stock.bar.
#pragma once
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/model_state.hpp"

namespace bar {
namespace py = pybind11;

using cvt::global;
inline py::object env() { return cvt::current_env(); }

using cvt::contains;
using cvt::truthy;

void init_bar_object(py::module_ &m);
void init_bar_map(py::module_ &m);

} // namespace bar
