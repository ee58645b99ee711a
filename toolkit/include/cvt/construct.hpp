// New instances without their __init__. A model class whose own C++ __init__ only gives its
// fields a first value (None) is built faster by storing each field once, with its final value,
// in the order __init__ would have created them; this is only sound while calling the class
// would run nothing but that __init__.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/call.hpp"
#include "cvt/names.hpp"

#include <initializer_list>
#include <iterator>
#include <vector>

namespace cvt {
namespace py = pybind11;

// `cls.__init__` as the class's method resolution finds it (borrowed), or null.
inline PyObject *find_in_mro(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0, n = mro ? PyTuple_GET_SIZE(mro) : 0; i < n; ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict)
            continue;
        if (PyObject *found = PyDict_GetItemWithError(dict, name))
            return found;
        if (PyErr_Occurred())
            throw py::error_already_set();
    }
    return nullptr;
}

// `cls()` without running `init`, when that call would run nothing else: the metaclass does
// not override __call__, the class neither __new__ nor __setattr__, and `cls.__init__` is
// `init` itself (a subclass defining its own __init__, or a class whose __init__ was
// replaced, fails this). Otherwise a null object, and the caller calls the class. Stores into
// the new instance go through the plain attribute protocol, so they keep the order in which
// they are made, as `__dict__` shows it.
inline py::object bare_instance(py::handle cls, py::handle init) {
    if (!PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call)
        return py::object();
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr)
        return py::object();
    if (find_in_mro(type, CVT_STR("__init__").ptr()) != init.ptr())
        return py::object();
    py::object no_args = steal(PyTuple_New(0));
    return steal(type->tp_new(type, no_args.ptr(), nullptr));
}

// When `cls()` may be replaced by a bare instance whose fields the caller then stores once
// each: calling the class would run nothing but its own `init`, the class's id generator
// (`gen_name`) is its own `gen`, and no field name is a class attribute. A subclass's own
// generator would see fields that __init__ has not set yet, and its descriptor over a field
// would miss the None of __init__: those classes take the path through __init__. What the
// class's members say is remembered per class version (a type's version tag changes whenever
// it or a base is modified); the type slots are checked at each call. Made once at module
// init and kept for the process.
class BarePlan {
  public:
    BarePlan(py::handle init, const char *gen_name, py::handle gen,
             std::initializer_list<const char *> fields)
        : init_(init.inc_ref().ptr()), gen_(gen.inc_ref().ptr()),
          gen_name_(PyUnicode_InternFromString(gen_name)) {
        if (!gen_name_)
            throw py::error_already_set();
        for (const char *f : fields) {
            PyObject *name = PyUnicode_InternFromString(f);
            if (!name)
                throw py::error_already_set();
            fields_.push_back(name);
        }
    }

    // `cls()` made bare (see above), or a null object when the class must be called.
    py::object instance(py::handle cls) {
        if (!PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call)
            return py::object();
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        if (type->tp_new != PyBaseObject_Type.tp_new ||
            type->tp_setattro != PyObject_GenericSetAttr ||
            type->tp_getattro != PyObject_GenericGetAttr || !members_allow(type))
            return py::object();
        py::object no_args = steal(PyTuple_New(0));
        return steal(type->tp_new(type, no_args.ptr(), nullptr));
    }

  private:
    struct Entry {
        PyTypeObject *type = nullptr;
        unsigned int tag = 0;
        bool bare = false;
    };

    bool members_allow(PyTypeObject *type) {
        for (const Entry &e : cache_)
            if (e.type == type && e.tag != 0 && e.tag == type->tp_version_tag &&
                PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
                return e.bare;
        // The lookup gives the type a version tag when it has none.
        _PyType_Lookup(type, CVT_STR("__init__").ptr());
        const unsigned int tag =
            PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
        bool bare = find_in_mro(type, CVT_STR("__init__").ptr()) == init_ &&
                    find_in_mro(type, gen_name_) == gen_;
        for (std::size_t i = 0; bare && i < fields_.size(); ++i)
            bare = find_in_mro(type, fields_[i]) == nullptr;
        // Kept only when the class did not change while its members were read.
        if (tag != 0 && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
            type->tp_version_tag == tag)
            cache_[next_++ % std::size(cache_)] = Entry{type, tag, bare};
        return bare;
    }

    PyObject *init_, *gen_, *gen_name_;
    std::vector<PyObject *> fields_;
    Entry cache_[4];
    unsigned next_ = 0;
};

// Whether `obj.name` finds `expected` on the class through the plain attribute protocol (no
// __getattribute__ or __getattr__ of the class), for an object with no attribute of that name
// of its own (a new bare instance): the class's own member can then be used without going
// through the attribute.
inline bool resolves_to(py::handle obj, py::handle name, py::handle expected) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    return type->tp_getattro == PyObject_GenericGetAttr &&
           find_in_mro(type, name.ptr()) == expected.ptr();
}

} // namespace cvt
