// Research data functions: prices, candles, contracts, securities, dividends, options and
// ticks as pandas frames, read through one data proxy over the process-wide data source.
#include "research_data.hpp"

#include "cvt/imports.hpp"

namespace research {

// Raises ZMInvalidArgument through cvt::raise and never returns.
void invalid(const py::object &message) {
    cvt::raise(global(CVT_STR("ZMInvalidArgument")), py::reinterpret_borrow<py::object>(message));
}

py::object format(const char *text, py::handle value) {
    return py::str(text).attr(CVT_STR("format"))(value);
}

py::object timestamp(py::handle value) {
    return global(CVT_STR("pd")).attr(CVT_STR("Timestamp"))(value);
}

// Any false value, such as None, an empty string or 0, stands for no bound and gives None rather
// than a timestamp.
py::object ns_or_none(py::handle value) {
    if (!truthy(value))
        return py::none();
    return timestamp(value).attr(CVT_STR("value"));
}

bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }
bool is_list(py::handle value) { return PyList_Check(value.ptr()); }

bool equals(py::handle a, py::handle b) { return cvt::compare(a, b, Py_EQ); }

// A negative length from PyObject_Length means a Python error is already set, so it is rethrown as
// a C++ exception.
Py_ssize_t length(py::handle value) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0)
        throw py::error_already_set();
    return n;
}

py::object data_source() { return global(CVT_STR("data_proxy")).attr(CVT_STR("_data_source")); }

// With no Environment the current wall-clock time is used; the previous execution day is then
// normalized to midnight.
py::object default_day() {
    py::object env = global(CVT_STR("Environment")).attr(CVT_STR("_env"));
    py::object moment =
        env.is_none() ? global(CVT_STR("pd")).attr(CVT_STR("Timestamp")).attr(CVT_STR("now"))()
                      : timestamp(env.attr(CVT_STR("trading_dt")));
    return global(CVT_STR("data_proxy"))
        .attr(CVT_STR("previous_execution_day"))(moment)
        .attr(CVT_STR("normalize"))();
}

namespace {

// Plain attribute assignment on the module, used for every import below.
void bind(py::module_ &m, const char *name, py::handle value) { m.attr(name) = value; }

} // namespace

} // namespace research

CORVANE_MODULE(m) {
    using namespace research;
    using cvt::import_from;
    // The globals are bound before the def_* calls, because def_prices already looks up accepts
    // and DateValidator through global while registering.
    cvt::bind_globals(m);
    for (const char *name : {"re", "six", "datetime"})
        bind(m, name, py::module_::import(name));
    bind(m, "pd", py::module_::import("pandas"));
    bind(m, "np", py::module_::import("numpy"));
    bind(m, "DataProxy", import_from("corvane.mod.stock.data.data_proxy", "DataProxy"));
    bind(m, "LocalDataSource",
         import_from("corvane.mod.stock.data.local_data_source", "LocalDataSource"));
    bind(m, "ZMInvalidArgument", import_from("zmquant.utils.exception", "ZMInvalidArgument"));
    bind(m, "pd_Panel", import_from("corvane.mod.zelmo.utils.compat", "pd_Panel"));
    bind(m, "accepts", import_from("corvane.mod.zelmo.utils.pyvalid", "accepts"));
    bind(m, "DateValidator", import_from("corvane.mod.zelmo.utils.pyvalid", "DateValidator"));
    bind(m, "get_price", import_from("corvane.mod.zelmo.research.research_data", "get_price"));
    bind(m, "get_trade_days",
         import_from("corvane.mod.zelmo.research.research_data", "get_trade_days"));
    for (const char *name : {"FUTURES_DAILY_FIELDS", "FUTURES_MINUTE_FIELDS"})
        bind(m, name, import_from("corvane.mod.stock.utils.const", name));
    bind(m, "Environment", import_from("zmquant.environment", "Environment"));
    bind(m, "_", import_from("corvane.mod.stock.utils.i18n", "gettext"));
    // One DataProxy over a new LocalDataSource is built at import and shared by every function of
    // the module.
    bind(m, "data_proxy", m.attr(CVT_STR("DataProxy"))(m.attr(CVT_STR("LocalDataSource"))()));

    def_prices(m);
    def_candles(m);
    def_minutes(m);
    def_futures(m);
    def_listings(m);

    // __all__ limits star imports to these nine names; get_price_stock and operate_index stay
    // reachable only as attributes.
    py::list all;
    for (const char *name :
         {"get_price_future", "get_candle_stick_future", "get_futures_dominate",
          "get_futures_info", "get_future_code", "get_all_securities",
          "get_dividend_information", "get_option_code", "get_tick"})
        all.append(name);
    m.attr(CVT_STR("__all__")) = all;
}
