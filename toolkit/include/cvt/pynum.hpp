// Arithmetic with Python's own number semantics, done on unboxed values where that gives the
// very same result: exact ints that fit 64 bits and exact floats stay C numbers; every other
// operand (big ints, bools, numpy scalars, Decimal, ...) and every case whose result Python
// computes differently (overflow, division by zero, ints beyond 2**53 in a true division)
// goes through the number protocol, so the result's value, kind and errors are Python's.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/call.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace cvt {
namespace py = pybind11;

class Num {
  public:
    enum Kind : unsigned char { Int, Float, Obj };

    // `h` as it is: an exact int or float is taken by value (the handle may be borrowed and
    // need not outlive the Num); any other object is kept.
    static Num of(py::handle h) {
        Num n;
        PyObject *p = h.ptr();
        if (PyFloat_CheckExact(p)) {
            n.kind_ = Float;
            n.f_ = PyFloat_AS_DOUBLE(p);
            return n;
        }
        if (PyLong_CheckExact(p)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (v == -1 && PyErr_Occurred())
                throw py::error_already_set();
            if (!overflow) {
                n.kind_ = Int;
                n.i_ = v;
                return n;
            }
        }
        n.obj_ = py::reinterpret_borrow<py::object>(h);
        return n;
    }
    static Num of_int(long long v) {
        Num n;
        n.kind_ = Int;
        n.i_ = v;
        return n;
    }
    static Num of_float(double v) {
        Num n;
        n.kind_ = Float;
        n.f_ = v;
        return n;
    }
    static Num of_object(py::object o) {
        Num n;
        n.obj_ = std::move(o);
        return n;
    }

    Kind kind() const { return kind_; }
    long long as_int() const { return i_; }
    double as_float() const { return kind_ == Int ? static_cast<double>(i_) : f_; }
    bool is_c() const { return kind_ != Obj; }

    // The Python object of this number (boxed at the first use, then kept).
    const py::object &object() const {
        if (!obj_) {
            PyObject *p = kind_ == Int ? PyLong_FromLongLong(i_) : PyFloat_FromDouble(f_);
            if (!p)
                throw py::error_already_set();
            obj_ = py::reinterpret_steal<py::object>(p);
        }
        return obj_;
    }

    // bool(x).
    bool truthy() const {
        if (kind_ == Int)
            return i_ != 0;
        if (kind_ == Float)
            return f_ != 0.0;
        int r = PyObject_IsTrue(obj_.ptr());
        if (r < 0)
            throw py::error_already_set();
        return r != 0;
    }

    // math.isnan(x) / math.isinf(x): the value as a float (errors of that conversion too).
    bool isnan() const { return kind_ != Int && std::isnan(to_double()); }
    bool isinf() const { return kind_ != Int && std::isinf(to_double()); }

  private:
    double to_double() const {
        if (kind_ != Obj)
            return as_float();
        double v = PyFloat_AsDouble(obj_.ptr());
        if (v == -1.0 && PyErr_Occurred())
            throw py::error_already_set();
        return v;
    }

    Kind kind_ = Obj;
    long long i_ = 0;
    double f_ = 0.0;
    mutable py::object obj_;
};

namespace detail {
inline Num protocol(PyObject *(*op)(PyObject *, PyObject *), const Num &a, const Num &b) {
    PyObject *r = op(a.object().ptr(), b.object().ptr());
    if (!r)
        throw py::error_already_set();
    return Num::of(py::reinterpret_steal<py::object>(r));
}
// `a op b` on C values, op one of Py_LT ... Py_GE.
template <typename T> bool holds(T a, T b, int op) {
    switch (op) {
    case Py_LT:
        return a < b;
    case Py_LE:
        return a <= b;
    case Py_EQ:
        return a == b;
    case Py_NE:
        return a != b;
    case Py_GT:
        return a > b;
    default:
        return a >= b;
    }
}
// Ints that a double holds exactly, as Python's int true division takes its fast path.
inline bool exact_in_double(long long v) {
    constexpr long long limit = 1LL << std::numeric_limits<double>::digits;
    return v <= limit && v >= -limit;
}
} // namespace detail

inline Num operator+(const Num &a, const Num &b) {
    if (a.kind() == Num::Int && b.kind() == Num::Int) {
        long long r;
        if (!__builtin_add_overflow(a.as_int(), b.as_int(), &r))
            return Num::of_int(r);
    } else if (a.is_c() && b.is_c()) {
        return Num::of_float(a.as_float() + b.as_float());
    }
    return detail::protocol(PyNumber_Add, a, b);
}

inline Num operator-(const Num &a, const Num &b) {
    if (a.kind() == Num::Int && b.kind() == Num::Int) {
        long long r;
        if (!__builtin_sub_overflow(a.as_int(), b.as_int(), &r))
            return Num::of_int(r);
    } else if (a.is_c() && b.is_c()) {
        return Num::of_float(a.as_float() - b.as_float());
    }
    return detail::protocol(PyNumber_Subtract, a, b);
}

inline Num operator*(const Num &a, const Num &b) {
    if (a.kind() == Num::Int && b.kind() == Num::Int) {
        long long r;
        if (!__builtin_mul_overflow(a.as_int(), b.as_int(), &r))
            return Num::of_int(r);
    } else if (a.is_c() && b.is_c()) {
        return Num::of_float(a.as_float() * b.as_float());
    }
    return detail::protocol(PyNumber_Multiply, a, b);
}

// True division; a zero divisor takes the protocol, which raises Python's own error.
inline Num operator/(const Num &a, const Num &b) {
    if (a.kind() == Num::Int && b.kind() == Num::Int) {
        if (b.as_int() != 0 && detail::exact_in_double(a.as_int()) &&
            detail::exact_in_double(b.as_int()))
            return Num::of_float(static_cast<double>(a.as_int()) / static_cast<double>(b.as_int()));
    } else if (a.is_c() && b.is_c() && b.as_float() != 0.0) {
        return Num::of_float(a.as_float() / b.as_float());
    }
    return detail::protocol(PyNumber_TrueDivide, a, b);
}

// bool(a op b), op one of Py_LT ... Py_GE. Python compares an int and a float exactly: in C
// only while the int fits a double exactly.
inline bool compare(const Num &a, const Num &b, int op) {
    auto exact = [](const Num &n) {
        return n.kind() == Num::Float ||
               (n.kind() == Num::Int && detail::exact_in_double(n.as_int()));
    };
    if (a.kind() == Num::Int && b.kind() == Num::Int)
        return detail::holds(a.as_int(), b.as_int(), op);
    if (exact(a) && exact(b))
        return detail::holds(a.as_float(), b.as_float(), op);
    return cvt::compare(a.object(), b.object(), op);
}

} // namespace cvt
