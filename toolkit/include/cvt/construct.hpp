// New instances without their __init__. A model class whose own C++ __init__ only gives its
// fields a first value (None) is built faster by storing each field once, with its final value,
// in the order __init__ would have created them; this is only sound while nothing of the class
// could tell the difference.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/call.hpp"
#include "cvt/names.hpp"

#include <initializer_list>
#include <iterator>
#include <vector>

namespace cvt {
namespace py = pybind11;

// The class attribute `name` as the class's method resolution finds it, or null. Only compared
// by identity: the object may be gone once Python code has run.
inline PyObject *find_in_mro(PyTypeObject *type, PyObject *name) {
    // Held: a key's __eq__ may replace the class's bases while the dicts are searched.
    py::object mro = py::reinterpret_borrow<py::object>(type->tp_mro);
    for (Py_ssize_t i = 0, n = mro ? PyTuple_GET_SIZE(mro.ptr()) : 0; i < n; ++i) {
        PyObject *dict =
            reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.ptr(), i))->tp_dict;
        if (!dict)
            continue;
        if (PyObject *found = PyDict_GetItemWithError(dict, name))
            return found;
        if (PyErr_Occurred())
            throw py::error_already_set();
    }
    return nullptr;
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

} // namespace cvt
