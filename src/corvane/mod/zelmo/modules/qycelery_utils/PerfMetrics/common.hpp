// What every part of the calculator shares: answer pairs, the guard that turns an error into
// a failure pair, memo access, number kinds and the reading of value lists into doubles.
#pragma once
#include "cvc/perf.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pm {
namespace py = pybind11;
using cvt::global;
using cvt::steal;

// ---- answers ----
inline py::object answer(bool flag, py::handle value) {
    return py::make_tuple(py::bool_(flag), py::reinterpret_borrow<py::object>(value));
}
inline py::object ok(py::handle value) { return answer(true, value); }
inline py::object fail(const char *text) { return answer(false, py::str(text)); }
inline py::object fail_none() { return answer(false, py::none()); }

// A called operation's answer, unpacked as `flag, value = answer`.
struct Reply {
    py::object flag, value;
    // Only the value False itself counts as a failure.
    bool failed() const { return flag.ptr() == Py_False; }
};
Reply unpack(py::handle pair);

// Runs of code outside the calculator that could change what a batch has read (the logger, an
// operation that is not the class's own, the methods of a memo, a number or a calculator
// written in Python, the host's error formatting) are counted when they start and again when
// they end: a batch trusts a read of a value list only while the count stays where it was
// before the read.
std::uint64_t foreign_calls();
void count_foreign();
class Foreign {
  public:
    explicit Foreign(bool counted = true) : counted_(counted) {
        if (counted_)
            count_foreign();
    }
    ~Foreign() {
        if (counted_)
            count_foreign();
    }
    Foreign(const Foreign &) = delete;
    Foreign &operator=(const Foreign &) = delete;

  private:
    bool counted_;
};
// An object of a class written in Python: its operations (comparison, hashing, arithmetic,
// item access, conversion) may run Python code. Built-in and compiled types run none.
inline bool own_code(py::handle o) {
    return PyType_HasFeature(Py_TYPE(o.ptr()), Py_TPFLAGS_HEAPTYPE);
}

// The formatted traceback text of the error being handled.
py::object traceback_text(py::error_already_set &e);

[[noreturn]] void raise(PyObject *type, const char *text);
[[noreturn]] inline void zero_division() {
    raise(PyExc_ZeroDivisionError, "float division by zero");
}

// Texts to the calculator's logger.
void warn(py::handle self, py::handle text);
void warn(py::handle self, const char *text);
void info(py::handle self, py::handle text);

// Runs `body`; an exception (a Python Exception or a C++ one) becomes (False, traceback text),
// or (False, None) with `none_on_error`. With `log_to`, the text also goes to its logger.
template <typename F>
py::object guarded(F &&body, bool none_on_error = false, py::handle log_to = py::handle()) {
    try {
        try {
            return body();
        } catch (py::error_already_set &) {
            throw;
        } catch (py::builtin_exception &e) {
            e.set_error();
            throw py::error_already_set();
        } catch (std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        if (none_on_error)
            return fail_none();
        py::object text = traceback_text(e);
        if (log_to)
            warn(log_to, text);
        return answer(false, text);
    }
}

// ---- the calculator's own fields and operations ----
// True when reading (or, with `write`, setting) `self.name` runs no Python code: the instance's
// class neither redefines attribute access nor makes `name` a property or another descriptor
// written in Python.
bool plain_attribute(py::handle self, py::handle name, bool write = false);
// True when no attribute of the instance's class runs Python code when read or set (checked
// once per state of the class: changing the class or a base makes it checked again).
bool plain_class(PyTypeObject *type);
inline py::object field(py::handle self, py::handle name) {
    Foreign f(!plain_class(Py_TYPE(self.ptr())) && !plain_attribute(self, name));
    return steal(PyObject_GetAttr(self.ptr(), name.ptr()));
}
inline void set_field(py::handle self, py::handle name, py::handle value) {
    Foreign f(!plain_class(Py_TYPE(self.ptr())) && !plain_attribute(self, name, true));
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

// ---- memo ----
// A memo (or any table) of a class written in Python runs its own methods.
inline bool has(py::handle memo, py::handle key) {
    if (memo.is_none())
        return false;
    Foreign f(own_code(memo) || own_code(key));
    int r = PySequence_Contains(memo.ptr(), key.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r != 0;
}
inline py::object get(py::handle memo, py::handle key) {
    Foreign f(own_code(memo) || own_code(key));
    return steal(PyObject_GetItem(memo.ptr(), key.ptr()));
}
inline void put(py::handle memo, py::handle key, py::handle value) {
    if (memo.is_none())
        return;
    Foreign f(own_code(memo) || own_code(key));
    if (PyObject_SetItem(memo.ptr(), key.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

// The measure protocol: a memo holding `key` answers its value at once; otherwise `body`
// computes the answer, inside the guard.
template <typename F>
py::object memoised(py::handle memo, py::handle key, F &&body, bool none_on_error = false) {
    return guarded(
        [&]() -> py::object {
            if (has(memo, key))
                return ok(get(memo, key));
            return body();
        },
        none_on_error);
}

// ---- numbers ----
inline py::object host(double v) { return steal(PyFloat_FromDouble(v)); }
py::object f64(double v);                             // numpy.float64
py::object f64_list(const double *v, std::size_t n);  // a list of numpy.float64
py::object host_list(const double *v, std::size_t n); // a list of floats
double number_of(PyObject *o);
// float(o) as a double; a number of a class written in Python converts itself.
inline double to_double(PyObject *o) {
    if (PyFloat_Check(o))
        return PyFloat_AS_DOUBLE(o);
    return number_of(o);
}
// The doubles of a sequence of numbers (a series kept in the memo).
std::vector<double> doubles(py::handle seq);

// Arithmetic and comparisons of numbers as the host evaluates them; counted when an operand
// is of a class written in Python.
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object div(py::handle a, py::handle b);
bool compare(py::handle a, py::handle b, int op);
bool truthy(py::handle value);

// Kernels above this size run with the GIL released.
constexpr std::size_t release_from = 4096;
template <typename F> void crunch(std::size_t n, F &&f) {
    if (n >= release_from) {
        cvt::ReleaseGil nogil;
        f();
    } else {
        f();
    }
}

// ---- value lists ----
// Strong references, dropped with the holder (which the GIL guards).
class Refs {
  public:
    Refs() = default;
    Refs(Refs &&other) noexcept : items_(std::move(other.items_)) { other.items_.clear(); }
    Refs &operator=(Refs &&other) noexcept {
        if (this != &other) {
            release();
            items_ = std::move(other.items_);
            other.items_.clear();
        }
        return *this;
    }
    Refs(const Refs &) = delete;
    Refs &operator=(const Refs &) = delete;
    ~Refs() { release(); }
    void reserve(std::size_t n) { items_.reserve(n); }
    void push(PyObject *o) {
        Py_INCREF(o);
        items_.push_back(o);
    }
    std::size_t size() const { return items_.size(); }
    PyObject *operator[](std::size_t i) const { return items_[i]; }

  private:
    void release() {
        for (PyObject *o : items_)
            Py_DECREF(o);
        items_.clear();
    }
    std::vector<PyObject *> items_;
};

// The rows of a list of (day, value) pairs, read as they stood when the read began. `strict`
// unpacks each row into exactly two elements; otherwise only the first two are read. With
// `dates` the rows are held (as tuples), so their days stay valid whatever Python code runs
// or whoever changes the list; without, only the values are kept (a batch's own walk over a
// run on the benchmark's days also keeps the first and the last day).
struct Rows {
    std::vector<double> values;
    Refs held;                      // tuples (day, value, ...), one per row, with `dates`
    py::object first_day, last_day; // of a read with days (None for no rows)
    bool floats = true;             // every value was a float object
    std::size_t size() const { return values.size(); }
    bool has_days() const { return held.size() == values.size(); }
    PyObject *day(std::size_t i) const { return PyTuple_GET_ITEM(held[i], 0); }
    PyObject *value(std::size_t i) const { return PyTuple_GET_ITEM(held[i], 1); }
};
Rows read_rows(py::handle value_list, bool strict, bool dates = true);
// A list whose rows are all tuples of two.
bool pairs_list(py::handle value_list);
// Length of any sequence.
std::size_t length(py::handle seq);

// Rows lie scattered over the heap: a walk over them asks for row i + ahead while it reads row i,
// and for what that row points to half-way (`second` is the element read from it).
constexpr Py_ssize_t ahead = 64;
inline void prefetch_rows(PyObject *const *items, Py_ssize_t i, Py_ssize_t n, Py_ssize_t second) {
    if (i + ahead < n)
        __builtin_prefetch(items[i + ahead]);
    if (i + ahead / 2 < n) {
        PyObject *row = items[i + ahead / 2];
        if (PyTuple_CheckExact(row) && PyTuple_GET_SIZE(row) > second)
            __builtin_prefetch(PyTuple_GET_ITEM(row, second));
    }
}

// Text order of two exact str objects (-1, 0, 1); day texts are ASCII and compare bytewise.
inline int text_order(PyObject *a, PyObject *b) {
    if (a == b)
        return 0;
    if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
        const Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
        // Eight-digit days: one word each, in byte order, without a call to memcmp.
        if (la == 8 && lb == 8) {
            std::uint64_t x, y;
            std::memcpy(&x, PyUnicode_DATA(a), 8);
            std::memcpy(&y, PyUnicode_DATA(b), 8);
            if (x == y)
                return 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
#endif
            return x < y ? -1 : 1;
        }
        const int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                                  static_cast<std::size_t>(la < lb ? la : lb));
        return c ? (c < 0 ? -1 : 1) : (la < lb ? -1 : la > lb ? 1 : 0);
    }
    return PyUnicode_Compare(a, b);
}

// Lookups of day-keyed entries, days asked in ascending order. A dict filled in day order
// (as loading fills it) is read along its own order instead of hashing each day anew.
class DayWalk {
  public:
    explicit DayWalk(py::handle table); // the caller holds the table
    py::object operator[](PyObject *day); // table[day]; KeyError when missing
    // table[day] of a text day found along the dict's order, without running code; null when
    // it is not found so (the entry is the dict's own: valid while the dict is unchanged).
    PyObject *in_order(PyObject *day);

  private:
    py::handle table_;
    Py_ssize_t pos_ = 0;
    PyObject *key_ = nullptr, *value_ = nullptr; // the dict's own, valid while it is unchanged
    std::uint64_t version_ = 0;
    bool more_ = false;
};

// What `load` made of one code's benchmark: its ratio dict as the load left it and the ratios
// in day order, so that a run on exactly the benchmark's days takes them without the dict.
struct Aligned {
    py::object dict;            // the code's market_ratio_dict
    std::uint64_t version = 0;  // its version then
    py::object days;            // a tuple of the code's date_list items then (holds them)
    std::vector<double> ratios; // the ratios of days[1], days[2], ...
};
using AlignedPtr = std::shared_ptr<const Aligned>;
// Forgets what earlier loads of `self` made.
void forget_aligned(py::handle self);
// Keeps the code's series as `load` made them: `dates` ascending day texts, `ratios` the
// doubles of `ratio_dict`'s values in that order.
void keep_aligned(py::handle self, py::handle ratio_dict, py::handle dates,
                  std::vector<double> ratios);
// What a load kept of `ratio_dict` while the dict is unchanged, or null.
AlignedPtr aligned_for(py::handle self, py::handle ratio_dict);
// True when `dates` still holds the very days `a` was made of.
bool same_day_objects(const Aligned &a, py::handle dates);
// In a batch: `value_list` runs on exactly the days of `a`, one row each (found from the count
// `epoch` on, without running code).
void note_matched(py::handle value_list, const AlignedPtr &a, std::uint64_t epoch);

// A value list read once per batch: its rows, and its daily returns.
struct DayData {
    py::object source; // the list read
    Rows rows;
    std::vector<double> returns;
    std::ptrdiff_t zero_at = -1; // position of a zero previous value, or -1
    // The returns; a zero previous value raises the host's error.
    const std::vector<double> &checked_returns() const;
};
using DayDataPtr = std::shared_ptr<const DayData>;
// The rows unpacked as (day, value) pairs with their daily returns. Within a batch, a list of
// the same (immutable) rows is read only once.
DayDataPtr day_data(py::handle value_list);
// The rows of `data` held, read again from its list when the read kept only their values: the
// list then still holds (day, value) tuples in the same number with the very values read (so
// the days taken go with them: one state of the list), or the measure fails.
const Refs &held_rows(const DayData &data, Refs &again);
// In a batch: the rows of `value_list` (exact pairs, read elsewhere from the count `epoch` on,
// without running code), kept as day_data keeps what it reads.
bool in_batch();
void keep_rows(py::handle value_list, Rows rows, std::uint64_t epoch);
// With the rows kept: `ratio_dict[day]` for the day of every row after the first, read with them
// from `ratio_dict` at `version`.
void keep_ratios(py::handle value_list, py::handle ratio_dict, std::uint64_t version,
                 std::vector<double> ratios, std::uint64_t epoch);
// A dict's version changes with every change of its content.
inline std::uint64_t version_of(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
// `market_ratio_dict[day]` for every row after the first, kept within a batch while the dict
// is unchanged. A ratio that is no number raises, or sets `*not_number` when given.
std::shared_ptr<const std::vector<double>> day_ratios(py::handle self, const DayDataPtr &days,
                                                      bool *not_number = nullptr);
// While alive, what day_data and day_ratios read is kept for the next measure.
class BatchScope {
  public:
    BatchScope();
    ~BatchScope();
    BatchScope(const BatchScope &) = delete;
    BatchScope &operator=(const BatchScope &) = delete;
};

// The daily returns a batch's own memo would hold as "RatioList", kept as doubles until
// something reads the memo (a measure or series operation of Python, or the batch's report of
// that key): only then is the list made and put where it would have entered the memo.
class DeferredSeries {
  public:
    DeferredSeries(py::handle memo, bool enabled);
    ~DeferredSeries();
    DeferredSeries(const DeferredSeries &) = delete;
    DeferredSeries &operator=(const DeferredSeries &) = delete;

  private:
    void *outer_ = nullptr; // a batch run from inside a measure restores the outer one's
    bool pushed_ = false;
};
// The returns of `value_list` for a measure holding the batch's own memo, without a list, or
// null where the series must be read as before (another memo, a series operation that is not
// the class's own, a list already in the memo, a failing series).
std::shared_ptr<const std::vector<double>> deferred_returns(py::handle self,
                                                             py::handle value_list,
                                                             py::handle memo);
// Puts a deferred "RatioList" into `memo` before the memo is read.
void settle(py::handle memo);

// `market_ratio_dict[day]` for the day of every row after the first (`rows` held tuples). A
// ratio that is no number raises, or sets `*not_number` when given.
std::vector<double> ratios_by_day(py::handle self, const Refs &rows, bool *not_number = nullptr);

// Daily returns of the rows' values; a zero previous value raises the host's error.
std::vector<double> daily_returns(const std::vector<double> &values);

// base ** (250.0 / days) - 1 in host arithmetic; a negative base gives NaN, not a complex.
py::object annualise(py::handle base, py::handle days);

// `text % (value,)`.
py::object format(const char *text, py::handle value);

// Calls `self.name(...)`, so a subclass's or an instance's own definition is the one run.
template <typename... Args> py::object call(py::handle self, py::handle name, Args &&...args) {
    Foreign f;
    py::object fn = field(self, name);
    return fn(std::forward<Args>(args)...);
}

} // namespace pm
