// The progress publisher: a run's progress, values, trades, positions, user records and
// profiler report, handed as messages to the strategy log channels.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/items.hpp"

namespace py = pybind11;

namespace {

using cvt::global;

// PyObject_GetAttr returns a new reference, which steal takes ownership of.
py::object get_attr(py::handle obj, py::handle name) {
    return cvt::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// A failed insert leaves a Python error set, which is raised here.
void set(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

py::handle zero() {
    // Created once and kept for the life of the process; used only as the comparison operand for
    // _trading_length.
    static PyObject *const value = PyLong_FromLong(0);
    return value;
}

py::object env_of(py::handle self) { return get_attr(self, CVT_STR("_env")); }

py::object base_config(py::handle env) {
    return get_attr(get_attr(env, CVT_STR("config")), CVT_STR("base"));
}

// `in_log.info(message)`, or with the one keyword `keyword=value`; the channel is read at
// each call.
void send(py::handle message, py::handle keyword = py::handle(), py::handle value = py::handle()) {
    py::object info = get_attr(global(CVT_STR("in_log")), CVT_STR("info"));
    PyObject *args[] = {message.ptr(), value.ptr()};
    py::object names;
    if (keyword)
        names = py::make_tuple(keyword);
    cvt::steal(PyObject_Vectorcall(info.ptr(), args, 1, keyword ? names.ptr() : nullptr));
}

// _process counts settlements seen and _trading_length is set by system_init; both start at 0,
// which get_backtest_data reports as progress 0.
void init(py::object self, py::object env, py::object daily_last_event, py::object collect_trade,
          py::object style) {
    self.attr(CVT_STR("_env")) = env;
    self.attr(CVT_STR("_trading_length")) = py::int_(0);
    self.attr(CVT_STR("_process")) = py::int_(0);
    self.attr(CVT_STR("_daily_last_event")) = daily_last_event;
    self.attr(CVT_STR("_collect_trade")) = collect_trade;
    self.attr(CVT_STR("_style")) = style;
    self.attr(CVT_STR("trade_log")) = py::list();
}

// Call after __init__: the info, warn and error methods of both user loggers are replaced by this
// module's log, and each bound method below is registered on the environment's event bus.
void register_event(py::object self) {
    py::object logger = py::module_::import("zmquant.utils.logger");
    py::object user_log = logger.attr(CVT_STR("user_log"));
    py::object user_system_log = logger.attr(CVT_STR("user_system_log"));
    py::object log = global(CVT_STR("log"));
    for (const char *level : {"info", "warn", "error"}) {
        user_log.attr(level) = log.attr(level);
        user_system_log.attr(level) = log.attr(level);
    }

    py::object add_listener = get_attr(get_attr(env_of(self), CVT_STR("event_bus")),
                                      CVT_STR("add_listener"));
    py::object events = global(CVT_STR("EVENT"));
    add_listener(events.attr(CVT_STR("POST_USER_INIT")), self.attr(CVT_STR("process_init")));
    add_listener(events.attr(CVT_STR("POST_SYSTEM_INIT")), self.attr(CVT_STR("system_init")));
    add_listener(events.attr(CVT_STR("PRE_BEFORE_TRADING")), self.attr(CVT_STR("trade_init")));
    add_listener(events.attr(CVT_STR("TRADE")), self.attr(CVT_STR("trade_add")));
    add_listener(events.attr(CVT_STR("POST_SETTLEMENT")),
                 self.attr(CVT_STR("backtest_trade_data")));
    // The record flush listens on the event given to __init__, not on a fixed one.
    add_listener(self.attr(CVT_STR("_daily_last_event")), self.attr(CVT_STR("output_record")));
    add_listener(events.attr(CVT_STR("ON_LINE_PROFILER_RESULT")),
                 self.attr(CVT_STR("output_profile")));
}

py::dict get_backtest_data(py::handle self) {
    py::dict data;
    set(data, CVT_STR("tradelogs"), py::list());
    set(data, CVT_STR("positions"), py::dict());
    py::object length = get_attr(self, CVT_STR("_trading_length"));
    // Divides only when the length is nonzero; e.g. 30 settlements of a 250-day calendar give
    // 0.12, while a length of 0 is reported as the progress itself.
    if (cvt::truthy(cvt::rich_compare(length, zero(), Py_NE)))
        set(data, CVT_STR("progress"),
            cvt::steal(PyNumber_TrueDivide(get_attr(self, CVT_STR("_process")).ptr(),
                                           length.ptr())));
    else
        set(data, CVT_STR("progress"), length);

    py::object portfolio = get_attr(env_of(self), CVT_STR("portfolio"));
    // Only the NORMAL style fills tradelogs and positions; other styles keep the empty list and
    // dict set above.
    if (cvt::compare(get_attr(self, CVT_STR("_style")), CVT_STR("NORMAL"), Py_EQ)) {
        set(data, CVT_STR("tradelogs"), get_attr(self, CVT_STR("trade_log")));
        py::dict positions;
        // Positions of all accounts go into one dict keyed by instrument id; if two accounts hold
        // the same id, the later account's entry wins.
        cvt::for_items(get_attr(portfolio, CVT_STR("accounts")), [&](py::handle, py::handle account) {
            cvt::for_items(get_attr(account, CVT_STR("positions")),
                           [&](py::handle obid, py::handle position) {
                               set(positions, obid,
                                   cvt::invoke_method(position, CVT_STR("output_json")));
                           });
        });
        set(data, CVT_STR("positions"), positions);
    }
    set(data, CVT_STR("portfolio_value"), get_attr(portfolio, CVT_STR("portfolio_value")));
    set(data, CVT_STR("ending_cash"), get_attr(portfolio, CVT_STR("cash")));
    set(data, CVT_STR("pnl"), get_attr(portfolio, CVT_STR("pnl")));
    return data;
}

void process_init(py::object self, py::object event) {
    py::object env = env_of(self);
    py::object start = get_attr(base_config(env), CVT_STR("start_date"));
    // The first message is dated 15:30 on the trading day before start_date.
    py::object day = get_attr(get_attr(env, CVT_STR("data_proxy")),
                             CVT_STR("get_previous_trading_date"))(start);
    py::object data = get_attr(self, CVT_STR("get_backtest_data"))();
    send(data, CVT_STR("datetime"),
         day.attr(CVT_STR("replace"))(py::arg("hour") = 15, py::arg("minute") = 30));
}

void system_init(py::object self, py::object event) {
    py::object calendar = get_attr(base_config(env_of(self)), CVT_STR("trading_calendar"));
    // The calendar's length is the denominator of progress.
    self.attr(CVT_STR("_trading_length")) = py::int_(py::len(calendar));
}

void trade_init(py::handle self) {
    py::object log = get_attr(self, CVT_STR("trade_log"));
    // Clears the list in place, so anything already holding trade_log sees it empty; an empty list
    // is left as it is.
    if (PySequence_DelSlice(log.ptr(), 0, PY_SSIZE_T_MAX) < 0)
        throw py::error_already_set();
}

void trade_add(py::handle self, py::handle event) {
    py::object trade = get_attr(event, CVT_STR("trade"));
    // An event without a trade is ignored.
    if (trade.is_none())
        return;
    py::object row = cvt::invoke_method(trade, CVT_STR("output_json"));
    // When collect_trade is truthy, rows are buffered until the next settlement message; otherwise
    // each trade is sent at once as a one-row TRADE message.
    if (cvt::truthy(get_attr(self, CVT_STR("_collect_trade")))) {
        get_attr(get_attr(self, CVT_STR("trade_log")), CVT_STR("append"))(row);
        return;
    }
    py::list rows;
    rows.append(row);
    py::dict message;
    set(message, CVT_STR("tradelogs"), rows);
    send(message, CVT_STR("type"), CVT_STR("TRADE"));
}

void backtest_trade_data(py::handle self) {
    py::object process = get_attr(self, CVT_STR("_process"));
    // The count is raised before the data is read, so this settlement is included; the first of
    // 250 days reports 0.004.
    py::object counted = cvt::steal(PyNumber_Add(process.ptr(), py::int_(1).ptr()));
    if (PyObject_SetAttr(self.ptr(), CVT_STR("_process").ptr(), counted.ptr()) < 0)
        throw py::error_already_set();
    py::object data = get_attr(self, CVT_STR("get_backtest_data"))();
    py::dict summary;
    for (py::handle key : {CVT_STR("progress"), CVT_STR("portfolio_value"),
                           CVT_STR("ending_cash"), CVT_STR("pnl")})
        set(summary, key, data[key]);
    // A summary of the four scalar values goes out before the full data.
    send(summary);
    send(data);
}

void output_record(py::handle self) {
    py::object env = env_of(self);
    py::object records = get_attr(env, CVT_STR("record_dict"));
    // Nothing is sent while record_dict is empty.
    if (!cvt::truthy(records))
        return;
    send(records, CVT_STR("type"), CVT_STR("RECORD"));
    // A new dict replaces record_dict after sending, so the sent records are neither changed nor
    // resent later.
    if (PyObject_SetAttr(env.ptr(), CVT_STR("record_dict").ptr(), py::dict().ptr()) < 0)
        throw py::error_already_set();
}

void output_profile(py::object self, py::object event) {
    // `with TempDir():`, exit looked up with enter, before the block runs.
    py::object manager = cvt::import_from("corvane.mod.zelmo.utils.paths", "TempDir")();
    py::object type = py::type::of(manager);
    py::object enter = get_attr(type, CVT_STR("__enter__"));
    py::object exit = get_attr(type, CVT_STR("__exit__"));
    enter(manager);
    try {
        py::object buffer = global(CVT_STR("StringIO"))();
        py::object env = env_of(self);
        // print_stats writes the profiler report into the buffer, and trailing whitespace is
        // stripped before logging.
        get_attr(get_attr(env, CVT_STR("profile_deco")), CVT_STR("print_stats"))(buffer);
        py::object text = buffer.attr(CVT_STR("getvalue"))().attr(CVT_STR("rstrip"))();
        get_attr(global(CVT_STR("log")), CVT_STR("info"))(text);
    } catch (py::error_already_set &e) {
        bool handled;
        {
            cvt::Handling handling(e);
            py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
            handled = cvt::truthy(exit(manager, e.type(), e.value(), tb));
        }
        // A truthy __exit__ result suppresses the error, as a with block would; otherwise the
        // error is re-raised.
        if (handled)
            return;
        throw;
    }
    // Reached only when the block completed; this exit's result is ignored, and an error from it
    // propagates.
    exit(manager, py::none(), py::none(), py::none());
}

void define_stream_output(py::module_ &m) {
    cvt::ClassBuilder cls(m, "StreamOutput");
    // collect_trade defaults to True and style to NORMAL, so by default trades are buffered and
    // positions reported.
    cls.def("__init__", &init, py::arg("self"), py::arg("env"), py::arg("daily_last_event"),
            py::arg("collect_trade") = true, py::arg("style") = "NORMAL");
    cls.def("register_event", &register_event, py::arg("self"));
    cls.def("process_init", &process_init, py::arg("self"), py::arg("event"));
    cls.def("system_init", &system_init, py::arg("self"), py::arg("event"));
    // The per-event entry points.
    cls.def(
        "trade_init", [](py::object self, py::object) { trade_init(self); }, py::arg("self"),
        py::arg("event"));
    // Like trade_init above, these wrappers take the event the bus passes and drop it where the
    // function does not use it.
    cls.def(
        "trade_add", [](py::object self, py::object event) { trade_add(self, event); },
        py::arg("self"), py::arg("event"));
    cls.def(
        "backtest_trade_data", [](py::object self, py::object) { backtest_trade_data(self); },
        py::arg("self"), py::arg("event"));
    cls.def(
        "output_record", [](py::object self, py::object) { output_record(self); },
        py::arg("self"), py::arg("event"));
    cls.def(
        "get_backtest_data", [](py::object self) { return get_backtest_data(self); },
        py::arg("self"));
    cls.def("output_profile", &output_profile, py::arg("self"), py::arg("event"));
    cls.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    // StringIO, EVENT, in_log and log are looked up through global when the methods run.
    m.attr(CVT_STR("StringIO")) = cvt::import_from("io", "StringIO");
    m.attr(CVT_STR("EVENT")) = cvt::import_from("zmquant.events", "EVENT");
    m.attr(CVT_STR("in_log")) = cvt::import_from("corvane.mod.zelmo.utils.recorder", "in_log");
    m.attr(CVT_STR("log")) = cvt::import_from("corvane.mod.zelmo.utils.recorder", "log");
    define_stream_output(m);
}
