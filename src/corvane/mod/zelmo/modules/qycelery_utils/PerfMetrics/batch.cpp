// Batches: which measures run, the value list aligned with each benchmark, one memo per
// benchmark code, values rounded to four decimals.
#include "parts.hpp"

#include <cmath>
#include <optional>

namespace pm {

namespace {

bool contains(py::handle seq, py::handle item) {
    Foreign f(own_code(seq) || own_code(item));
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r != 0;
}

// "%.4f" read back; NaN and infinities are no value.
py::object rounded(double v) {
    if (std::isnan(v) || std::isinf(v))
        return py::none();
    char *text = PyOS_double_to_string(v, 'f', 4, 0, nullptr);
    if (!text)
        throw py::error_already_set();
    double r = PyOS_string_to_double(text, nullptr, nullptr);
    PyMem_Free(text);
    return host(r);
}

// A memo value as the batch reports it; None with a warning when it is not a number.
py::object reported(py::handle self, py::handle key, py::handle value) {
    if (PyFloat_Check(value.ptr()))
        return rounded(PyFloat_AS_DOUBLE(value.ptr()));
    Foreign f; // a number kind of the caller's runs its own code
    try {
        py::object np = global(CVT_STR("np"));
        if (cvt::truthy(np.attr(CVT_STR("isnan"))(value)) ||
            cvt::truthy(np.attr(CVT_STR("isinf"))(value)))
            return py::none();
        py::object text = steal(PyUnicode_Format(py::str("%.4f").ptr(), value.ptr()));
        return steal(PyFloat_FromString(text.ptr()));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        py::object message = py::str(e.value());
        warn(self, py::str("convert measure {} fail-warn: {}.").format(key, message));
        return py::none();
    }
}

py::list filtered(py::handle value_list, py::handle white_dates) {
    Foreign f(own_code(value_list));
    py::list out;
    for (py::handle entry : value_list) {
        Reply dv = unpack(entry);
        if (contains(white_dates, dv.flag))
            out.append(py::make_tuple(dv.flag, dv.value));
    }
    return out;
}

// The run's days are the benchmark's days, one by one and each once (ascending): nothing to
// align. Days that are still those a load checked need no order check again.
bool same_days(py::handle self, py::handle value_list, py::handle dates) {
    if (!PyList_CheckExact(value_list.ptr()) || !PyList_CheckExact(dates.ptr()) ||
        PyList_GET_SIZE(value_list.ptr()) != PyList_GET_SIZE(dates.ptr()))
        return false;
    py::object ratio_dict = field(self, CVT_STR("market_ratio_dict"));
    AlignedPtr loaded = aligned_for(self, ratio_dict);
    // Sizes again: reading the field may have run code that changed either list.
    if (PyList_GET_SIZE(value_list.ptr()) != PyList_GET_SIZE(dates.ptr()))
        return false;
    if (loaded && !same_day_objects(*loaded, dates))
        loaded = nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(dates.ptr());
    // A batch's measures read the rows next: a list of pairs of floats is read on this walk,
    // their values only. Without the ratios a load kept, the benchmark's ratios of the same
    // days are read on it too, so that the measures need no days of the run at all (should
    // one need them, they are taken from the list again while it still holds these values).
    Rows rows;
    bool read = in_batch();
    if (read)
        rows.values.resize(static_cast<std::size_t>(n));
    std::vector<double> ratios;
    bool by_day = read && !loaded && n && PyDict_CheckExact(ratio_dict.ptr());
    std::uint64_t version = 0;
    std::optional<DayWalk> ratio_of;
    if (by_day) {
        ratios.resize(static_cast<std::size_t>(n - 1));
        version = version_of(ratio_dict.ptr());
        ratio_of.emplace(ratio_dict);
    }
    // The walk runs no code: from this count on, the list is as walked.
    const std::uint64_t epoch = foreign_calls();
    PyObject *previous = nullptr;
    PyObject *const *items = reinterpret_cast<PyListObject *>(value_list.ptr())->ob_item;
    PyObject *const *days = reinterpret_cast<PyListObject *>(dates.ptr())->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i) {
        prefetch_rows(items, i, n, 0);
        if (i + ahead < n)
            __builtin_prefetch(days[i + ahead]);
        PyObject *row = items[i];
        PyObject *day = days[i];
        if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) < 1 || !PyUnicode_CheckExact(day))
            return false;
        PyObject *run_day = PyTuple_GET_ITEM(row, 0);
        if (!PyUnicode_CheckExact(run_day))
            return false;
        if (text_order(run_day, day) != 0 ||
            (!loaded && previous && text_order(previous, day) >= 0))
            return false;
        previous = day;
        if (read) {
            PyObject *value = PyTuple_GET_SIZE(row) == 2 ? PyTuple_GET_ITEM(row, 1) : nullptr;
            if (value && PyFloat_CheckExact(value))
                rows.values[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(value);
            else
                read = by_day = false;
        }
        // The benchmark's own day object: its dict is keyed by the very same objects.
        if (by_day && i) {
            PyObject *ratio = ratio_of->in_order(day);
            if (ratio && PyFloat_CheckExact(ratio))
                ratios[static_cast<std::size_t>(i - 1)] = PyFloat_AS_DOUBLE(ratio);
            else
                by_day = false;
        }
    }
    // The end days are taken while the walk's reads still hold: noting the match below lets
    // go of earlier objects, whose finalisers may run code.
    if (read && n) {
        rows.first_day = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items[0], 0));
        rows.last_day = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items[n - 1], 0));
    }
    ratio_of.reset();
    if (loaded)
        note_matched(value_list, loaded, epoch);
    if (read)
        keep_rows(value_list, std::move(rows), epoch);
    if (by_day)
        keep_ratios(value_list, ratio_dict, version, std::move(ratios), epoch);
    return true;
}

} // namespace

py::object getMeasureFunction(py::object self, py::object key) {
    py::object table = field(self, CVT_STR("measure_function"));
    return has(table, key) ? get(table, key) : py::none();
}

py::object getWhiteMeasureList(py::object self, py::object white_list, py::object black_list) {
    py::object taken = call(self, CVT_STR("getAllMeaureList"));
    if (length(white_list) >= 1)
        taken = white_list;
    py::list out;
    for (py::handle key : taken)
        if (!contains(black_list, key))
            out.append(key);
    return out;
}

py::object filterItemList(py::object, py::object value_list, py::object white_dates) {
    return filtered(value_list, white_dates);
}

py::object modValueList(py::object self, py::object value_list) {
    if (truthy(field(self, CVT_STR("calculate_no_index"))))
        return value_list;
    py::object dates = field(self, CVT_STR("date_list"));
    if (same_days(self, value_list, dates))
        return value_list;
    py::object known, common;
    {
        // Days of a class written in Python hash and compare with their own code.
        Foreign f(own_code(value_list) || own_code(dates));
        known = steal(PySet_New(dates.ptr()));
        common = steal(PySet_New(nullptr));
    }
    for (py::handle entry : value_list) {
        py::object day;
        {
            Foreign f(own_code(entry));
            day = steal(PySequence_GetItem(entry.ptr(), 0));
        }
        if (contains(known, day)) {
            Foreign f(own_code(day));
            if (PySet_Add(common.ptr(), day.ptr()) < 0)
                throw py::error_already_set();
        }
    }
    const std::size_t n = length(common);
    if (n == length(value_list) && n == length(dates))
        return value_list;
    set_field(self, CVT_STR("market_price_list"),
              filtered(field(self, CVT_STR("market_price_list")), common));
    set_field(self, CVT_STR("market_ratio_list"),
              filtered(field(self, CVT_STR("market_ratio_list")), common));
    py::list aligned = filtered(value_list, common);
    py::list days = steal(PySequence_List(common.ptr()));
    {
        Foreign f;
        if (PyList_Sort(days.ptr()) < 0)
            throw py::error_already_set();
    }
    set_field(self, CVT_STR("date_list"), days);
    return aligned;
}

py::object batchMeasure(py::object self, py::object value_list, py::object white_list,
                        py::object black_list, py::object measure_dict) {
    return guarded([&]() -> py::object {
        BatchScope scope;
        py::object keys =
            call(self, CVT_STR("getWhiteMeasureList"), py::arg("white_list") = white_list,
                 py::arg("black_list") = black_list);
        py::dict result;
        for (py::handle code : field(self, CVT_STR("index_code_list"))) {
            // The class's own operations are called directly: what they read is kept.
            py::object code_object = py::reinterpret_borrow<py::object>(code);
            py::object prepared = own(self, CVT_STR("checkAndPreIndexOk"))
                                      ? checkAndPreIndexOk(self, code_object)
                                      : call(self, CVT_STR("checkAndPreIndexOk"), code);
            if (!truthy(prepared)) {
                warn(self, format("prepare index not ok,code:%s", code));
                continue;
            }
            py::object aligned = own(self, CVT_STR("modValueList"))
                                     ? modValueList(self, value_list)
                                     : call(self, CVT_STR("modValueList"), value_list);
            py::object memo;
            if (measure_dict.is_none()) {
                memo = py::dict();
            } else {
                Foreign f; // the copy runs the entries' own copying
                memo = global(CVT_STR("copy")).attr(CVT_STR("deepcopy"))(measure_dict);
            }
            // A run that shares fewer than two days with the benchmark has nothing to
            // measure: its measures fail instead of reading as a flat run.
            // Reported under its own key, the series is read as a list like any measure.
            DeferredSeries deferral(memo, !contains(keys, CVT_STR("RatioList")));
            const bool unaligned = length(value_list) >= 2 && length(aligned) < 2;
            if (unaligned)
                warn(self,
                     format("value list shares fewer than two days with index,code:%s", code));
            for (py::handle key : keys) {
                if (contains(memo, key))
                    continue;
                if (unaligned) {
                    warn(self, format("calculate measure %s fail-warn", key));
                    continue;
                }
                // Called directly when the class's own: the batch then keeps its reads.
                py::object fn =
                    own(self, CVT_STR("getMeasureFunction"))
                        ? getMeasureFunction(self, py::reinterpret_borrow<py::object>(key))
                        : call(self, CVT_STR("getMeasureFunction"), key);
                if (fn.is_none()) {
                    warn(self, format("unknown function for measure:%s", key));
                    continue;
                }
                Direct direct = own_measure(self, fn);
                py::object answer;
                if (direct) {
                    answer = direct(self, aligned, memo);
                } else {
                    settle(memo);
                    // A measure that is not the class's own runs code of the caller from its
                    // start to its end, even after calling the class's own measure.
                    Foreign f(!own_bound(self, fn));
                    answer = fn(aligned, py::arg("measure_dict") = memo);
                }
                Reply r = unpack(answer);
                if (r.failed())
                    warn(self, format("calculate measure %s fail-warn", key));
            }
            py::dict inner;
            py::object items;
            {
                Foreign f(own_code(memo));
                items = memo.attr(CVT_STR("items"))();
            }
            for (py::handle kv : items) {
                Reply e = unpack(kv);
                if (!contains(keys, e.flag))
                    continue;
                inner[e.flag] = reported(self, e.flag, e.value);
            }
            result[code] = inner;
            result[py::none()] = inner;
        }
        return ok(result);
    });
}

} // namespace pm
