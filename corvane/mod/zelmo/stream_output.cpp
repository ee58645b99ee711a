// The progress publisher: a run's progress, values, trades, positions, user records and
// profiler report, handed as messages to the strategy log channels.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/fast.hpp"
#include "cvt/glue.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

using cvt::global;

// Reads the attribute with PyObject_GetAttr, which returns a new reference or null with an error
// set, and hands that reference to cvt::steal to own.
py::object attr_of(py::handle obj, py::handle name) {
    return cvt::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// The run environment stored by init; every handler reaches the portfolio, config, event bus and
// data proxy through it.
py::object env_of(py::handle self) { return attr_of(self, CVT_STR("_env")); }

// `env.config.base`, the section that process_init reads start_date from and system_init reads
// trading_calendar from.
py::object base_config(py::handle env) {
    return attr_of(attr_of(env, CVT_STR("config")), CVT_STR("base"));
}

// `in_log.info(message, **kwargs)`, the channel read at each call.
void send(py::handle message, py::kwargs kwargs = py::kwargs()) {
    py::object info = attr_of(global("in_log"), CVT_STR("info"));
    // The message is the only positional argument; keywords such as `type` or `datetime` pass
    // through unchanged.
    cvt::call(info, py::make_tuple(message), kwargs);
}

// _trading_length and _process start at 0. Until system_init sets the length, get_backtest_data
// reports progress 0 rather than dividing by zero.
void init(py::object self, py::object env, py::object daily_last_event, py::object collect_trade,
          py::object style) {
    self.attr("_env") = env;
    self.attr("_trading_length") = py::int_(0);
    self.attr("_process") = py::int_(0);
    // Kept so that register_event can hook output_record to this event rather than to one of
    // EVENT's.
    self.attr("_daily_last_event") = daily_last_event;
    // Decides whether trade_add buffers each trade in trade_log for the next settlement message or
    // sends it at once.
    self.attr("_collect_trade") = collect_trade;
    // Only the style "NORMAL" makes get_backtest_data fill tradelogs and positions.
    self.attr("_style") = style;
    self.attr("trade_log") = py::list();
}

// Needs init to have run, since it reads _env. It first points the info, warn and error of both
// user loggers at this module's `log`, then subscribes the handlers to the event bus.
void register_event(py::object self) {
    py::object logger = py::module_::import("zmquant.utils.logger");
    py::object user_log = logger.attr("user_log");
    py::object user_system_log = logger.attr("user_system_log");
    py::object log = global("log");
    // These are attributes on the shared logger objects, so every other user of user_log or
    // user_system_log in the process also writes to `log` from then on.
    for (const char *level : {"info", "warn", "error"}) {
        user_log.attr(level) = log.attr(level);
        user_system_log.attr(level) = log.attr(level);
    }

    py::object add_listener = attr_of(attr_of(env_of(self), CVT_STR("event_bus")),
                                      CVT_STR("add_listener"));
    py::object events = global("EVENT");
    // The listeners: POST_USER_INIT sends the opening snapshot, POST_SYSTEM_INIT fixes the day
    // count, PRE_BEFORE_TRADING empties the trade buffer, TRADE buffers or sends a trade, and
    // POST_SETTLEMENT counts a day and sends the day's data.
    add_listener(events.attr("POST_USER_INIT"), self.attr("process_init"));
    add_listener(events.attr("POST_SYSTEM_INIT"), self.attr("system_init"));
    add_listener(events.attr("PRE_BEFORE_TRADING"), self.attr("trade_init"));
    add_listener(events.attr("TRADE"), self.attr("trade_add"));
    add_listener(events.attr("POST_SETTLEMENT"), self.attr("backtest_trade_data"));
    add_listener(self.attr("_daily_last_event"), self.attr("output_record"));
    add_listener(events.attr("ON_LINE_PROFILER_RESULT"), self.attr("output_profile"));
}

// Builds one snapshot message. tradelogs and positions start empty and are filled only for the
// NORMAL style; the money figures are present in every style.
py::dict get_backtest_data(py::object self) {
    py::dict data;
    data[CVT_STR("tradelogs")] = py::list();
    data[CVT_STR("positions")] = py::dict();
    py::object length = attr_of(self, CVT_STR("_trading_length"));
    // A true division, e.g. 5 settled days of a 20-day calendar give 0.25. When the length is 0
    // the length itself is stored, so progress reads 0.
    if (cvt::compare(length, py::int_(0), Py_NE))
        data[CVT_STR("progress")] =
            cvt::steal(PyNumber_TrueDivide(attr_of(self, CVT_STR("_process")).ptr(), length.ptr()));
    else
        data[CVT_STR("progress")] = length;

    py::object portfolio = attr_of(env_of(self), CVT_STR("portfolio"));
    if (cvt::compare(attr_of(self, CVT_STR("_style")), CVT_STR("NORMAL"), Py_EQ)) {
        // This stores the trade_log list object itself, so trade_init's in-place clear also
        // empties the list this dict refers to.
        data[CVT_STR("tradelogs")] = attr_of(self, CVT_STR("trade_log"));
        py::dict positions;
        py::object accounts = attr_of(portfolio, CVT_STR("accounts"));
        // Positions of all accounts go into one dict keyed by order book id; an id held in two
        // accounts keeps the row of the account iterated last.
        for (py::handle pair : py::iter(attr_of(accounts, CVT_STR("items"))())) {
            py::object held = attr_of(pair[py::int_(1)], CVT_STR("positions"));
            for (py::handle pos : py::iter(attr_of(held, CVT_STR("items"))()))
                positions[pos[py::int_(0)]] =
                    attr_of(pos[py::int_(1)], CVT_STR("output_json"))();
        }
        data[CVT_STR("positions")] = positions;
    }
    data[CVT_STR("portfolio_value")] = attr_of(portfolio, CVT_STR("portfolio_value"));
    data[CVT_STR("ending_cash")] = attr_of(portfolio, CVT_STR("cash"));
    data[CVT_STR("pnl")] = attr_of(portfolio, CVT_STR("pnl"));
    return data;
}

// Sends the opening snapshot before any day has settled, dated on the trading day before the
// configured start date.
void process_init(py::object self, py::object event) {
    py::object env = env_of(self);
    py::object start = attr_of(base_config(env), CVT_STR("start_date"));
    py::object day = attr_of(attr_of(env, CVT_STR("data_proxy")),
                             CVT_STR("get_previous_trading_date"))(start);
    py::object data = attr_of(self, CVT_STR("get_backtest_data"))();
    py::kwargs kwargs;
    // For example a previous trading day of Jan 4 gives a timestamp of Jan 4 at 15:30.
    kwargs["datetime"] = day.attr("replace")(py::arg("hour") = 15, py::arg("minute") = 30);
    send(data, kwargs);
}

// The calendar's length is the denominator of progress for the whole run.
void system_init(py::object self, py::object event) {
    py::object calendar = attr_of(base_config(env_of(self)), CVT_STR("trading_calendar"));
    self.attr("_trading_length") = py::int_(py::len(calendar));
}

// Empties trade_log in place, as `del log[:]` would, so the list object on self stays the same one
// for trade_add to append to.
void trade_init(py::object self, py::object event) {
    py::object log = attr_of(self, CVT_STR("trade_log"));
    if (PySequence_DelSlice(log.ptr(), 0, PY_SSIZE_T_MAX) < 0)
        throw py::error_already_set();
}

void trade_add(py::object self, py::object event) {
    py::object trade = attr_of(event, CVT_STR("trade"));
    // An event without a trade sends and stores nothing.
    if (trade.is_none())
        return;
    py::object row = attr_of(trade, CVT_STR("output_json"))();
    // When collecting, the row waits in trade_log for the next settlement message; otherwise it
    // goes out at once as a one-row TRADE message.
    if (cvt::truthy(attr_of(self, CVT_STR("_collect_trade")))) {
        attr_of(attr_of(self, CVT_STR("trade_log")), CVT_STR("append"))(row);
        return;
    }
    py::list rows;
    rows.append(row);
    py::dict message;
    message[CVT_STR("tradelogs")] = rows;
    py::kwargs kwargs;
    kwargs["type"] = "TRADE";
    send(message, kwargs);
}

// Counts one more settled day first, so progress includes today, then sends two messages: the four
// headline figures and then the full data.
void backtest_trade_data(py::object self, py::object event) {
    py::object process = attr_of(self, CVT_STR("_process"));
    self.attr("_process") = cvt::steal(PyNumber_Add(process.ptr(), py::int_(1).ptr()));
    py::dict data = attr_of(self, CVT_STR("get_backtest_data"))();
    py::dict summary;
    for (py::handle key : {CVT_STR("progress"), CVT_STR("portfolio_value"),
                           CVT_STR("ending_cash"), CVT_STR("pnl")})
        summary[key] = data[key];
    send(summary);
    send(data);
}

// An empty or false record dict sends nothing and is left in place.
void output_record(py::object self, py::object event) {
    py::object env = env_of(self);
    py::object records = attr_of(env, CVT_STR("record_dict"));
    if (!cvt::truthy(records))
        return;
    py::kwargs kwargs;
    kwargs["type"] = "RECORD";
    send(records, kwargs);
    // A new dict is bound rather than the old one cleared, so the dict just sent is not changed
    // afterwards.
    env.attr("record_dict") = py::dict();
}

// Prints the profiler's stats into a string buffer and logs them with trailing whitespace
// stripped, all inside a TempDir context.
void output_profile(py::object self, py::object event) {
    // `with TempDir():`, exit looked up with enter, before the block runs.
    py::object manager = cvt::import_from("corvane.mod.zelmo.utils.paths", "TempDir")();
    // Looked up on the type, as a with statement does, not on the instance.
    py::object type = py::type::of(manager);
    py::object enter = attr_of(type, CVT_STR("__enter__"));
    py::object exit = attr_of(type, CVT_STR("__exit__"));
    enter(manager);
    try {
        py::object buffer = global("StringIO")();
        py::object env = env_of(self);
        attr_of(attr_of(env, CVT_STR("profile_deco")), CVT_STR("print_stats"))(buffer);
        py::object text = buffer.attr("getvalue")().attr("rstrip")();
        attr_of(global("log"), CVT_STR("info"))(text);
    } catch (py::error_already_set &e) {
        // As in a with block, __exit__ gets the exception's type, value and traceback (None if
        // absent); a true result swallows the error, anything else re-raises it.
        bool handled;
        {
            cvt::Handling handling(e);
            py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
            handled = cvt::truthy(exit(manager, e.type(), e.value(), tb));
        }
        if (handled)
            return;
        throw;
    }
    // The normal path calls __exit__ with three Nones, after the stats are logged.
    exit(manager, py::none(), py::none(), py::none());
}

void define_stream_output(py::module_ &m) {
    cvt::ClassBuilder cls(m, "StreamOutput");
    // By default trades are buffered until settlement and the style is NORMAL.
    cls.def("__init__", &init, py::arg("self"), py::arg("env"), py::arg("daily_last_event"),
            py::arg("collect_trade") = true, py::arg("style") = "NORMAL");
    cls.def("register_event", &register_event, py::arg("self"));
    cls.def("process_init", &process_init, py::arg("self"), py::arg("event"));
    cls.def("system_init", &system_init, py::arg("self"), py::arg("event"));
    cls.def("trade_init", &trade_init, py::arg("self"), py::arg("event"));
    cls.def("trade_add", &trade_add, py::arg("self"), py::arg("event"));
    cls.def("backtest_trade_data", &backtest_trade_data, py::arg("self"), py::arg("event"));
    cls.def("output_record", &output_record, py::arg("self"), py::arg("event"));
    cls.def("output_profile", &output_profile, py::arg("self"), py::arg("event"));
    cls.def("get_backtest_data", &get_backtest_data, py::arg("self"));
    cls.finish();
}

} // namespace

// Binds the names the handlers read through global(): StringIO, EVENT, in_log and log; all are set
// before the class is defined.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr("StringIO") = cvt::import_from("io", "StringIO");
    m.attr("EVENT") = cvt::import_from("zmquant.events", "EVENT");
    m.attr("in_log") = cvt::import_from("corvane.mod.zelmo.utils.recorder", "in_log");
    m.attr("log") = cvt::import_from("corvane.mod.zelmo.utils.recorder", "log");
    define_stream_output(m);
}
