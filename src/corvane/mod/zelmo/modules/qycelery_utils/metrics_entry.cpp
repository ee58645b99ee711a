// The calculator for a run's market.
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

namespace py = pybind11;

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    py::object stock = py::module_::import("corvane.mod.zelmo.modules.qycelery_utils.PerfMetricsZM")
                           .attr(CVT_STR("PerfMetricsSTOCK"));
    m.attr(CVT_STR("PerfMetricsSTOCK")) = stock;
    // Every market the analyser runs is measured by the stock calculator.
    py::dict table;
    table[py::none()] = stock;
    for (const char *key : {"STOCK", "FUTURES", "STKFUS"})
        table[py::str(key)] = stock;
    m.attr(CVT_STR("Market_Perf_Metrics")) = table;
    cvt::def(
        m, "get_perf_metrics",
        [](py::object market) { return cvt::global(CVT_STR("Market_Perf_Metrics"))[market](); },
        py::arg("market") = "STOCK");
}
