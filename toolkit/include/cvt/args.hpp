// Transitional: raw METH_FASTCALL | METH_KEYWORDS builtins over a hand-written parameter
// table, kept so that modules written against them build until they move to cvt::def /
// ClassBuilder::def (cvt/function.hpp), which sort arguments the same way.
#pragma once
#include <pybind11/pybind11.h>

namespace cvt {
namespace py = pybind11;

// The parameters of a function: names in order, the first `required` without a default.
struct Signature {
    const char *name;
    const char *const *params;
    int count;
    int required;
};

// Sorts positional and keyword arguments into out[0..count) as borrowed references,
// nullptr for an optional parameter not given. Returns false with TypeError set on a call
// that a def with these parameters would refuse.
bool parse_args(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                PyObject **out);

// A builtin made from `def` (static storage) as one of the module's own.
py::object builtin(py::module_ &m, PyMethodDef &def);

// Binds the functions of `defs` (ended by an entry with a null name) in the module.
void add_functions(py::module_ &m, PyMethodDef *defs);

} // namespace cvt
