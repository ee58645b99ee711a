// The daily series derived from a value list, kept in the memo for the measures after them.
#include "parts.hpp"

#include <unordered_map>

namespace pm {

namespace {

// Returns item 1 of the i-th row, the value beside its day. It is fetched through the Python
// sequence protocol, so the original object (int, float or other) is kept.
py::object value_at(py::handle value_list, std::size_t i) {
    Foreign f(own_code(value_list));
    py::object row = steal(PySequence_GetItem(value_list.ptr(), static_cast<Py_ssize_t>(i)));
    Foreign g(own_code(row));
    return steal(PySequence_GetItem(row.ptr(), 1));
}

// PyObject_RichCompareBool returns -1 when the comparison itself raised. That case becomes a C++
// exception carrying the pending Python error.
bool same_day(PyObject *a, PyObject *b) {
    Foreign f(own_code(a) || own_code(b));
    int same = PyObject_RichCompareBool(a, b, Py_EQ);
    if (same < 0)
        throw py::error_already_set();
    return same != 0;
}

// The str() of a day is the fallback lookup key, so two days whose text matches count as the same
// day even when == between them is false.
std::string text_of(PyObject *day) {
    Foreign f(own_code(day));
    return py::str(day);
}

// Each daily return with the benchmark ratio of its own day (both lists' rows held).
std::vector<double> paired_ratios(const Rows &days, py::handle ratio_list) {
    // A value list of n rows gives n-1 returns, with the return at i belonging to day i+1. One row
    // or none gives an empty result.
    Rows ratios = read_rows(ratio_list, false);
    const std::size_t n = days.size() ? days.size() - 1 : 0;
    std::vector<double> out(n);
    std::size_t j = 0;
    std::unordered_map<std::string, double> by_day;
    bool indexed = false;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *day = days.day(i + 1);
        // Both lists run in day order: walk them together, look a day up only off the walk.
        if (j < ratios.size()) {
            bool same = same_day(ratios.day(j), day);
            if (!same && j + 1 < ratios.size()) {
                same = same_day(ratios.day(j + 1), day);
                if (same)
                    ++j;
            }
            if (same) {
                out[i] = ratios.values[j++];
                continue;
            }
        }
        // The text index is built at most once, on the first day the walk misses, and j stays
        // where it was. Duplicate day texts keep the last row's ratio.
        if (!indexed) {
            for (std::size_t k = 0; k < ratios.size(); ++k)
                by_day[text_of(ratios.day(k))] = ratios.values[k];
            indexed = true;
        }
        auto it = by_day.find(text_of(day));
        // A day with no benchmark ratio stops the whole series with ValueError instead of leaving
        // a gap.
        if (it == by_day.end()) {
            py::object text = format("no benchmark ratio for the day %s", day);
            PyErr_SetObject(PyExc_ValueError, text.ptr());
            throw py::error_already_set();
        }
        out[i] = it->second;
    }
    return out;
}

} // namespace

// Has two forms. ratio true gives the daily returns, memoised under RatioList. ratio false gives
// the plain changes, memoised under DetaList. Because the keys differ, the two never overwrite
// each other.
py::object getShouyiList(py::object self, py::object value_list, py::object ratio,
                         py::object memo) {
    return guarded([&]() -> py::object {
        const bool as_ratio = cvt::truthy(ratio);
        py::handle key = as_ratio ? CVT_STR("RatioList") : CVT_STR("DetaList");
        if (as_ratio)
            settle(memo); // read here: the deferred series becomes the memo's list
        return memoised(memo, key, [&]() -> py::object {
            py::object series;
            // Lists that pairs_list accepts use the shared day data and its checked returns
            // instead of reading the rows again.
            if (as_ratio && pairs_list(value_list)) {
                DayDataPtr days = day_data(value_list);
                const std::vector<double> &r = days->checked_returns();
                series = host_list(r.data(), r.size());
            } else {
                Rows rows = read_rows(value_list, false, false);
                const std::size_t n = rows.size();
                if (as_ratio) {
                    std::vector<double> r = daily_returns(rows.values);
                    series = host_list(r.data(), r.size());
                } else if (rows.floats) {
                    // Float values give their consecutive differences: values 100, 102, 101 give 2
                    // and -1. An n of 0 or 1 gives an empty list.
                    std::vector<double> d(n ? n - 1 : 0);
                    crunch(n, [&] { cvc::perf::diffs(rows.values.data(), n, d.data()); });
                    series = host_list(d.data(), d.size());
                } else {
                    // Changes keep the values' own kind (integers stay integers).
                    py::list changes;
                    for (std::size_t i = 1; i < n; ++i)
                        changes.append(sub(value_at(value_list, i), value_at(value_list, i - 1)));
                    series = std::move(changes);
                }
            }
            put(memo, key, series);
            return ok(series);
        });
    });
}

// Fixes ratio to true so getShouyiList fits the Direct signature and can be called directly in
// place of the Python method.
py::object ratio_series_body(py::object self, py::object value_list, py::object memo) {
    return getShouyiList(self, value_list, py::bool_(true), memo);
}

py::object getDeltaShouyiList(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("DeltaShouyiList"), [&]() -> py::object {
        // Goes through inner with the memo passed by keyword, so an overridden getShouyiList runs
        // and its result feeds this series.
        Reply r = unpack(inner(self, CVT_STR("getShouyiList"), &ratio_series_body, value_list, memo,
                               Pass::keyword));
        if (r.failed())
            return fail("getShouyiList error");
        std::vector<double> returns = doubles(r.value);
        // Calls the C++ body directly only while getBenchMarkRatioList is still the class's own.
        // Otherwise the override is called through Python.
        py::object ratio_list = own(self, CVT_STR("getBenchMarkRatioList"))
                                    ? getBenchMarkRatioList(self)
                                    : call(self, CVT_STR("getBenchMarkRatioList"));
        Rows days = read_rows(value_list, false);
        // Returns must number one fewer than the rows, for example four returns for five rows. An
        // empty return list is also accepted for zero or one row.
        if (returns.size() + 1 != days.size() && !(returns.empty() && days.size() <= 1))
            raise(PyExc_ValueError, "daily returns and value list differ in length");
        std::vector<double> ratios = paired_ratios(days, ratio_list);
        std::vector<double> excess(returns.size());
        // Each day's excess is the strategy return minus the same day's benchmark ratio, for
        // example 0.012 - 0.010 = 0.002.
        for (std::size_t i = 0; i < excess.size(); ++i)
            excess[i] = returns[i] - ratios[i];
        put(memo, CVT_STR("DeltaShouyiList"), f64_list(excess.data(), excess.size()));
        return ok(f64_list(excess.data(), excess.size()));
    });
}

// Rebuilds a value curve from the excess returns. The first row is kept as given, and each later
// row becomes (its day, previous value times 1 plus that day's excess). Starting from 100 with
// excess 0.01 and -0.02, the curve is 100, 101, 98.98.
py::object getDeltaValueList(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("DeltaValueList"), [&]() -> py::object {
        Reply r = unpack(inner(self, CVT_STR("getDeltaShouyiList"), &getDeltaShouyiList, value_list,
                               memo, Pass::keyword));
        if (r.failed())
            return fail("get getDeltaShouyiList error");
        std::vector<double> excess = doubles(r.value);
        py::object first = steal(PySequence_GetItem(value_list.ptr(), 0));
        Rows rows = read_rows(value_list, false);
        py::list curve;
        curve.append(first);
        double running = rows.values[0];
        for (std::size_t i = 1; i < rows.size(); ++i) {
            // Raised when the excess list is shorter than the rows after the first, using the same
            // error Python gives for an out-of-range index.
            if (i - 1 >= excess.size())
                raise(PyExc_IndexError, "list index out of range");
            running = running * (1 + excess[i - 1]);
            curve.append(
                py::make_tuple(py::reinterpret_borrow<py::object>(rows.day(i)), f64(running)));
        }
        put(memo, CVT_STR("DeltaValueList"), curve);
        return ok(curve);
    });
}

} // namespace pm
