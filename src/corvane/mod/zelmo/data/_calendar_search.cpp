// Divider lookups for any array object: a 1-D array goes through numpy's searchsorted (any
// element type it can compare), anything else is a table of rows keyed by column 0, searched
// with the module's bisections. Numeric tables are bisected natively, with the comparisons
// the host would make between the value and a numpy scalar key.
#include "cvc/calendar_search.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/ndarray.hpp"

#include <cstdint>

namespace py = pybind11;
namespace nd = cvt::nd;
using cvc::Column;
using cvc::Side;

namespace {

const char *const kCannotGoEarlier = "Cannot go earlier in calendar!";

// ---- native row tables ---------------------------------------------------------------

// The key column of a plain 2-D int64 or float64 array.
struct Table {
    nd::Elem elem = nd::Elem::other;
    const char *data = nullptr;
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t stride = 0;

    Column<std::int64_t> i64() const { return {data, rows, stride}; }
    Column<double> f64() const { return {data, rows, stride}; }
};

// `x` as the host compares it with a key of the table: int64 keys with an integer exactly,
// otherwise as doubles (numpy turns an int or int64 into a float64 against a float64 key).
struct Key {
    bool exact = false;
    std::int64_t i = 0;
    double d = 0;
};

// Subclasses may index differently, tables without columns fail on every read: those take the
// generic path, as does any `x` not listed in native_key.
bool native_table(PyObject *a, Table *t) {
    if (!nd::is_exact_array(a) || nd::ndim(a) != 2 || nd::shape(a)[1] == 0)
        return false;
    t->elem = nd::elem(a);
    if (t->elem == nd::Elem::other)
        return false;
    t->data = nd::data(a);
    t->rows = nd::shape(a)[0];
    t->stride = nd::strides(a)[0];
    return true;
}

bool native_key(PyObject *x, const Table &t, Key *k) {
    std::int64_t i;
    double d;
    if (PyLong_CheckExact(x)) {
        int overflow = 0;
        i = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (overflow || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
    } else if (!nd::is_int64_scalar(x, &i)) {
        if (PyFloat_CheckExact(x))
            d = PyFloat_AS_DOUBLE(x);
        else if (!nd::is_float64_scalar(x, &d))
            return false;
        k->exact = false;
        k->d = d;
        return true;
    }
    k->exact = t.elem == nd::Elem::i64;
    k->i = i;
    k->d = static_cast<double>(i);
    return true;
}

std::ptrdiff_t native_bisect(const Table &t, const Key &k, std::ptrdiff_t lo, std::ptrdiff_t hi,
                             Side side) {
    if (t.elem == nd::Elem::f64)
        return cvc::bisect(t.f64(), k.d, lo, hi, side);
    if (k.exact)
        return cvc::bisect(t.i64(), k.i, lo, hi, side);
    return cvc::bisect(t.i64(), k.d, lo, hi, side);
}

bool native_equal(const Table &t, const Key &k, std::ptrdiff_t row) {
    if (t.elem == nd::Elem::f64)
        return t.f64()[row] == k.d;
    if (k.exact)
        return t.i64()[row] == k.i;
    return static_cast<double>(t.i64()[row]) == k.d;
}

// ---- the bisections ------------------------------------------------------------------

py::object row_key(py::handle a, std::ptrdiff_t row) {
    return cvt::steal(PyObject_GetItem(a.ptr(), py::make_tuple(row, 0).ptr()));
}

bool less(py::handle a, py::handle b) { return cvt::compare(a, b, Py_LT); }

// The standard library's bisect, reading the key of row `mid` as a[mid, 0].
std::ptrdiff_t bisect(py::handle a, py::handle x, std::ptrdiff_t lo, py::handle hi_arg, Side side) {
    if (lo < 0)
        throw py::value_error("lo must be non-negative");
    Table t;
    Key k;
    const bool native = native_table(a.ptr(), &t) && native_key(x.ptr(), t, &k);
    std::ptrdiff_t hi;
    if (!hi_arg || hi_arg.is_none()) {
        hi = native ? t.rows : PyObject_Length(a.ptr());
        if (hi < 0)
            throw py::error_already_set();
    } else {
        hi = PyNumber_AsSsize_t(hi_arg.ptr(), PyExc_OverflowError);
        if (hi == -1 && PyErr_Occurred())
            throw py::error_already_set();
    }
    // Past the last row the generic loop raises numpy's IndexError, as the host's would.
    if (native && hi <= t.rows)
        return native_bisect(t, k, lo, hi, side);
    while (lo < hi) {
        const std::ptrdiff_t mid = (lo + hi) / 2;
        const bool go_left =
            side == Side::right ? less(x, row_key(a, mid)) : !less(row_key(a, mid), x);
        if (go_left)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

template <Side S>
py::object bisect_fn(py::handle a, py::handle x, py::handle lo_arg, py::handle hi) {
    const std::ptrdiff_t lo = PyNumber_AsSsize_t(lo_arg.ptr(), PyExc_OverflowError);
    if (lo == -1 && PyErr_Occurred())
        throw py::error_already_set();
    return py::int_(bisect(a, x, lo, hi, S));
}

// ---- the lookups ---------------------------------------------------------------------

// The lookups ask the array for its number of dimensions; only a 1-D array is searched with
// numpy. Objects without `ndim` (lists, tuples) raise AttributeError here.
bool one_dimensional(py::handle dividers) {
    if (nd::is_exact_array(dividers.ptr()))
        return nd::ndim(dividers.ptr()) == 1;
    py::object ndim = cvt::get_attr(dividers, CVT_STR("ndim"));
    return cvt::compare(ndim, py::int_(1), Py_EQ);
}

// numpy's searchsorted as bound in this module's namespace, read on every call.
py::object searchsorted(py::handle dividers, py::handle x, Side side) {
    py::object f = cvt::global(CVT_STR("searchsorted"));
    if (side == Side::right)
        return f(dividers, x, py::arg("side") = "right");
    return f(dividers, x);
}

py::object index(py::handle dividers, py::handle x, Side side) {
    if (one_dimensional(dividers))
        return searchsorted(dividers, x, side);
    return py::int_(bisect(dividers, x, 0, py::handle(), side));
}

py::object minus_one(const py::object &v) { return v - py::int_(1); }

enum class Lookup { get, next, previous_divider };

template <Lookup L> py::object divider(py::handle dividers, py::handle x) {
    if (L != Lookup::previous_divider) {
        Table t;
        Key k;
        // The data source's tables: no object is made but the result.
        if (native_table(dividers.ptr(), &t) && native_key(x.ptr(), t, &k)) {
            const std::ptrdiff_t i = native_bisect(t, k, 0, t.rows, Side::right);
            return py::int_(L == Lookup::get ? i - 1 : i);
        }
        py::object i = index(dividers, x, Side::right);
        return L == Lookup::get ? minus_one(i) : i;
    }
    py::object i = index(dividers, x, Side::left);
    if (cvt::compare(i, py::int_(0), Py_EQ))
        throw py::value_error(kCannotGoEarlier);
    return minus_one(i);
}

// max(v, 0) as the host's max() picks it: v unless 0 is greater.
py::object at_least_zero(py::object v) {
    py::int_ zero(0);
    return cvt::compare(zero, v, Py_GT) ? py::object(zero) : v;
}

bool small_int(PyObject *obj, std::int64_t *out) {
    if (!PyLong_CheckExact(obj))
        return false;
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // Far from the limits, so that index + step cannot overflow.
    return !overflow && *out > -(std::int64_t(1) << 62) && *out < (std::int64_t(1) << 62);
}

py::object ensure(py::handle dividers, py::handle x, py::handle offset, py::handle match_plus) {
    {
        Table t;
        Key k;
        std::int64_t off, plus;
        if (native_table(dividers.ptr(), &t) && native_key(x.ptr(), t, &k) &&
            small_int(offset.ptr(), &off) && small_int(match_plus.ptr(), &plus)) {
            if (t.rows == 0) // reading the first row of an empty table
                return py::int_(0);
            const std::ptrdiff_t i = native_bisect(t, k, 0, t.rows, Side::right) - 1;
            const bool hit = native_equal(t, k, i > 0 ? i : 0);
            const std::int64_t result = i + (hit ? plus : (off >= 0 ? off : off + 1));
            return py::int_(result > 0 ? result : 0);
        }

        const bool flat = one_dimensional(dividers);
        py::object i, target;
        try {
            if (flat) {
                i = minus_one(searchsorted(dividers, x, Side::right));
                target = dividers[at_least_zero(i)];
            } else {
                const std::ptrdiff_t row = bisect(dividers, x, 0, py::handle(), Side::right) - 1;
                i = py::int_(row);
                target = row_key(dividers, row > 0 ? row : 0);
            }
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_IndexError))
                return py::int_(0);
            throw;
        }
        py::object step;
        if (cvt::compare(x, target, Py_EQ))
            step = py::reinterpret_borrow<py::object>(match_plus);
        else if (cvt::compare(offset, py::int_(0), Py_GE))
            step = py::reinterpret_borrow<py::object>(offset);
        else
            step = py::reinterpret_borrow<py::object>(offset) + py::int_(1);
        return at_least_zero(i + step);
    }
}

const char kBisectLeftDoc[] =
    "Return the index where to insert item x in list a, assuming a is sorted.\n"
    "\n"
    "    The return value i is such that all e in a[:i] have e < x, and all e in\n"
    "    a[i:] have e >= x.  So if x already appears in the list, a.insert(i, x) will\n"
    "    insert just before the leftmost x already there.\n"
    "\n"
    "    Optional args lo (default 0) and hi (default len(a)) bound the\n"
    "    slice of a to be searched.\n"
    "    ";

} // namespace

CORVANE_MODULE(m) {
    cvt::set_attr(m, CVT_STR("searchsorted"),
                  cvt::get_attr(py::module_::import("numpy"), CVT_STR("searchsorted")));
    cvt::bind_globals(m);
    const auto dividers = py::arg("dividers"), minute_val = py::arg("minute_val");
    cvt::def(m, "bisect_right", &bisect_fn<Side::right>, py::arg("a"), py::arg("x"),
             py::arg("lo") = 0, py::arg("hi") = py::none());
    cvt::def(m, "bisect_left", &bisect_fn<Side::left>, py::arg("a"), py::arg("x"),
             py::arg("lo") = 0, py::arg("hi") = py::none(), kBisectLeftDoc);
    cvt::def(m, "get_divider_fdx", &divider<Lookup::get>, dividers, minute_val);
    cvt::def(m, "next_divider_fdx", &divider<Lookup::next>, dividers, minute_val);
    cvt::def(m, "previous_divider_fdx", &divider<Lookup::previous_divider>, dividers, minute_val);
    cvt::def(m, "ensure_divider_fdx", &ensure, dividers, minute_val, py::arg("offset"),
             py::arg("match_plus"));
}
