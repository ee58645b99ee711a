// Bars of the current step as a strategy sees them: the bar object and the lazy bar map.
#include "bar.hpp"

namespace py = pybind11;

namespace {

// Binds the names the bar code reads as module globals. The numpy, pandas and six imports run
// while the module loads, so a missing package stops the load instead of failing later, at a bar
// access.
void import_names(py::module_ &m) {
    cvt::set_attr(m, CVT_STR("six"), py::module_::import("six"));
    cvt::set_attr(m, CVT_STR("np"), py::module_::import("numpy"));
    cvt::set_attr(m, CVT_STR("pd"), py::module_::import("pandas"));
    cvt::set_attr(m, CVT_STR("ExecutionContext"),
                  cvt::lookup(CVT_STR("zmquant.execution_context"), CVT_STR("ExecutionContext")));
    cvt::set_attr(m, CVT_STR("Environment"),
                  cvt::lookup(CVT_STR("zmquant.environment"), CVT_STR("Environment")));
    cvt::set_attr(m, CVT_STR("RUN_TYPE"),
                  cvt::lookup(CVT_STR("zmquant.const"), CVT_STR("RUN_TYPE")));
    cvt::set_attr(m, CVT_STR("_"),
                  cvt::lookup(CVT_STR("corvane.mod.stock.utils.i18n"), CVT_STR("gettext")));
    cvt::set_attr(m, CVT_STR("system_log"),
                  cvt::lookup(CVT_STR("zmquant.utils.logger"), CVT_STR("system_log")));
    cvt::set_attr(m, CVT_STR("patch_user_exc"),
                  cvt::lookup(CVT_STR("zmquant.utils.exception"), CVT_STR("patch_user_exc")));
    cvt::set_attr(m, CVT_STR("EXECUTION_PHASE"),
                  cvt::lookup(CVT_STR("zmquant.const"), CVT_STR("EXECUTION_PHASE")));
    cvt::set_attr(m, CVT_STR("BAR_STATUS"),
                  cvt::lookup(CVT_STR("zmquant.const"), CVT_STR("BAR_STATUS")));
    for (const char *name : {"INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_STOCK_ACCOUNT",
                             "INST_TYPE_IN_OPTION_ACCOUNT"})
        m.attr(name) = cvt::lookup("corvane.mod.stock.model", name);
}

// NAMES fixes the order of the bar fields. NANDict has one key per name, in that same order, and
// every key holds the same NaN.
void init_constants(py::module_ &m) {
    py::list names;
    for (const char *name :
         {"open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume", "turnover",
          "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread",
          "prev_settle", "datetime"})
        names.append(py::str(name));
    cvt::set_attr(m, CVT_STR("NAMES"), names);

    // The record of every bar without data: one shared dict, never written.
    py::dict nan_dict;
    // One NaN object is stored under all sixteen names. NaN is unequal to itself, so a test for it
    // must use isnan, not ==.
    py::object nan = cvt::nan();
    for (py::handle name : names)
        nan_dict[name] = nan;
    cvt::set_attr(m, CVT_STR("NANDict"), nan_dict);
}

} // namespace

// bind_globals runs first, then the names and the constants. They are therefore module attributes
// before init_bar_object and init_bar_map run.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    import_names(m);
    init_constants(m);
    bar::init_bar_object(m);
    bar::init_bar_map(m);
}
