// Strategy API shared by back-tests and live runs: benchmark, records, the profiler switch,
// and the helpers that export API functions and gate them on the run mode.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

// Reads the run's config.base.resume_mode on every call, so a gate always follows the current
// environment rather than the one present at import.
bool resume_mode() {
    return cvt::truthy(cvt::get_attr(
        cvt::get_attr(cvt::get_attr(cvt::current_env(), CVT_STR("config")), CVT_STR("base")),
        CVT_STR("resume_mode")));
}

// Appends the function's name to __all__ before wrapping it, so __all__ must already exist on the
// module; in this module it is created before the first export.
py::object export_as_api(py::object func) {
    cvt::invoke_method(cvt::global(CVT_STR("__all__")), CVT_STR("append"),
                       cvt::get_attr(func, CVT_STR("__name__")));
    return cvt::global(CVT_STR("decorate_api_exc"))(func);
}

py::object noop(py::args, py::kwargs) { return py::none(); }

// The wrapped function runs only when the run's resume mode equals `when`; otherwise the call
// goes to noop and gives None.
template <bool When> py::object mode_gate(py::object func) {
    // The mode is checked at call time, not when decorating. For example, a function gated with
    // When=false runs while resume_mode is falsy, and returns None once it becomes truthy.
    return cvt::wraps(func, [func](py::args args, py::kwargs kwargs) -> py::object {
        if (resume_mode() != When)
            return cvt::call(cvt::global(CVT_STR("noop")), args, kwargs);
        return cvt::call(func, args, kwargs);
    });
}

void enable_profile(py::object func_list) {
    // Only a list or a list subclass is accepted; a tuple or set logs the error and leaves the
    // profiler config untouched.
    if (!PyList_Check(func_list.ptr())) {
        cvt::invoke_method(cvt::global(CVT_STR("log")), CVT_STR("error"),
                           "enable_profile 参数不是 list() 类型");
        return;
    }
    // Both fields are written only after the type check passes, so the config never ends up with
    // the profiler enabled but no function list.
    cvt::get_attr(cvt::get_attr(cvt::current_env(), CVT_STR("config")), CVT_STR("extra"))
        .attr(CVT_STR("enable_profiler")) = true;
    cvt::get_attr(cvt::get_attr(cvt::current_env(), CVT_STR("config")), CVT_STR("extra"))
        .attr(CVT_STR("profiler_functions")) = func_list;
}

void set_benchmark(py::object order_book_id) {
    // The instrument check runs before config.base.benchmark is written and before the log entry.
    cvt::global(CVT_STR("verify_that"))("order_book_id")
        .attr(CVT_STR("_is_valid_instrument"))("set_benchmark", order_book_id);
    cvt::get_attr(cvt::get_attr(cvt::current_env(), CVT_STR("config")), CVT_STR("base"))
        .attr(CVT_STR("benchmark")) = order_book_id;
    cvt::get_attr(cvt::global(CVT_STR("in_log")), CVT_STR("info"))(order_book_id,
                                                                   py::arg("type") = "BENCHMARK");
}

void record(py::kwargs kwargs) {
    py::object env = cvt::get_attr(cvt::global(CVT_STR("Environment")), CVT_STR("_env"));
    // Without an active environment the values are dropped silently.
    if (!cvt::truthy(env))
        return;
    py::object current = cvt::get_attr(env, CVT_STR("record_dict"));
    // Later calls merge into the stored dict. For example, record(a=1) then record(a=2, b=3)
    // leaves {a: 2, b: 3}. An existing empty dict counts as false and is replaced by the new
    // kwargs dict itself.
    if (cvt::truthy(current))
        cvt::invoke_method(current, CVT_STR("update"), kwargs);
    else
        cvt::set_attr(env, CVT_STR("record_dict"), kwargs);
}

void record_json(py::kwargs kwargs) {
    py::object dumps = cvt::get_attr(cvt::global(CVT_STR("json")), CVT_STR("dumps"));
    py::dict converted;
    // Each value becomes its JSON text, so record_json(x=[1, 2]) stores the string "[1, 2]" under
    // x.
    for (auto item : kwargs)
        converted[item.first] = dumps(item.second);
    // Goes through the module-level record, which is the exported and wrapped version, so it gets
    // the same environment handling and error decoration.
    cvt::call(cvt::global(CVT_STR("record")), py::tuple(), converted);
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Strategy API shared by back-tests and live runs.";
    cvt::bind_globals(m);
    m.attr(CVT_STR("json")) = py::module_::import("json");
    m.attr(CVT_STR("decorate_api_exc")) =
        cvt::import_from("zmquant.utils.exception", "decorate_api_exc");
    m.attr(CVT_STR("EXECUTION_PHASE")) = cvt::import_from("zmquant.const", "EXECUTION_PHASE");
    m.attr(CVT_STR("Environment")) = cvt::import_from("zmquant.environment", "Environment");
    m.attr(CVT_STR("ExecutionContext")) =
        cvt::import_from("zmquant.execution_context", "ExecutionContext");
    m.attr(CVT_STR("verify_that")) = cvt::import_from("zmquant.utils.arg_checker", "verify_that");
    m.attr(CVT_STR("log")) = cvt::import_from("corvane.mod.zelmo.utils.recorder", "log");
    m.attr(CVT_STR("in_log")) = cvt::import_from("corvane.mod.zelmo.utils.recorder", "in_log");

    // enable_profile is listed by hand because it is not passed through export_as_api. Every
    // exported function is appended after it.
    py::list all;
    all.append("enable_profile");
    m.attr(CVT_STR("__all__")) = all;

    cvt::def(m, "export_as_api", &export_as_api,
             "Lists the function in __all__ and wraps it with the engine's API error handling.",
             py::arg("func"));
    cvt::def(m, "noop", &noop, "Accepts anything and does nothing.");
    cvt::def(m, "resume_mode_noeffect", &mode_gate<false>,
             "The function runs outside resume mode only; in resume mode a call does nothing.",
             py::arg("func"));
    cvt::def(m, "backtest_mode_noeffect", &mode_gate<true>,
             "The function runs in resume mode only; otherwise a call does nothing.",
             py::arg("func"));

    // One default list for every call that omits it, as a def statement's default.
    m.attr(CVT_STR("enable_profile")) = m.attr(CVT_STR("resume_mode_noeffect"))(cvt::function(
        "enable_profile", &enable_profile, py::scope(m), py::arg("func_list") = py::list()));
    py::object on_init = m.attr(CVT_STR("ExecutionContext"))
                             .attr(CVT_STR("enforce_phase"))(
                                 m.attr(CVT_STR("EXECUTION_PHASE")).attr(CVT_STR("ON_INIT")));
    // Wrapping order, from the inside out: the mode gate, then the ON_INIT phase check, then
    // export. The phase check therefore runs before the gate decides whether set_benchmark does
    // anything.
    m.attr(CVT_STR("set_benchmark")) = m.attr(
        CVT_STR("export_as_api"))(on_init(m.attr(CVT_STR("resume_mode_noeffect"))(
        cvt::function("set_benchmark", &set_benchmark, py::scope(m), py::arg("order_book_id")))));
    m.attr(CVT_STR("record")) =
        m.attr(CVT_STR("export_as_api"))(cvt::function("record", &record, py::scope(m)));
    m.attr(CVT_STR("record_json")) =
        m.attr(CVT_STR("export_as_api"))(cvt::function("record_json", &record_json, py::scope(m)));
}
