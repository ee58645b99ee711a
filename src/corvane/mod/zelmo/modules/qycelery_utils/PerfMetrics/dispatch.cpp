/*
 * Decides whether a measure may run its compiled body in place of a Python call. register_own
 * records, for each operation name, the function the class itself defines, and optionally the
 * compiled body that stands for it. own, own_bound and own_measure then test whether a bound
 * method on an instance still leads to that very function. inner runs the compiled body when it
 * does; otherwise it settles the memo and calls the method by name, so a subclass or an instance
 * override is run. register_own has to run for a name before any lookup can find it.
 */
#include "parts.hpp"

#include <unordered_map>
#include <unordered_set>

namespace pm {

namespace {
// Interned operation name -> the class's own function; function -> its direct body.
std::unordered_map<PyObject *, PyObject *> &functions() {
    // Each table is allocated once and never deleted in this file, so the function references it
    // holds stay alive for as long as the process runs.
    static auto *table = new std::unordered_map<PyObject *, PyObject *>();
    return *table;
}
std::unordered_set<PyObject *> &all_own() {
    static auto *table = new std::unordered_set<PyObject *>();
    return *table;
}
std::unordered_map<PyObject *, Direct> &bodies() {
    static auto *table = new std::unordered_map<PyObject *, Direct>();
    return *table;
}

// The function `self.name` is bound to, when it is a method bound to `self`.
PyObject *bound_function(py::handle self, py::handle bound) {
    // A method bound to another object, or anything that is not a bound method, gives null, so it
    // never matches a registered function.
    if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_SELF(bound.ptr()) != self.ptr())
        return nullptr;
    return PyMethod_GET_FUNCTION(bound.ptr());
}
} // namespace

void register_own(py::handle cls, const char *name, Direct direct) {
    // Reads the class's own `__dict__`, not an inherited attribute, so a name the class does not
    // define itself raises KeyError; the extra reference keeps the function alive even if the
    // class attribute is replaced later.
    py::object entry =
        py::reinterpret_borrow<py::object>(cls.attr(CVT_STR("__dict__"))[py::str(name)]);
    PyObject *function = entry.ptr();
    Py_INCREF(function);
    // Keyed by the interned name's pointer: a lookup matches only when the caller passes that same
    // interned object.
    functions()[PyUnicode_InternFromString(name)] = function;
    all_own().insert(function);
    if (direct)
        bodies()[function] = direct;
}

bool own(py::handle self, py::handle name) {
    auto it = functions().find(name.ptr());
    if (it == functions().end())
        return false;
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (plain_class(type)) {
        // Looked up without binding: the class's function, unless the instance shadows it.
        if (_PyType_Lookup(type, name.ptr()) != it->second)
            return false;
        PyObject **dict = _PyObject_GetDictPtr(self.ptr());
        // Without an instance dict, nothing can shadow the class's function.
        if (!dict || !*dict)
            return true;
        PyObject *shadow = PyDict_GetItemWithError(*dict, name.ptr()); // borrowed
        if (!shadow && PyErr_Occurred())
            throw py::error_already_set();
        return !shadow || bound_function(self, shadow) == it->second;
    }
    // The class may run Python code on attribute access, so the bound method is fetched normally
    // (counted by `field`) and its function is compared.
    py::object bound = field(self, name);
    return bound_function(self, bound) == it->second;
}

bool own_bound(py::handle self, py::handle bound) {
    PyObject *function = bound_function(self, bound);
    return function && all_own().count(function);
}

Direct own_measure(py::handle self, py::handle bound) {
    PyObject *function = bound_function(self, bound);
    if (!function)
        return nullptr;
    auto it = bodies().find(function);
    return it == bodies().end() ? nullptr : it->second;
}

py::object inner(py::handle self, py::handle name, Direct direct, py::handle value_list,
                 py::handle memo, Pass pass) {
    auto obj = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    // Pass::none hands None to the body, so the body keeps nothing in a memo.
    if (own(self, name))
        return direct(obj(self), obj(value_list), pass == Pass::none ? py::none() : obj(memo));
    // A Python method may read the memo, so a deferred "RatioList" is put in first.
    if (pass != Pass::none)
        settle(memo);
    switch (pass) {
    case Pass::keyword:
        return call(self, name, value_list, py::arg("measure_dict") = memo);
    case Pass::position:
        return call(self, name, value_list, memo);
    default:
        return call(self, name, value_list);
    }
}

} // namespace pm
