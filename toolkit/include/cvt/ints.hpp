// C integers from Python values with the interpreter's own errors.
#pragma once
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace cvt {
namespace py = pybind11;

// A Python int as the C integer T, with the interpreter's errors (OverflowError "Python int
// too large to convert to C long", TypeError for what is not an integer) rather than
// pybind11's cast_error.
template <typename T> T to_integer(py::handle value) {
    static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value);
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index)
        throw py::error_already_set();
    if constexpr (std::is_signed<T>::value) {
        static_assert(sizeof(T) <= sizeof(long));
        const long v = PyLong_AsLong(index);
        Py_DECREF(index);
        if (v == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (v < static_cast<long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long>(std::numeric_limits<T>::max())) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            throw py::error_already_set();
        }
        return static_cast<T>(v);
    } else {
        static_assert(sizeof(T) <= sizeof(unsigned long));
        const unsigned long v = PyLong_AsUnsignedLong(index);
        Py_DECREF(index);
        if (v == static_cast<unsigned long>(-1) && PyErr_Occurred())
            throw py::error_already_set();
        if (v > static_cast<unsigned long>(std::numeric_limits<T>::max())) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            throw py::error_already_set();
        }
        return static_cast<T>(v);
    }
}

// `int(x)` of a double, as the interpreter gives it: OverflowError for an infinity,
// ValueError for NaN; a finite value beyond T's range is clamped to it (where the host's
// big int would only be compared or capped afterwards).
template <typename T> T int_of(double x) {
    if (std::isnan(x)) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
        throw py::error_already_set();
    }
    if (std::isinf(x)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        throw py::error_already_set();
    }
    // Compared as doubles: the bounds of a 64-bit T round up to 2**63 or 2**64.
    if (x >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    if (x <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    return static_cast<T>(x);
}

} // namespace cvt
