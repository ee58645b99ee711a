// Numbers with the host's own arithmetic, unboxed where that changes nothing: exact ints that
// fit 64 bits and exact floats are worked in registers (IEEE doubles are what Python floats
// are); anything else (numpy scalars, bools, big ints, Decimals) and every case whose result
// or error a register cannot reproduce (overflow, division by zero, ints beyond 2^53 in a true
// division) goes through the number protocol. Results keep the kinds Python would give them.
#pragma once
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>

namespace cvt {
namespace py = pybind11;

class Num {
  public:
    // The integer 0, where Python sums start.
    Num() = default;

    static Num of_int(std::int64_t v) {
        Num n;
        n.i_ = v;
        return n;
    }
    static Num of_float(double v) {
        Num n;
        n.kind_ = Float;
        n.d_ = v;
        return n;
    }
    // The value of a Python object, borrowed.
    static Num of(py::handle h) {
        PyObject *o = h.ptr();
        if (PyFloat_CheckExact(o))
            return of_float(PyFloat_AS_DOUBLE(o));
        if (PyLong_CheckExact(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (!overflow)
                return of_int(v);
        }
        Num n;
        n.kind_ = Obj;
        n.o_ = py::reinterpret_borrow<py::object>(h);
        return n;
    }
    static Num steal(PyObject *o) {
        if (!o)
            throw py::error_already_set();
        return of(py::reinterpret_steal<py::object>(o));
    }

    // An unboxed int, or an unboxed float that is neither NaN nor infinite.
    bool finite_unboxed() const { return kind_ == Int || (kind_ == Float && std::isfinite(d_)); }

    py::object object() const {
        switch (kind_) {
        case Int:
            return py::reinterpret_steal<py::object>(PyLong_FromLongLong(i_));
        case Float:
            return py::reinterpret_steal<py::object>(PyFloat_FromDouble(d_));
        default:
            return o_;
        }
    }

    friend Num operator+(const Num &a, const Num &b) {
        if (a.kind_ == Int && b.kind_ == Int) {
            std::int64_t r;
            if (!__builtin_add_overflow(a.i_, b.i_, &r))
                return of_int(r);
        } else if (a.unboxed() && b.unboxed()) {
            return of_float(a.as_double() + b.as_double());
        }
        return steal(PyNumber_Add(a.object().ptr(), b.object().ptr()));
    }
    friend Num operator-(const Num &a, const Num &b) {
        if (a.kind_ == Int && b.kind_ == Int) {
            std::int64_t r;
            if (!__builtin_sub_overflow(a.i_, b.i_, &r))
                return of_int(r);
        } else if (a.unboxed() && b.unboxed()) {
            return of_float(a.as_double() - b.as_double());
        }
        return steal(PyNumber_Subtract(a.object().ptr(), b.object().ptr()));
    }
    friend Num operator*(const Num &a, const Num &b) {
        if (a.kind_ == Int && b.kind_ == Int) {
            std::int64_t r;
            if (!__builtin_mul_overflow(a.i_, b.i_, &r))
                return of_int(r);
        } else if (a.unboxed() && b.unboxed()) {
            return of_float(a.as_double() * b.as_double());
        }
        return steal(PyNumber_Multiply(a.object().ptr(), b.object().ptr()));
    }
    // `a / b`. Ints up to 2^53 are exact doubles, so their quotient rounds as Python's does.
    friend Num truediv(const Num &a, const Num &b) {
        if (a.unboxed() && b.unboxed() && a.exact_double() && b.exact_double() &&
            b.as_double() != 0.0)
            return of_float(a.as_double() / b.as_double());
        return steal(PyNumber_TrueDivide(a.object().ptr(), b.object().ptr()));
    }
    friend Num abs(const Num &a) {
        if (a.kind_ == Float)
            return of_float(std::fabs(a.d_));
        if (a.kind_ == Int && a.i_ != INT64_MIN)
            return of_int(a.i_ < 0 ? -a.i_ : a.i_);
        return steal(PyNumber_Absolute(a.object().ptr()));
    }

    // bool(a op b), op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
    friend bool compare(const Num &a, const Num &b, int op) {
        if (a.kind_ == Int && b.kind_ == Int)
            return holds(a.i_, b.i_, op);
        // Doubles compare exactly only when the int side is exact as a double.
        if (a.unboxed() && b.unboxed() && a.exact_double() && b.exact_double())
            return holds(a.as_double(), b.as_double(), op);
        PyObject *r = PyObject_RichCompare(a.object().ptr(), b.object().ptr(), op);
        if (!r)
            throw py::error_already_set();
        int t = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (t < 0)
            throw py::error_already_set();
        return t != 0;
    }

  private:
    enum Kind : unsigned char { Int, Float, Obj };

    bool unboxed() const { return kind_ != Obj; }
    double as_double() const { return kind_ == Float ? d_ : static_cast<double>(i_); }
    bool exact_double() const {
        constexpr std::int64_t limit = std::int64_t(1) << 53;
        return kind_ == Float || (i_ >= -limit && i_ <= limit);
    }
    template <typename T>
    static bool holds(T a, T b, int op) {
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

    Kind kind_ = Int;
    std::int64_t i_ = 0;
    double d_ = 0.0;
    py::object o_;
};

} // namespace cvt
