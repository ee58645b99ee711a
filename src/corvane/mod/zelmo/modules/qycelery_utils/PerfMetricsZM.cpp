// The stock-market calculator: benchmark closes from the stock research function with "pre"
// adjustment, trading days from the "STOCK" calendar.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

namespace py = pybind11;

namespace {

using cvt::global;

py::object init(py::object self) {
    // The base initializer runs first, so the two assignments below replace any hq_api and fq it
    // set.
    global(CVT_STR("PerfMetrics")).attr(CVT_STR("__init__"))(self);
    self.attr(CVT_STR("hq_api")) = global(CVT_STR("get_price_stock"));
    // "pre" is the mode that load saves in _load_fq and restores when a later period ends before
    // today.
    self.attr(CVT_STR("fq")) = py::str("pre");
    return py::none();
}

py::object get_index_price(py::object self, py::object symbol, py::object start_date,
                           py::object end_date) {
    py::list codes, fields;
    codes.append(symbol);
    fields.append("close");
    // get_price_stock is given a one-code list, and the result is indexed by that same code to get
    // its frame.
    py::object frames = self.attr(CVT_STR("hq_api"))(
        codes, py::arg("start_date") = start_date, py::arg("end_date") = end_date,
        py::arg("fields") = fields, py::arg("fq") = self.attr(CVT_STR("fq")));
    py::object frame = frames[symbol];
    // An empty frame yields an empty Series, which load treats as a wrong code.
    if (cvt::truthy(frame.attr(CVT_STR("empty"))))
        return global(CVT_STR("pd")).attr(CVT_STR("Series"))();
    return frame[py::str("close")];
}

// Reached by load through method dispatch, replacing the base calendar call that passes no market.
py::object get_all_trade_days(py::object) { return global(CVT_STR("getAllTradeDays"))("STOCK"); }

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    m.attr(CVT_STR("PerfMetrics")) =
        py::module_::import("corvane.mod.zelmo.modules.qycelery_utils.PerfMetrics")
            .attr(CVT_STR("PerfMetrics"));
    m.attr(CVT_STR("getAllTradeDays")) =
        py::module_::import("corvane.mod.zelmo.modules.qycelery_utils.trade_calendar")
            .attr(CVT_STR("getAllTradeDays"));
    m.attr(CVT_STR("get_price_stock")) =
        py::module_::import("corvane.mod.stock.research_data").attr(CVT_STR("get_price_stock"));

    const auto self = py::arg("self");
    // Derives from PerfMetrics; only these three methods differ from it.
    cvt::ClassBuilder cls(m, "PerfMetricsSTOCK", py::make_tuple(m.attr(CVT_STR("PerfMetrics"))));
    cls.doc("初始化");
    cls.def("__init__", &init, self);
    cls.def("get_index_price", &get_index_price, self, py::arg("symbol"), py::arg("start_date"),
            py::arg("end_date"));
    cls.def("get_all_trade_days", &get_all_trade_days, self);
    cls.finish();
}
