// Walking the (key, value) pairs of a mapping as `for k, v in mapping.items()` does.
#pragma once
#include "cvt/call.hpp"
#include "cvt/names.hpp"
#include "cvt/unpack.hpp"

namespace cvt {

// Calls `fn(key, value)` for each pair of `mapping.items()`, in its order. A plain dict is
// walked directly, over a copy, so a change made meanwhile does not upset the walk.
template <typename F>
void for_items(py::handle mapping, F &&fn) {
    if (PyDict_CheckExact(mapping.ptr())) {
        py::object copy = steal(PyDict_Copy(mapping.ptr()));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(copy.ptr(), &pos, &key, &value))
            fn(py::handle(key), py::handle(value));
        return;
    }
    py::object items = invoke_method(mapping, CVT_STR("items"));
    for (py::handle pair : py::iter(items)) {
        py::tuple kv = py::reinterpret_borrow<py::object>(pair);
        check_unpack(py::len(kv), 2);
        fn(kv[0], kv[1]);
    }
}

} // namespace cvt
