/*
 * Defines a heap type whose instances wrap a C function pointer called through vectorcall,
 * together with a state object and an instance dict. make_fast_wrapper fills one with a FastBody
 * and its state. Each call goes from the interpreter into fw_vectorcall, which passes the state,
 * the arguments and the keyword names to the body. The type is created from its spec once and
 * cached. fast_wraps then copies metadata from a wrapped callable into the dict through
 * functools.update_wrapper. Read through an instance, the wrapper binds like a method.
 */
#include "cvt/fastcall.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cstddef>
#include <structmember.h>

namespace cvt {
namespace {

// The vectorcall pointer follows the object header, and its offset is published through
// __vectorcalloffset__ so the interpreter can find it.
struct FastWrapper {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    // Owned reference, released in fw_clear; the body receives it as its first argument.
    PyObject *state;
    FastBody body;
};

FastWrapper *as_wrapper(PyObject *self) { return reinterpret_cast<FastWrapper *>(self); }

PyObject *fw_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FastWrapper *w = as_wrapper(self);
    // PyVectorcall_NARGS masks off the offset flag that callers may set in nargsf.
    return w->body(w->state, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject *fw_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Class access (obj null or None) yields the wrapper itself; instance access gives a bound
    // method with obj first.
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int fw_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_wrapper(self)->dict);
    Py_VISIT(as_wrapper(self)->state);
    // Instances of a heap type hold a reference to their type, so the type is visited too.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int fw_clear(PyObject *self) {
    Py_CLEAR(as_wrapper(self)->dict);
    Py_CLEAR(as_wrapper(self)->state);
    return 0;
}

void fw_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // The object is untracked before clearing, so the collector never sees it half torn down.
    PyObject_GC_UnTrack(self);
    fw_clear(self);
    type->tp_free(self);
    // The type's reference is dropped only after the memory is freed, because tp_free still needs
    // the type.
    Py_DECREF(type);
}

PyObject *fw_repr(PyObject *self) {
    PyObject *name = PyObject_GetAttrString(self, "__qualname__");
    if (!name) {
        PyErr_Clear();
        return PyUnicode_FromFormat("<function at %p>", self);
    }
    PyObject *r = PyUnicode_FromFormat("<function %U at %p>", name, self);
    Py_DECREF(name);
    return r;
}

// These offsets tell the interpreter where the dict and the call pointer sit in each instance.
PyMemberDef fw_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FastWrapper, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FastWrapper, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fw_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fw_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(fw_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void *>(fw_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(fw_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(fw_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(fw_repr)},
    {Py_tp_members, fw_members},
    {Py_tp_getset, fw_getset},
    {0, nullptr},
};

PyType_Spec fw_spec = {
    "corvane.function_wrapper",
    sizeof(FastWrapper),
    0,
    // METHOD_DESCRIPTOR: obj.name(...) calls it with obj first, without a bound method.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    fw_slots,
};

// One type per extension module, made on first use and kept for the process.
PyTypeObject *wrapper_type() {
    // gil_safe_call_once_and_store runs the creation once, even if several threads reach this
    // point together.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return reinterpret_cast<PyTypeObject *>(
        storage
            .call_once_and_store_result([] {
                PyObject *type = PyType_FromSpec(&fw_spec);
                if (!type)
                    throw py::error_already_set();
                return py::reinterpret_steal<py::object>(type);
            })
            .get_stored()
            .ptr());
}

} // namespace

py::object make_fast_wrapper(FastBody body, py::object state) {
    PyTypeObject *type = wrapper_type();
    // All fields are set before GC tracking, so the collector never traverses uninitialised
    // pointers.
    FastWrapper *w = PyObject_GC_New(FastWrapper, type);
    if (!w)
        throw py::error_already_set();
    w->vectorcall = fw_vectorcall;
    w->dict = nullptr;
    // The wrapper takes over the reference that state held.
    w->state = state.release().ptr();
    w->body = body;
    PyObject_GC_Track(w);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(w));
}

py::object fast_wraps(py::handle wrapped, FastBody body, py::object state) {
    py::object w = make_fast_wrapper(body, std::move(state));
    // update_wrapper writes __name__, __qualname__, __doc__, __wrapped__ and the like into the
    // instance dict.
    py::module_::import("functools").attr("update_wrapper")(w, wrapped);
    return w;
}

} // namespace cvt
