// The last n weeks, months or years up to a given day, as (from, to, days) tuples.
#include "normalize.hpp"

#include "cvt/intervals.hpp"

namespace normalize {

namespace {

template <cvc::PeriodUnit Unit>
py::list builder(py::object dtstr, py::object n) {
    return cvt::interval_list(dtstr, n, Unit);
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
