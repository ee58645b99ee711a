// Direct reads of numpy arrays and scalars for native kernels: type tests and the element
// types that the kernels take as they are (no copy, no conversion).
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace cvt::nd {
namespace py = pybind11;

// Element types a kernel reads directly: 64-bit signed integers and doubles, native order.
enum class Elem { other, i64, f64 };

bool is_array(PyObject *obj);       // numpy.ndarray or a subclass
bool is_exact_array(PyObject *obj); // numpy.ndarray itself
PyTypeObject *array_type();

// The following take an array (is_array true).
int ndim(PyObject *arr);
const std::ptrdiff_t *shape(PyObject *arr);
const std::ptrdiff_t *strides(PyObject *arr);
const char *data(PyObject *arr);
Elem elem(PyObject *arr);

// A numpy scalar of exactly numpy.int64 / numpy.longlong, or numpy.float64.
bool is_int64_scalar(PyObject *obj, std::int64_t *value);
bool is_float64_scalar(PyObject *obj, double *value);

} // namespace cvt::nd
