// Working with Python objects through the C API: new references, calls with the arguments
// as they came in, lookups that may miss, truth values and comparisons.
#pragma once
#include <pybind11/pybind11.h>

namespace cvt {
namespace py = pybind11;

// Takes ownership of a new reference from the C API; a null one raises the pending error.
inline py::object steal(PyObject *o) {
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Calls `fn` with an argument tuple and a keyword dict as they came in, without repacking
// them (decorator wrappers pass their arguments on unchanged).
inline py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    PyObject *kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), kw);
    if (!r)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The result of a C API lookup (PyObject_GetItem, PyObject_GetAttr, ...): the object, or an
// empty object when the lookup failed with `missing` (KeyError, ...); other errors propagate.
inline py::object or_missing(PyObject *result, PyObject *missing) {
    if (result)
        return py::reinterpret_steal<py::object>(result);
    if (!PyErr_ExceptionMatches(missing))
        throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// `record[key]`, or a null object when the record lacks the key (KeyError or ValueError);
// the lookup's exception is then stored in `*missing` when given. Other errors throw.
py::object find_item(py::handle record, py::handle key, py::object *missing = nullptr);

// Python truth value; errors of __bool__ propagate.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r != 0;
}

// `a op b` as Python evaluates it (op: Py_LT, Py_EQ, ...): the comparison's own result (a
// numpy bool stays one). Unlike PyObject_RichCompareBool there is no identity shortcut:
// `x == x` still asks x.
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `bool(a op b)`.
inline bool compare(py::handle a, py::handle b, int op) { return truthy(rich_compare(a, b, op)); }

} // namespace cvt
