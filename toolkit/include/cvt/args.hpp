// Module functions on the raw vectorcall protocol (METH_FASTCALL | METH_KEYWORDS), for hot
// paths where pybind11's argument dispatch would cost more than the work itself: sorting the
// arguments as a def would, with the host's wording for a wrong call.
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
bool parse_args(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                PyObject *kwnames, PyObject **out);

// A builtin made from `def` (static storage) as one of the module's own: __module__ is its
// name. Bind it in the module, or wrap it with as_method for a class.
py::object builtin(py::module_ &m, PyMethodDef &def);

// Binds the functions of `defs` (static storage, ended by an entry with a null name) in the
// module, as a module's own builtins: __module__ is the module's name.
void add_functions(py::module_ &m, PyMethodDef *defs);

} // namespace cvt
