// Read-only properties over one instance attribute each. They are `property` objects (of a
// subclass) with the same getter, doc, name and errors, but an instance read takes the
// attribute straight instead of calling the getter: on the fill path these reads are most of
// what the model classes do.
#pragma once
#include <pybind11/pybind11.h>

#include <structmember.h>

#include "cvt/call.hpp"
#include "cvt/threads.hpp"

namespace cvt {
namespace py = pybind11;

namespace field_property_detail {

// After property's own fields: the attribute's interned name (null in copies made by
// getter()/setter()/deleter(), which then read through their getter), the instance dict
// that property's constructor keeps a subclass's __doc__ in, and for a checked property the
// getter under the guard.
struct Tail {
    PyObject *field;
    PyObject *dict;
    PyObject *raw;
};

inline Py_ssize_t tail_offset() {
    const Py_ssize_t align = alignof(Tail);
    return (PyProperty_Type.tp_basicsize + align - 1) / align * align;
}

inline Tail &tail(PyObject *self) {
    return *reinterpret_cast<Tail *>(reinterpret_cast<char *>(self) + tail_offset());
}

// A value the invalid-number guard answers unchanged: a finite float, an int a float holds.
inline bool plainly_valid(PyObject *v) {
    if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        return d - d == 0.0;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        return overflow == 0;
    }
    return false;
}

inline PyObject *get(PyObject *self, PyObject *obj, PyObject *type) {
    if (!obj || obj == Py_None)
        return PyProperty_Type.tp_descr_get(self, obj, type);
    if (PyObject *raw = tail(self).raw) {
        PyObject *v = PyObject_CallOneArg(raw, obj);
        if (!v || plainly_valid(v))
            return v; // the guard raises what the getter raises, and passes valid numbers on
        // Anything else is the guard's to answer (the getter only reads, so it runs again).
        Py_DECREF(v);
        return PyProperty_Type.tp_descr_get(self, obj, type);
    }
    if (!tail(self).field)
        return PyProperty_Type.tp_descr_get(self, obj, type);
    return PyObject_GetAttr(obj, tail(self).field);
}

inline int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(tail(self).dict);
    Py_VISIT(tail(self).raw);
    Py_VISIT(Py_TYPE(self));
    return PyProperty_Type.tp_traverse ? PyProperty_Type.tp_traverse(self, visit, arg) : 0;
}

inline int clear(PyObject *self) {
    Py_CLEAR(tail(self).dict);
    Py_CLEAR(tail(self).raw);
    return PyProperty_Type.tp_clear ? PyProperty_Type.tp_clear(self) : 0;
}

inline void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Py_CLEAR(tail(self).field);
    Py_CLEAR(tail(self).dict);
    Py_CLEAR(tail(self).raw);
    PyProperty_Type.tp_dealloc(self);
    Py_DECREF(type);
}

inline py::object make_type() {
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, 0, READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    members[0].offset = tail_offset() + offsetof(Tail, dict);
    static PyType_Slot slots[] = {
        {Py_tp_descr_get, reinterpret_cast<void *>(get)},
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec spec = {"corvane.field_property", 0, 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    spec.basicsize = static_cast<int>(tail_offset() + sizeof(Tail));
    return steal(
        PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject *>(&PyProperty_Type)));
}

// One type per extension module, made at the first use.
inline PyTypeObject *type() {
    return reinterpret_cast<PyTypeObject *>(CVT_ONCE(make_type()).ptr());
}

// property(getter) of this type, with `slot` of its tail set to `value`.
inline py::object make(py::handle getter, PyObject *Tail::*slot, py::handle value) {
    py::object prop =
        steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(type()), getter.ptr()));
    tail(prop.ptr()).*slot = py::reinterpret_borrow<py::object>(value).release().ptr();
    return prop;
}

} // namespace field_property_detail

// property(getter) over the instance attribute `field` (an interned name): reading it through
// an instance is `obj.<field>`, which is what `getter` answers.
inline py::object field_property(py::handle getter, py::handle field) {
    return field_property_detail::make(getter, &field_property_detail::Tail::field, field);
}

// property(guarded) where `guarded` is `raw` under the invalid-number guard: an instance read
// calls `raw` and answers a finite number itself, which the guard passes on unchanged; other
// values (NaN, infinities, other kinds) are read through `guarded`.
inline py::object checked_property(py::handle guarded, py::handle raw) {
    return field_property_detail::make(guarded, &field_property_detail::Tail::raw, raw);
}

} // namespace cvt
