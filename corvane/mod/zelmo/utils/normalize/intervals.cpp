// The last n weeks, months or years up to a given day, as (from, to, days) tuples.
#include "normalize.hpp"

#include "cvc/periods.hpp"

namespace normalize {

namespace {

// The date in the first eight characters of `dtstr`, read by the host's parser.
cvc::CivilDate parse_day(py::handle dtstr) {
    py::object eight = steal(PySlice_New(nullptr, py::int_(8).ptr(), nullptr));
    py::object text = steal(PyObject_GetItem(dtstr.ptr(), eight.ptr()));
    py::object day = global(CVT_STR("datetime"))
                         .attr(CVT_STR("datetime"))
                         .attr(CVT_STR("strptime"))(text, "%Y%m%d");
    return {cvt::get_attr(day, CVT_STR("year")).cast<int>(),
            cvt::get_attr(day, CVT_STR("month")).cast<int>(),
            cvt::get_attr(day, CVT_STR("day")).cast<int>()};
}

py::list intervals(py::handle dtstr, py::handle n, cvc::PeriodUnit unit) {
    const cvc::CivilDate day = parse_day(dtstr);
    // An integer (anything with __index__); far-out values saturate and fail as out of range.
    const Py_ssize_t count = PyNumber_AsSsize_t(n.ptr(), nullptr);
    if (count == -1 && PyErr_Occurred())
        throw py::error_already_set();
    py::list out;
    for (const cvc::Period &p : cvc::periods_ending(day, unit, count))
        out.append(py::make_tuple(cvc::format_datetime(p.first, 0, 0, 0),
                                  cvc::format_datetime(p.last, 23, 59, 59), p.days));
    return out;
}

template <cvc::PeriodUnit Unit> py::list builder(py::object dtstr, py::object n) {
    return intervals(dtstr, n, Unit);
}

} // namespace

void def_intervals(py::module_ &m) {
    cvt::def(m, "get_wek_interval", &builder<cvc::PeriodUnit::week>, py::arg("dtstr"),
             py::arg("n"));
    cvt::def(m, "get_mon_interval", &builder<cvc::PeriodUnit::month>, py::arg("dtstr"),
             py::arg("n"));
    cvt::def(m, "get_yea_interval", &builder<cvc::PeriodUnit::year>, py::arg("dtstr"),
             py::arg("n"));
}

} // namespace normalize
