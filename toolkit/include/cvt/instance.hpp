// Hot-path access for model objects whose fields are plain instance attributes that other
// components also read and write by name: the fields are read and written in the instance's
// own __dict__, and values derived from immutable module globals (enum members) are kept
// while the global is the same object.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/call.hpp"

namespace cvt {
namespace py = pybind11;

// The instance's attribute dict, for fields that are plain instance attributes (no class
// attribute of the same name is a data descriptor).
class Fields {
  public:
    explicit Fields(py::handle obj)
        : dict_(steal(PyObject_GenericGetDict(obj.ptr(), nullptr))), type_(Py_TYPE(obj.ptr())) {}

    // `obj.name`, borrowed from the dict: valid until the field is written. A missing field
    // raises AttributeError as the attribute read would.
    py::handle peek(py::handle name) const {
        PyObject *v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
        if (!v) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                             type_->tp_name, name.ptr());
            throw py::error_already_set();
        }
        return v;
    }
    py::object get(py::handle name) const { return py::reinterpret_borrow<py::object>(peek(name)); }
    void set(py::handle name, py::handle value) const {
        if (PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr()) < 0)
            throw py::error_already_set();
    }

  private:
    py::object dict_;
    PyTypeObject *type_;
};

// A value computed from an immutable global (an enumeration class), kept while the global
// read at call time is the very same object. `compute` may run Python code, during which
// another thread may use the cache: the pair is replaced as one, with no Python code between
// the two writes, so a reader never sees a value of another source. A replaced pair is kept
// for the process (handles given out earlier stay valid); globals are rebound rarely.
class ByIdentity {
  public:
    template <typename F> py::handle get(py::handle source, F &&compute) {
        if (source_.is(source))
            return value_;
        py::object value = compute(source);
        source_.release();
        value_.release();
        source_ = py::reinterpret_borrow<py::object>(source);
        value_ = std::move(value);
        return value_;
    }

  private:
    py::object source_;
    py::object value_;
};

} // namespace cvt
