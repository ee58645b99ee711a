#include "cvt/cvt.hpp"

#include "cvt/fastcall.hpp"

namespace cvt {
namespace {

// The fast wrapper's body for a std::function: the arguments become a tuple and a dict.
PyObject *call_callable(PyObject *state, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    auto *fn = static_cast<Callable *>(PyCapsule_GetPointer(state, nullptr));
    return guarded([&] {
        py::tuple positional(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i)
            positional[i] = py::reinterpret_borrow<py::object>(args[i]);
        py::kwargs keywords;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; ++i)
            keywords[PyTuple_GET_ITEM(kwnames, i)] =
                py::reinterpret_borrow<py::object>(args[nargs + i]);
        return (*fn)(py::reinterpret_steal<py::args>(positional.release()), std::move(keywords));
    });
}

} // namespace

py::object make_wrapper(Callable fn) {
    py::capsule state(new Callable(std::move(fn)),
                      [](void *p) { delete static_cast<Callable *>(p); });
    return make_fast_wrapper(call_callable, std::move(state));
}

py::object wraps(py::handle wrapped, Callable fn) {
    py::object w = make_wrapper(std::move(fn));
    py::module_::import("functools").attr("update_wrapper")(w, wrapped);
    return w;
}

} // namespace cvt
