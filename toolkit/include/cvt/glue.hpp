// Small pieces of C-API glue shared by modules that work in Python terms.
#pragma once
#include "cvt/cvt.hpp"

#include <string>

namespace cvt {

// Takes ownership of a new reference from the C API; a null one raises the pending error.
inline py::object steal(PyObject *o) {
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// A module's own global names, read on every call as Python code reads them, so that callers
// may rebind them. Keeps only the module's name.
class ModuleGlobals {
  public:
    void bind(const py::module_ &m) { name_ = py::str(m.attr("__name__")); }
    py::object operator()(const char *name) const { return lookup(name_.c_str(), name); }

  private:
    std::string name_;
};

} // namespace cvt
