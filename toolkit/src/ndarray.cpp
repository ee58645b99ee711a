/*
 * Reads numpy arrays and scalars directly through pybind11's numpy API. It exposes the array type,
 * dimensions, strides, data pointer, and whether the element type is a native-order 64-bit integer
 * or double. The scalar type objects for those element types are fetched from numpy once and
 * cached. After that, a scalar check is a type-pointer comparison followed by reading the value
 * out of the object.
 */
#include "cvt/ndarray.hpp"

#include <pybind11/numpy.h>

#include "cvt/once.hpp"

namespace cvt::nd {
namespace {

using py::detail::npy_api;

// The scalar types of the two element types, taken once from numpy.
struct ScalarTypes {
    PyTypeObject *int64 = nullptr;
    PyTypeObject *longlong = nullptr;
    PyTypeObject *float64 = nullptr;
};

PyTypeObject *scalar_type(int type_num) {
    // The descriptor is a new reference, so the type pointer is read from it before the descriptor
    // is released; no reference to the type itself is kept.
    PyObject *descr = npy_api::get().PyArray_DescrFromType_(type_num);
    if (!descr)
        throw py::error_already_set();
    auto *type =
        reinterpret_cast<PyTypeObject *>(py::detail::array_descriptor_proxy(descr)->typeobj);
    Py_DECREF(descr);
    return type;
}

const ScalarTypes &scalar_types() {
    static Once<ScalarTypes> storage;
    return storage.get([] {
        ScalarTypes t;
        t.int64 = scalar_type(npy_api::NPY_LONG_);
        t.longlong = scalar_type(npy_api::NPY_LONGLONG_);
        t.float64 = scalar_type(npy_api::NPY_DOUBLE_);
        return t;
    });
}

bool native_order(char byteorder) {
    const std::uint16_t probe = 1;
    // The first byte of the value 1 is 1 only on a little-endian host. '=' means native and '|'
    // means byte order does not apply, so both count as native.
    const bool little = *reinterpret_cast<const char *>(&probe) == 1;
    return byteorder == '=' || byteorder == '|' || byteorder == (little ? '<' : '>');
}

// numpy integer scalars hold their value right after the object header.
template <typename T> T scalar_value(PyObject *obj) {
    T v;
    std::memcpy(&v, reinterpret_cast<const char *>(obj) + sizeof(PyObject), sizeof v);
    return v;
}

} // namespace

PyTypeObject *array_type() { return npy_api::get().PyArray_Type_; }
bool is_array(PyObject *obj) { return PyObject_TypeCheck(obj, array_type()) != 0; }
bool is_exact_array(PyObject *obj) { return Py_TYPE(obj) == array_type(); }

int ndim(PyObject *arr) { return py::detail::array_proxy(arr)->nd; }
const std::ptrdiff_t *shape(PyObject *arr) { return py::detail::array_proxy(arr)->dimensions; }
const std::ptrdiff_t *strides(PyObject *arr) { return py::detail::array_proxy(arr)->strides; }
const char *data(PyObject *arr) { return py::detail::array_proxy(arr)->data; }

Elem elem(PyObject *arr) {
    const auto *descr = py::detail::array_descriptor_proxy(py::detail::array_proxy(arr)->descr);
    if (!native_order(descr->byteorder))
        return Elem::other;
    switch (descr->type_num) {
    case npy_api::NPY_LONG_:
        // NPY_LONG is a C long: 8 bytes on LP64 platforms, 4 on Windows. A 4-byte long is reported
        // as other, never as i64.
        return sizeof(long) == 8 ? Elem::i64 : Elem::other;
    case npy_api::NPY_LONGLONG_:
        return sizeof(long long) == 8 ? Elem::i64 : Elem::other;
    case npy_api::NPY_DOUBLE_:
        return Elem::f64;
    default:
        return Elem::other;
    }
}

bool is_int64_scalar(PyObject *obj, std::int64_t *value) {
    const ScalarTypes &t = scalar_types();
    PyTypeObject *type = Py_TYPE(obj);
    // The NPY_LONG scalar type counts as int64 only where long is 8 bytes; otherwise only the long
    // long type matches.
    if ((type == t.int64 && sizeof(long) == 8) || type == t.longlong) {
        *value = scalar_value<std::int64_t>(obj);
        return true;
    }
    return false;
}

bool is_float64_scalar(PyObject *obj, double *value) {
    if (Py_TYPE(obj) != scalar_types().float64)
        return false;
    *value = PyFloat_AS_DOUBLE(obj); // numpy.float64 is laid out as a float subclass
    return true;
}

} // namespace cvt::nd
