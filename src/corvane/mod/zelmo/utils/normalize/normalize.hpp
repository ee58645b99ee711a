// Shared declarations of the normalize module's parts.
#pragma once
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

namespace normalize {
namespace py = pybind11;

// The module-level names of normalize (pd, np, compiler, ...).
using cvt::global;

using cvt::steal;
using cvt::truthy;

void def_normalize_symbol(py::module_ &m);
void def_get_symbol_type_rough(py::module_ &m);
void def_pd_to_namedtuple(py::module_ &m);
void def_dict_to_nametuple(py::module_ &m);
void def_pad_nd2(py::module_ &m);
void def_nd2_fromiter(py::module_ &m);
void def_dt_replace_compile(py::module_ &m);
void def_intervals(py::module_ &m);

} // namespace normalize
