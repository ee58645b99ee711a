// Week / month / year interval lists as the calendar helpers hand them out: tuples (from, to,
// days), oldest first, ending at the day that a "%Y%m%d" text begins with. For the modules
// that link the core library's period arithmetic.
#pragma once
#include <pybind11/pybind11.h>

#include "cvc/periods.hpp"
#include "cvt/call.hpp"
#include "cvt/engine.hpp"
#include "cvt/names.hpp"

namespace cvt {

// The day is read from the first eight characters of `dtstr` by the calling module's
// `datetime` (its strptime errors stand); `n` is anything with __index__.
inline py::list interval_list(py::handle dtstr, py::handle n, cvc::PeriodUnit unit) {
    py::object eight = steal(PySlice_New(nullptr, py::int_(8).ptr(), nullptr));
    py::object text = steal(PyObject_GetItem(dtstr.ptr(), eight.ptr()));
    py::object day = global(CVT_STR("datetime"))
                         .attr(CVT_STR("datetime"))
                         .attr(CVT_STR("strptime"))(text, "%Y%m%d");
    const cvc::CivilDate d{get_attr(day, CVT_STR("year")).cast<int>(),
                           get_attr(day, CVT_STR("month")).cast<int>(),
                           get_attr(day, CVT_STR("day")).cast<int>()};
    // Far-out counts saturate and fail as out of range.
    const Py_ssize_t count = PyNumber_AsSsize_t(n.ptr(), nullptr);
    if (count == -1 && PyErr_Occurred())
        throw py::error_already_set();
    py::list out;
    for (const cvc::Period &p : cvc::periods_ending(d, unit, count))
        out.append(py::make_tuple(cvc::format_datetime(p.first, 0, 0, 0),
                                  cvc::format_datetime(p.last, 23, 59, 59), p.days));
    return out;
}

} // namespace cvt
