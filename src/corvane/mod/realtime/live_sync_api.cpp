// Strategy API of live runs: copy the bound broker account into the engine portfolio.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

// Looked up anew on every call, so the relay attached to the environment under _order_relay at
// that moment is the one used.
py::object relay() { return cvt::get_attr(cvt::current_env(), CVT_STR("_order_relay")); }

// The checks run in order: first a missing broker API, then a falsy signal_mode. Either one ends
// in a user warning and False, and the portfolio is left untouched.
bool sync_trade_api() {
    py::object env = cvt::current_env();
    if (cvt::get_attr(relay(), CVT_STR("trade_api")).is_none()) {
        cvt::invoke_method(cvt::global(CVT_STR("user_system_log")), CVT_STR("warn"),
                           "暂未绑定trade_api接口, 同步不生效.");
        return false;
    }
    if (!cvt::truthy(cvt::get_attr(relay(), CVT_STR("signal_mode")))) {
        cvt::invoke_method(cvt::global(CVT_STR("user_system_log")), CVT_STR("warn"),
                           "非signal_mode时, 同步不生效.");
        return false;
    }
    try {
        // The environment's portfolio attribute is replaced by whatever sync_to_portfolio returns.
        // The relay's version hands back the same object it was given.
        cvt::set_attr(env, CVT_STR("portfolio"),
                      cvt::invoke_method(relay(), CVT_STR("sync_to_portfolio"),
                                         cvt::get_attr(env, CVT_STR("portfolio"))));
    } catch (py::error_already_set &e) {
        // Ordinary errors only: an exit or an interrupt goes on up.
        if (!e.matches(PyExc_Exception))
            throw;
        cvt::Handling handling(e);
        // The exception text goes only to the system log. The user log gets the fixed hint to
        // check the trade_api binding.
        py::str reason(e.value());
        cvt::invoke_method(cvt::global(CVT_STR("user_system_log")), CVT_STR("warn"),
                           "同步资金和持仓失败,请检查绑定trade_api是否正常.");
        cvt::invoke_method(cvt::global(CVT_STR("system_log")), CVT_STR("warn"),
                           py::str("同步资金和持仓失败,失败原因: {}").format(reason));
        return false;
    }
    return true;
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Strategy API of live runs: synchronise the engine account with the broker.";
    cvt::bind_globals(m);
    m.attr(CVT_STR("decorate_api_exc")) =
        cvt::import_from("zmquant.utils.exception", "decorate_api_exc");
    m.attr(CVT_STR("Environment")) = cvt::import_from("zmquant.environment", "Environment");
    m.attr(CVT_STR("user_system_log")) =
        cvt::import_from("zmquant.utils.logger", "user_system_log");
    m.attr(CVT_STR("system_log")) = cvt::import_from("zmquant.utils.logger", "system_log");
    // Must exist before export_as_api is first called, because each exported function's name is
    // appended to it.
    m.attr(CVT_STR("__all__")) = py::list();
    cvt::def(
        m, "export_as_api",
        [](py::object func) {
            cvt::invoke_method(cvt::global(CVT_STR("__all__")), CVT_STR("append"),
                               cvt::get_attr(func, CVT_STR("__name__")));
            // Returns the decorated function, so the name bound at the call site holds the wrapper
            // rather than func itself.
            return cvt::global(CVT_STR("decorate_api_exc"))(func);
        },
        "Lists the function in __all__ and wraps it with the engine's API error handling.",
        py::arg("func"));
    // Registered through export_as_api, so sync_trade_api is listed in __all__ and wrapped by
    // decorate_api_exc.
    m.attr(CVT_STR("sync_trade_api")) = m.attr(CVT_STR("export_as_api"))(cvt::function(
        "sync_trade_api", &sync_trade_api, py::scope(m),
        "Copies the bound broker account's cash and positions into the portfolio; True when\n"
        "done, False (with a warning) otherwise."));
}
