// Strategy API shared by back-tests and live runs: benchmark, records, the profiler switch,
// and the helpers that export API functions and gate them on the run mode.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

bool resume_mode() {
    return cvt::truthy(cvt::current_env().attr("config").attr("base").attr("resume_mode"));
}

py::object export_as_api(py::object func) {
    cvt::global("__all__").attr("append")(func.attr("__name__"));
    return cvt::global("decorate_api_exc")(func);
}

py::object noop(py::args, py::kwargs) { return py::none(); }

// The wrapped function runs only when the run's resume mode equals `when`; otherwise the call
// goes to noop and gives None.
template <bool When>
py::object mode_gate(py::object func) {
    return cvt::wraps(func, [func](py::args args, py::kwargs kwargs) -> py::object {
        if (resume_mode() != When)
            return cvt::call(cvt::global("noop"), args, kwargs);
        return cvt::call(func, args, kwargs);
    });
}

void enable_profile(py::object func_list) {
    if (!PyList_Check(func_list.ptr())) {
        cvt::global("log").attr("error")("enable_profile 参数不是 list() 类型");
        return;
    }
    cvt::current_env().attr("config").attr("extra").attr("enable_profiler") = true;
    cvt::current_env().attr("config").attr("extra").attr("profiler_functions") = func_list;
}

void set_benchmark(py::object order_book_id) {
    cvt::global("verify_that")("order_book_id")
        .attr("_is_valid_instrument")("set_benchmark", order_book_id);
    cvt::current_env().attr("config").attr("base").attr("benchmark") = order_book_id;
    cvt::global("in_log").attr("info")(order_book_id, py::arg("type") = "BENCHMARK");
}

void record(py::kwargs kwargs) {
    py::object env = cvt::global("Environment").attr("_env");
    if (!cvt::truthy(env))
        return;
    py::object current = env.attr("record_dict");
    if (cvt::truthy(current))
        current.attr("update")(kwargs);
    else
        env.attr("record_dict") = kwargs;
}

void record_json(py::kwargs kwargs) {
    py::object dumps = cvt::global("json").attr("dumps");
    py::dict converted;
    for (auto item : kwargs)
        converted[item.first] = dumps(item.second);
    cvt::call(cvt::global("record"), py::tuple(), converted);
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Strategy API shared by back-tests and live runs.";
    cvt::bind_globals(m);
    m.attr("json") = py::module_::import("json");
    m.attr("decorate_api_exc") = cvt::import_from("zmquant.utils.exception", "decorate_api_exc");
    m.attr("EXECUTION_PHASE") = cvt::import_from("zmquant.const", "EXECUTION_PHASE");
    m.attr("Environment") = cvt::import_from("zmquant.environment", "Environment");
    m.attr("ExecutionContext") = cvt::import_from("zmquant.execution_context", "ExecutionContext");
    m.attr("verify_that") = cvt::import_from("zmquant.utils.arg_checker", "verify_that");
    m.attr("log") = cvt::import_from("corvane.mod.zelmo.utils.recorder", "log");
    m.attr("in_log") = cvt::import_from("corvane.mod.zelmo.utils.recorder", "in_log");

    py::list all;
    all.append("enable_profile");
    m.attr("__all__") = all;

    m.def("export_as_api", &export_as_api,
          "Lists the function in __all__ and wraps it with the engine's API error handling.",
          py::arg("func"));
    m.def("noop", &noop, "Accepts anything and does nothing.");
    m.def("resume_mode_noeffect", &mode_gate<false>,
          "The function runs outside resume mode only; in resume mode a call does nothing.",
          py::arg("func"));
    m.def("backtest_mode_noeffect", &mode_gate<true>,
          "The function runs in resume mode only; otherwise a call does nothing.",
          py::arg("func"));

    // One default list for every call that omits it, as a def statement's default.
    m.attr("enable_profile") = m.attr("resume_mode_noeffect")(cvt::function(
        "enable_profile", &enable_profile, py::scope(m), py::arg("func_list") = py::list()));
    py::object on_init = m.attr("ExecutionContext").attr("enforce_phase")(
        m.attr("EXECUTION_PHASE").attr("ON_INIT"));
    m.attr("set_benchmark") = m.attr("export_as_api")(on_init(m.attr("resume_mode_noeffect")(
        cvt::function("set_benchmark", &set_benchmark, py::scope(m), py::arg("order_book_id")))));
    m.attr("record") = m.attr("export_as_api")(cvt::function("record", &record, py::scope(m)));
    m.attr("record_json") =
        m.attr("export_as_api")(cvt::function("record_json", &record_json, py::scope(m)));
}
