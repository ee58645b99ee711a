/*
 * Byte helpers: a read-only view over any object with the buffer protocol, a new bytes object
 * whose storage the caller fills, and a reader that takes a non-negative int setting and clamps it
 * to a cap.
 */
#include "cvt/bytes.hpp"

#include <algorithm>

namespace cvt {

ByteView::ByteView(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &buf_, PyBUF_SIMPLE) != 0) {
        // The buffer error is dropped, so that only the TypeError below reaches Python.
        PyErr_Clear();
        throw py::type_error(std::string("a bytes-like object is required, not '") +
                             Py_TYPE(obj.ptr())->tp_name + "'");
    }
}

// The buffer is released once, when the view ends.
ByteView::~ByteView() { PyBuffer_Release(&buf_); }

// The contents are uninitialised; the caller writes all `size` bytes through *out.
py::bytes new_bytes(std::size_t size, char **out) {
    PyObject *obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!obj)
        throw py::error_already_set();
    *out = PyBytes_AS_STRING(obj);
    return py::reinterpret_steal<py::bytes>(obj);
}

std::uint64_t size_setting(py::handle value, const char *name, std::uint64_t cap) {
    // bool is rejected even though it is an int subclass, so True is not read as 1.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be an int");
    int overflow = 0;
    const long long limit = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (limit == -1 && PyErr_Occurred())
        throw py::error_already_set();
    // An int too large for long long is taken as the cap, e.g. 10**30 gives `cap`; a value that
    // fits is clamped the same way below.
    if (overflow > 0)
        return cap;
    if (overflow < 0 || limit < 0)
        throw py::value_error(std::string(name) + " must not be negative");
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(limit), cap);
}

} // namespace cvt
