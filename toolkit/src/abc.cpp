#include "cvt/abc.hpp"

namespace cvt {

py::object abc_base() {
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return lookup(CVT_STR("six"), CVT_STR("with_metaclass"))(
        lookup(CVT_STR("abc"), CVT_STR("ABCMeta")), object_type);
}

void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object detail::make_abstract(py::object fn) {
    // A builtin function takes no attributes; the wrapper carries __isabstractmethod__ and
    // still binds as a method.
    py::object wrapper =
        wraps(fn, [fn](py::args args, py::kwargs kwargs) { return fn(*args, **kwargs); });
    return lookup(CVT_STR("abc"), CVT_STR("abstractmethod"))(wrapper);
}

} // namespace cvt
