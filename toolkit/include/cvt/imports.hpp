// `from module import name` at module load.
#pragma once
#include <pybind11/pybind11.h>

namespace cvt {
namespace py = pybind11;

// `name` of `module`, or a submodule `module.name` already loaded; otherwise the
// interpreter's ImportError "cannot import name ...", as a from-import raises it.
py::object import_from(const char *module, const char *name);
// The same with interned names, for imports made at call time.
py::object import_from(py::handle module, py::handle name);

} // namespace cvt
