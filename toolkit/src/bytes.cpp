#include "cvt/bytes.hpp"

namespace cvt {

ByteView::ByteView(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &buf_, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        throw py::type_error(std::string("a bytes-like object is required, not '") +
                             Py_TYPE(obj.ptr())->tp_name + "'");
    }
}

ByteView::~ByteView() { PyBuffer_Release(&buf_); }

py::bytes new_bytes(std::size_t size, char **out) {
    PyObject *obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!obj)
        throw py::error_already_set();
    *out = PyBytes_AS_STRING(obj);
    return py::reinterpret_steal<py::bytes>(obj);
}

} // namespace cvt
