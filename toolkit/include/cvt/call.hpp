// Working with Python objects through the C API, without pybind11's accessors on the hot
// paths: new references, attribute reads and stores, calls (vectorcall, or with the
// arguments as they came in), lookups that may miss, truth values and comparisons.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/once.hpp"

#include <cstddef>
#include <type_traits>

namespace cvt {
namespace py = pybind11;

// Takes ownership of a new reference from the C API; a null one raises the pending error.
inline py::object steal(PyObject *o) {
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The type made from `spec`: one per extension module, made on first use and kept for the
// process.
template <PyType_Spec &spec> PyTypeObject *type_from_spec() {
    static OnceObject storage;
    return reinterpret_cast<PyTypeObject *>(
        storage.get([] { return steal(PyType_FromSpec(&spec)); }).ptr());
}

namespace detail {
template <typename T> py::object as_argument(const T &value) {
    if constexpr (std::is_base_of<py::handle, T>::value)
        return py::reinterpret_borrow<py::object>(value);
    else if constexpr (py::detail::is_pyobject<T>::value) // an attribute or item accessor
        return py::object(value);
    else
        return py::cast(value);
}
} // namespace detail

// `obj.name` for an interned `name`.
inline py::object get_attr(py::handle obj, py::handle name) {
    return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// `obj.name = value` for an interned `name`, straight to the generic attribute protocol when
// the type uses it. A value that is not a Python object yet is converted as pybind11
// converts it.
template <typename V> void set_attr(py::handle obj, py::handle name, const V &value) {
    if constexpr (std::is_convertible<const V &, py::handle>::value) {
        PyObject *o = obj.ptr(), *n = name.ptr(), *v = py::handle(value).ptr();
        const int r = Py_TYPE(o)->tp_setattro == PyObject_GenericSetAttr
                          ? PyObject_GenericSetAttr(o, n, v)
                          : PyObject_SetAttr(o, n, v);
        if (r < 0)
            throw py::error_already_set();
    } else {
        set_attr(obj, name, detail::as_argument(value));
    }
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

// `obj[key]`; a plain dict is read directly (a missing key still raises the host's KeyError).
inline py::object get_item(py::handle obj, py::handle key) {
    if (PyDict_CheckExact(obj.ptr())) {
        if (PyObject *v = PyDict_GetItemWithError(obj.ptr(), key.ptr()))
            return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred())
            throw py::error_already_set();
    }
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// `obj[key] = value`; a plain dict is written directly.
inline void set_item(py::handle obj, py::handle key, py::handle value) {
    const int r = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                               : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    if (r < 0)
        throw py::error_already_set();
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

namespace cvt {

// `fn(args...)` through vectorcall: no argument tuple, no bound method. Arguments that are not
// Python objects are converted as pybind11 converts them.
template <typename... Args> py::object invoke(py::handle fn, const Args &...args) {
    py::object held[] = {py::object(), detail::as_argument(args)...};
    PyObject *argv[sizeof...(Args) + 1];
    for (std::size_t i = 0; i <= sizeof...(Args); ++i)
        argv[i] = held[i].ptr();
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name(args...)` as the interpreter calls a method: a function found on the class gets
// `obj` as its first argument without a bound method being made.
template <typename... Args>
py::object invoke_method(py::handle obj, py::handle name, const Args &...args) {
    py::object held[] = {py::reinterpret_borrow<py::object>(obj), detail::as_argument(args)...};
    PyObject *argv[sizeof...(Args) + 1];
    for (std::size_t i = 0; i <= sizeof...(Args); ++i)
        argv[i] = held[i].ptr();
    return steal(PyObject_VectorcallMethod(
        name.ptr(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

} // namespace cvt
