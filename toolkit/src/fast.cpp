/*
 * Turns C++ getters into Python builtins and properties, and adds small lookup helpers.
 * unary_builtin heap-allocates a record that holds both the PyMethodDef and the callable. The
 * record goes into a capsule that becomes the builtin's self, so call_unary can recover the
 * callable on each call. fast_property exposes such a builtin as a read-only property, and
 * find_item reports a missing key as an empty result.
 */
#include "cvt/fast.hpp"

#include "cvt/fastcall.hpp"
#include "cvt/glue.hpp"

namespace cvt {
namespace {

struct UnaryRecord {
    PyMethodDef def;
    Getter fn;
};

PyObject *call_unary(PyObject *capsule, PyObject *arg) {
    auto *rec = static_cast<UnaryRecord *>(PyCapsule_GetPointer(capsule, nullptr));
    // METH_O passes the argument borrowed, so it is wrapped without taking a reference.
    return guarded([&] { return rec->fn(py::reinterpret_borrow<py::object>(arg)); });
}

} // namespace

py::object unary_builtin(const char *name, Getter fn) {
    auto *rec = new UnaryRecord{{name, reinterpret_cast<PyCFunction>(&call_unary), METH_O, nullptr},
                                std::move(fn)};
    // The function owns the capsule, the capsule owns the record with the method definition.
    py::capsule owner(rec, [](void *p) { delete static_cast<UnaryRecord *>(p); });
    // PyCFunction_NewEx keeps its own reference to the capsule, so the local owner can release its
    // reference on return.
    return steal(PyCFunction_NewEx(&rec->def, owner.ptr(), nullptr));
}

py::object fast_property(const char *name, Getter getter, const char *doc) {
    return make_property(unary_builtin(name, std::move(getter)), py::none(),
                         doc ? py::object(py::str(doc)) : py::object(py::none()));
}

py::str interned(const char *text) { return steal(PyUnicode_InternFromString(text)); }

// Returns the value, or an empty object on KeyError or ValueError; other errors propagate. When
// missing is given, the exception is handed out through it instead of being cleared.
py::object find_item(py::handle record, py::handle key, py::object *missing) {
    PyObject *value = PyObject_GetItem(record.ptr(), key.ptr());
    if (value)
        return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    if (!missing) {
        PyErr_Clear();
        return py::object();
    }
    PyObject *type, *exc, *trace;
    PyErr_Fetch(&type, &exc, &trace);
    // Normalizing turns a bare type plus arguments into a real exception instance, so the caller
    // receives an object it can raise again.
    PyErr_NormalizeException(&type, &exc, &trace);
    if (trace)
        PyException_SetTraceback(exc, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    *missing = py::reinterpret_steal<py::object>(exc);
    return py::object();
}

} // namespace cvt
