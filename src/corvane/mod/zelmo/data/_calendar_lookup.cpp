// Divider lookups over a sorted 1-D array of time keys: `_idx` functions for int64 arrays,
// `_fdx` functions for float64 arrays. The array is read in place through its memory (strided
// and read-only views included); the search is numpy's searchsorted done natively.
#include "cvc/calendar_search.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/ndarray.hpp"

#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>

namespace py = pybind11;
namespace nd = cvt::nd;
using cvc::Column;
using cvc::Side;

namespace {

const char *const kCannotGoEarlier = "Cannot go earlier in calendar!";

template <typename T> struct ElemType;
template <> struct ElemType<std::int64_t> {
    static constexpr nd::Elem elem = nd::Elem::i64;
    static constexpr const char *name = "int64_t";
    static bool accepts(char code) { return code == 'l' || code == 'q'; }
};
template <> struct ElemType<double> {
    static constexpr nd::Elem elem = nd::Elem::f64;
    static constexpr const char *name = "float64_t";
    static bool accepts(char code) { return code == 'd'; }
};

// How typed-buffer code names the element type of a buffer format character.
const char *describe_format(char code, bool complex) {
    switch (code) {
    case '?':
        return "'bool'";
    case 'c':
        return "'char'";
    case 'b':
        return "'signed char'";
    case 'B':
        return "'unsigned char'";
    case 'h':
        return "'short'";
    case 'H':
        return "'unsigned short'";
    case 'i':
        return "'int'";
    case 'I':
        return "'unsigned int'";
    case 'l':
        return "'long'";
    case 'L':
        return "'unsigned long'";
    case 'q':
        return "'long long'";
    case 'Q':
        return "'unsigned long long'";
    case 'e':
        return "'half'";
    case 'f':
        return complex ? "'complex float'" : "'float'";
    case 'd':
        return complex ? "'complex double'" : "'double'";
    case 'g':
        return complex ? "'complex long double'" : "'long double'";
    case 'T':
        return "a struct";
    case 'O':
        return "Python object";
    case 'P':
        return "a pointer";
    case 's':
    case 'p':
        return "a string";
    case 0:
        return "end";
    default:
        return "unparsable format string";
    }
}

// The `dividers` argument: None, or a 1-D array of T read where it lies.
template <typename T> class Dividers {
  public:
    Dividers() = default;
    Dividers(const Dividers &) = delete;
    Dividers &operator=(const Dividers &) = delete;
    ~Dividers() {
        if (held_)
            PyBuffer_Release(&view_);
    }

    // False with the argument error set.
    bool take(PyObject *obj) {
        if (obj == Py_None) {
            none_ = obj;
            return true;
        }
        if (!nd::is_array(obj)) {
            PyErr_Format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         "dividers", nd::array_type()->tp_name, Py_TYPE(obj)->tp_name);
            return false;
        }
        if (nd::ndim(obj) == 1 && nd::elem(obj) == ElemType<T>::elem) {
            column = {nd::data(obj), nd::shape(obj)[0], nd::strides(obj)[0]};
            return true;
        }
        return take_buffer(obj);
    }

    PyObject *none() const { return none_; }
    Column<T> column{nullptr, 0, 0};

  private:
    // Anything but the plain case goes through the buffer protocol, whose checks give the
    // errors (numpy's own for dtypes without a buffer form).
    bool take_buffer(PyObject *obj) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0)
            return false;
        held_ = true;
        if (view_.ndim != 1) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                         view_.ndim);
            return false;
        }
        const char *fmt = view_.format ? view_.format : "B";
        if (*fmt == '@' || *fmt == '=' || *fmt == '<')
            ++fmt;
        else if (*fmt == '>' || *fmt == '!') {
            PyErr_SetString(PyExc_ValueError,
                            "Big-endian buffer not supported on little-endian compiler");
            return false;
        }
        const bool complex = *fmt == 'Z';
        if (complex)
            ++fmt;
        if (complex || !ElemType<T>::accepts(*fmt) || fmt[1] != 0 || view_.itemsize != sizeof(T)) {
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                         ElemType<T>::name, "'", describe_format(*fmt, complex));
            return false;
        }
        column = {static_cast<const char *>(view_.buf), view_.shape[0], view_.strides[0]};
        return true;
    }

    PyObject *none_ = nullptr;
    Py_buffer view_{};
    bool held_ = false;
};

// An integer argument converted as the host's int() of a number does (a float truncated,
// numpy integers by value); no parsing of text.
bool to_int64(PyObject *obj, std::int64_t *out) {
    PyObject *num = nullptr;
    if (PyLong_Check(obj)) {
        num = Py_NewRef(obj);
    } else {
        PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
        if (nb && nb->nb_int)
            num = nb->nb_int(obj);
        else if (nb && nb->nb_index)
            num = nb->nb_index(obj);
        else {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        if (!num)
            return false;
        if (!PyLong_Check(num)) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(num)->tp_name);
            Py_DECREF(num);
            return false;
        }
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
    Py_DECREF(num);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int64_t");
        return false;
    }
    if (v == -1 && PyErr_Occurred())
        return false;
    *out = v;
    return true;
}

bool to_int32(PyObject *obj, std::int64_t *out) {
    if (!to_int64(obj, out))
        return false;
    if (*out < INT_MIN || *out > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    return true;
}

// The index where `value` goes, as a 32-bit index. For None the search is numpy's, which
// fails on it; that failure is the lookup's.
template <typename T>
bool search(const Dividers<T> &dividers, std::int64_t value, Side side, std::int64_t *out) {
    std::ptrdiff_t found;
    if (dividers.none()) {
        py::object ss = cvt::lookup(CVT_STR("numpy"), CVT_STR("searchsorted"));
        PyObject *r = side == Side::right
                          ? PyObject_CallFunction(ss.ptr(), "OLs", dividers.none(),
                                                  static_cast<long long>(value), "right")
                          : PyObject_CallFunction(ss.ptr(), "OL", dividers.none(),
                                                  static_cast<long long>(value));
        if (!r)
            return false;
        found = PyNumber_AsSsize_t(r, PyExc_OverflowError);
        Py_DECREF(r);
        if (found == -1 && PyErr_Occurred())
            return false;
    } else {
        found = cvc::searchsorted(dividers.column, static_cast<T>(value), side);
    }
    if (found > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = found;
    return true;
}

// Failures of the get, next and ensure lookups are not raised: they are printed with their
// traceback, handed to sys.unraisablehook with the function's dotted name, and 0 is returned.
PyObject *module_name = nullptr; // set at load

PyObject *report(const char *fname) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(0);
    PyObject *context = PyUnicode_FromFormat("%U.%s", module_name, fname);
    PyErr_Clear(); // a failed text must not replace the error being reported
    PyErr_Restore(type, value, tb);
    PyErr_WriteUnraisable(context ? context : Py_None);
    Py_XDECREF(context);
    return PyLong_FromLong(0);
}

enum class Lookup { get, next, previous_divider };

template <typename T> constexpr const char *pick(const char *idx_name, const char *fdx_name) {
    return std::is_same_v<T, double> ? fdx_name : idx_name;
}

// Scalars are converted first, then `dividers` is checked, as the typed signature of these
// functions does.
template <typename T, Lookup L> PyObject *divider(PyObject *const *a) {
    static const char *const name = L == Lookup::get ? pick<T>("get_divider_idx", "get_divider_fdx")
                                    : L == Lookup::next
                                        ? pick<T>("next_divider_idx", "next_divider_fdx")
                                        : pick<T>("previous_divider_idx", "previous_divider_fdx");
    std::int64_t minute_val;
    Dividers<T> dividers;
    if (!to_int64(a[1], &minute_val) || !dividers.take(a[0]))
        return nullptr;
    std::int64_t i;
    if (L == Lookup::previous_divider) {
        if (!search(dividers, minute_val, Side::left, &i))
            return nullptr;
        if (i == 0) {
            PyErr_SetString(PyExc_ValueError, kCannotGoEarlier);
            return nullptr;
        }
        return PyLong_FromLongLong(i - 1);
    }
    if (!search(dividers, minute_val, Side::right, &i))
        return report(name);
    return PyLong_FromLongLong(L == Lookup::get ? i - 1 : i);
}

template <typename T> PyObject *previous_bar(PyObject *const *a) {
    std::int64_t minute_val, bar_val;
    Dividers<T> dividers;
    if (!to_int64(a[1], &minute_val) || !to_int64(a[2], &bar_val) || !dividers.take(a[0]))
        return nullptr;
    std::int64_t i;
    if (!search(dividers, minute_val, Side::left, &i))
        return nullptr;
    // Without a divider there is no bar to step back to (and nothing to read).
    if (dividers.column.size == 0) {
        PyErr_SetString(PyExc_ValueError, kCannotGoEarlier);
        return nullptr;
    }
    --i;
    const T near = dividers.column[i > 0 ? i : 0];
    bool short_gap;
    if constexpr (std::is_same_v<T, double>) {
        short_gap = static_cast<double>(bar_val) > static_cast<double>(minute_val) - near;
    } else {
        // Wrapping 64-bit arithmetic, as the fixed-width subtraction is defined to behave.
        const auto gap = static_cast<std::int64_t>(static_cast<std::uint64_t>(minute_val) -
                                                   static_cast<std::uint64_t>(near));
        short_gap = gap < bar_val;
    }
    return PyLong_FromLongLong(short_gap ? i - 1 : i);
}

template <typename T> PyObject *ensure(PyObject *const *a) {
    std::int64_t minute_val, offset, match_plus;
    Dividers<T> dividers;
    if (!to_int64(a[1], &minute_val) || !to_int32(a[2], &offset) || !to_int32(a[3], &match_plus) ||
        !dividers.take(a[0]))
        return nullptr;
    std::int64_t i;
    if (!search(dividers, minute_val, Side::right, &i))
        return report(pick<T>("ensure_divider_idx", "ensure_divider_fdx"));
    // An empty calendar has no divider to land on.
    if (dividers.column.size == 0)
        return PyLong_FromLong(0);
    --i;
    const T target = dividers.column[i > 0 ? i : 0];
    const std::int64_t step =
        target == static_cast<T>(minute_val) ? match_plus : (offset >= 0 ? offset : offset + 1);
    const std::int64_t result = i + step;
    return PyLong_FromLongLong(result > 0 ? result : 0);
}

// The C API bodies as module functions: a null result raises the error they set.
template <PyObject *(*Body)(PyObject *const *)>
py::object two(py::handle dividers, py::handle minute_val) {
    PyObject *a[] = {dividers.ptr(), minute_val.ptr()};
    return cvt::steal(Body(a));
}
template <PyObject *(*Body)(PyObject *const *)>
py::object three(py::handle dividers, py::handle minute_val, py::handle third) {
    PyObject *a[] = {dividers.ptr(), minute_val.ptr(), third.ptr()};
    return cvt::steal(Body(a));
}
template <PyObject *(*Body)(PyObject *const *)>
py::object four(py::handle dividers, py::handle minute_val, py::handle offset,
                py::handle match_plus) {
    PyObject *a[] = {dividers.ptr(), minute_val.ptr(), offset.ptr(), match_plus.ptr()};
    return cvt::steal(Body(a));
}

} // namespace

CORVANE_MODULE(m) {
    nd::array_type(); // numpy is loaded here, not in the first lookup
    module_name = py::object(m.attr(CVT_STR("__name__"))).release().ptr();
    const auto dividers = py::arg("dividers"), minute_val = py::arg("minute_val");
    cvt::def(m, "get_divider_idx", &two<divider<std::int64_t, Lookup::get>>, dividers, minute_val);
    cvt::def(m, "get_divider_fdx", &two<divider<double, Lookup::get>>, dividers, minute_val);
    cvt::def(m, "next_divider_idx", &two<divider<std::int64_t, Lookup::next>>, dividers,
             minute_val);
    cvt::def(m, "next_divider_fdx", &two<divider<double, Lookup::next>>, dividers, minute_val);
    cvt::def(m, "previous_divider_idx", &two<divider<std::int64_t, Lookup::previous_divider>>,
             dividers, minute_val);
    cvt::def(m, "previous_divider_fdx", &two<divider<double, Lookup::previous_divider>>, dividers,
             minute_val);
    cvt::def(m, "previous_bar_idx", &three<previous_bar<std::int64_t>>, dividers, minute_val,
             py::arg("bar_val"));
    cvt::def(m, "previous_bar_fdx", &three<previous_bar<double>>, dividers, minute_val,
             py::arg("bar_val"));
    const auto offset = py::arg("offset"), match_plus = py::arg("match_plus");
    cvt::def(m, "ensure_divider_idx", &four<ensure<std::int64_t>>, dividers, minute_val, offset,
             match_plus);
    cvt::def(m, "ensure_divider_fdx", &four<ensure<double>>, dividers, minute_val, offset,
             match_plus);
}
