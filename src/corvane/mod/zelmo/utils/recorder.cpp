// The strategy log channels `log` (user-visible) and `in_log` (internal run records).
//
// Both write through the engine's `user_normal_log` while their run key is empty. The engine's
// collaborators are module attributes read at every call, so they can be replaced. The log
// operations run once per strategy log line, so they and their time-stamping wrapper take
// their arguments as they came and pass them on without repacking.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

const char *const LIMIT_NOTICE = "日志条数超过限制,以下日志省略";
const char *const KEY_ENCODE_FAILED = "回测标示编码失败！";

// The module namespace and the names read on every log call, made once at import.
struct Names {
    py::str datetime{"datetime"}, env{"_env"}, msg{"msg"};
    py::str key{"key"}, limited{"limited"}, log_num{"log_num"}, is_limit{"is_limit"};
    py::str has_error{"has_error"}, limit_msg{"LIMIT_MSG"}, limit_num{"LOG_LIMIT_NUM"};
    py::str info{"info"}, warn{"warn"}, error{"error"};
    py::str level_info{"INFO"};
    // The level numbers of info, warn and error as set_limited sets them.
    py::int_ info_level{1}, warn_level{2}, error_level{3};
    py::str blank{" "};
    py::tuple datetime_only = py::make_tuple("datetime");

    py::object global(py::handle name) const { return cvt::global(name); }
    // One write: `user_normal_log.<op>(message)`.
    void write(const py::str &op, py::handle message) const {
        global(CVT_STR("user_normal_log")).attr(op)(message);
    }
};

cvt::Once<Names> names_storage;

const Names &names() { return names_storage.get([] { return Names(); }); }

// getattr(obj, name, None): only a missing attribute gives None. No environment (None) goes
// through getattr too: None has attributes of its own.
py::object get_or_none(py::handle obj, py::handle name) {
    PyObject *value = nullptr;
    // Without making the AttributeError when the type's own lookup can tell it is missing.
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0)
        throw py::error_already_set();
    return value ? py::reinterpret_steal<py::object>(value) : py::none();
}

// The text of each argument, joined with one blank.
py::object join_texts(const Names &n, PyObject *const *args, Py_ssize_t count) {
    py::list texts(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *t = PyObject_Str(args[i]);
        if (!t)
            throw py::error_already_set();
        PyList_SET_ITEM(texts.ptr(), i, t);
    }
    return cvt::steal(PyUnicode_Join(n.blank.ptr(), texts.ptr()));
}

bool has_key(const Names &n, py::handle self) { return cvt::truthy(py::getattr(self, n.key)); }

// Re-raises the exception that the caller is handling, with its traceback; returns when
// none is being handled.
void reraise_handled() {
    PyObject *exc = PyErr_GetHandledException();
    if (!exc || exc == Py_None) {
        Py_XDECREF(exc);
        return;
    }
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
    throw py::error_already_set();
}

// Under a run key only the first error of a channel is propagated; later ones are dropped.
void error_under_key(const Names &n, py::handle self) {
    if (cvt::truthy(py::getattr(self, n.has_error)))
        return;
    py::setattr(self, n.has_error, py::bool_(true));
    reraise_handled();
}

// ---- the time-stamping decorator --------------------------------------------------------

bool has_keyword(PyObject *kwnames, PyObject *name) {
    if (!kwnames)
        return false;
    for (Py_ssize_t i = 0, size = PyTuple_GET_SIZE(kwnames); i < size; ++i) {
        PyObject *k = PyTuple_GET_ITEM(kwnames, i);
        if (k == name || PyUnicode_Compare(k, name) == 0)
            return true;
    }
    return false;
}

// Calls func with `datetime` added when missing; returns None whatever func returns.
void logtime_call(PyObject *func, py::handle dt_field, cvt::Arguments a) {
    PyObject *const *args = a.args;
    const Py_ssize_t nargs = a.nargs;
    PyObject *kwnames = a.kwnames;
    const Names &n = names();
    // Read on every call, a caller's own `datetime` or not.
    py::object env = py::getattr(n.global(CVT_STR("Environment")), n.env);
    if (has_keyword(kwnames, n.datetime.ptr())) {
        cvt::steal(PyObject_Vectorcall(func, args, nargs, kwnames));
    } else {
        py::object stamp = get_or_none(env, dt_field);
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        PyObject *small[16];
        std::vector<PyObject *> large;
        PyObject **full = small;
        if (nargs + nkw + 1 > 16) {
            large.resize(nargs + nkw + 1);
            full = large.data();
        }
        std::copy(args, args + nargs + nkw, full);
        full[nargs + nkw] = stamp.ptr();
        py::object names_all = n.datetime_only;
        if (nkw)
            names_all = cvt::steal(PySequence_Concat(kwnames, n.datetime_only.ptr()));
        cvt::steal(PyObject_Vectorcall(func, full, nargs, names_all.ptr()));
    }
}

py::object logtime_support(py::object dt_field) {
    return cvt::function("decorator", [dt_field](py::object func) {
        return cvt::wraps(
            func, [func, dt_field](cvt::Arguments a) { logtime_call(func.ptr(), dt_field, a); });
    });
}

// ---- the channels' log operations -------------------------------------------------------

using Body = void (*)(const Names &, py::handle self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames);

// A log operation as a function of the module: checks for `self`, then runs `body`.
template <Body body> void log_operation(cvt::Arguments a) {
    if (a.nargs < 1)
        throw py::type_error("a log operation needs the channel as its first argument");
    body(names(), a.args[0], a.args + 1, a.nargs - 1, a.kwnames);
}

// `msg` of BacktestLog's operations, by position or by keyword.
py::handle message_argument(const Names &n, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    if (nargs > 0)
        return args[0];
    for (Py_ssize_t i = 0, size = kwnames ? PyTuple_GET_SIZE(kwnames) : 0; i < size; ++i)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, i), n.msg.ptr()) == 0)
            return args[i];
    throw py::type_error("missing required argument 'msg'");
}

void backtest_info(const Names &n, py::handle self, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames) {
    py::handle message = message_argument(n, args, nargs, kwnames);
    if (!has_key(n, self))
        n.write(n.info, message);
}

void backtest_error(const Names &n, py::handle self, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames) {
    py::handle message = message_argument(n, args, nargs, kwnames);
    if (!has_key(n, self))
        return n.write(n.error, message);
    error_under_key(n, self);
}

// The line of a ShowLog operation whose level number is `number`: the text of each argument
// joined with one blank, or an empty object when the level filter drops it.
py::object line(const Names &n, py::handle self, py::handle number, PyObject *const *args,
                Py_ssize_t nargs) {
    py::object limited = py::getattr(self, n.limited);
    if (cvt::compare(limited, number, Py_GT))
        return py::object();
    return join_texts(n, args, nargs);
}

void show_info(const Names &n, py::handle self, PyObject *const *args, Py_ssize_t nargs,
               PyObject *) {
    // Only info takes its level number from LIMIT_MSG; warn and error have fixed ones.
    py::object limited = py::getattr(self, n.limited);
    if (cvt::compare(limited, py::getattr(self, n.limit_msg)[n.level_info], Py_GT))
        return;
    py::object message = join_texts(n, args, nargs);
    if (cvt::truthy(py::getattr(self, n.is_limit))) {
        // Each test reads the count and the cap anew, as does the increment.
        auto count = [&] { return py::getattr(self, n.log_num); };
        auto cap = [&] { return py::getattr(self, n.limit_num); };
        auto beyond = [&](int op) {
            py::object c = count();
            return cvt::compare(c, cap(), op);
        };
        if (beyond(Py_GT))
            return;
        if (beyond(Py_EQ))
            message = py::str(LIMIT_NOTICE);
        py::setattr(self, n.log_num, count() + py::int_(1));
    }
    // Counted even under a run key, where nothing is written.
    if (!has_key(n, self))
        n.write(n.info, message);
}

void show_warn(const Names &n, py::handle self, PyObject *const *args, Py_ssize_t nargs,
               PyObject *) {
    py::object message = line(n, self, n.warn_level, args, nargs);
    if (message && !has_key(n, self))
        n.write(n.warn, message);
}

void show_error(const Names &n, py::handle self, PyObject *const *args, Py_ssize_t nargs,
                PyObject *) {
    py::object message = line(n, self, n.error_level, args, nargs);
    if (!message)
        return;
    if (has_key(n, self))
        return error_under_key(n, self);
    n.write(n.error, message);
    reraise_handled();
}

// The operation `name` of class `cls_name`, running `body`, wrapped by
// logtime_support(dt_field).
// `with_msg`: the operation takes a message first, (self, msg, *args, **kwargs); otherwise
// (self, *args, **kwargs).
template <Body body>
void add_timed(cvt::ClassBuilder &cls, const char *cls_name, const char *name,
               const char *dt_field, bool with_msg) {
    py::object operation =
        with_msg ? cvt::function(name, &log_operation<body>, py::arg("self"), py::arg("msg"),
                                 cvt::star_args{"args"}, cvt::star_kwargs{"kwargs"})
                 : cvt::function(name, &log_operation<body>, py::arg("self"),
                                 cvt::star_args{"args"}, cvt::star_kwargs{"kwargs"});
    py::object method = logtime_support(py::str(dt_field))(operation);
    cvt::set_qualname(method, std::string(cls_name) + "." + name);
    cls.attr(name, method);
}

// ---- Log --------------------------------------------------------------------------------

void init(py::object self) {
    const Names &n = names();
    py::setattr(self, n.key, py::bytes(""));
    py::setattr(self, n.limited, py::getattr(self, n.limit_msg)[py::str("ALL")]);
    py::setattr(self, n.log_num, py::int_(0));
    py::setattr(self, n.is_limit, py::bool_(true));
}

void set_key(py::object self, py::object key) {
    const Names &n = names();
    py::setattr(self, n.log_num, py::int_(0));
    py::setattr(self, n.is_limit, py::bool_(true));
    if (!PyBytes_Check(key.ptr())) {
        try {
            key = cvt::get_attr(key, CVT_STR("encode"))("utf-8");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            cvt::Handling handling(e);
            cvt::invoke_method(n.global(CVT_STR("system_log")), CVT_STR("error"),
                               KEY_ENCODE_FAILED);
            py::raise_from(e, PyExc_Exception, KEY_ENCODE_FAILED);
            throw py::error_already_set();
        }
    }
    py::setattr(self, n.key, key);
}

void set_limited(py::object self, py::object values, py::object is_limit) {
    const Names &n = names();
    py::object lowered = cvt::invoke_method(values, CVT_STR("lower"));
    py::setattr(self, n.is_limit, is_limit);
    const std::pair<const py::str *, const py::int_ *> levels[] = {
        {&n.info, &n.info_level}, {&n.warn, &n.warn_level}, {&n.error, &n.error_level}};
    for (const auto &[name, number] : levels) {
        if (cvt::compare(lowered, *name, Py_EQ)) {
            py::setattr(self, n.limited, *number);
            return;
        }
    }
}

py::object set_tofile(py::object self, py::object filename) {
    const Names &n = names();
    // A file added while a run key is set would receive nothing of this channel.
    if (has_key(n, self))
        return py::bool_(false);
    return n.global(CVT_STR("log_tofile"))(n.global(CVT_STR("user_normal_log")), filename);
}

[[noreturn]] void not_implemented(const char *what) { cvt::raise(PyExc_NotImplementedError, what); }

py::object init_log(py::module_ &m) {
    cvt::ClassBuilder cls(m, "Log");
    cls.doc("记录数据，送入消息中间件");
    cls.attr("topic", py::str("Log"));
    cls.attr("has_error", py::bool_(false));
    py::dict levels;
    levels[CVT_STR("ALL")] = 0;
    levels[CVT_STR("INFO")] = 1;
    levels[CVT_STR("WARN")] = 2;
    levels[CVT_STR("ERROR")] = 3;
    cls.attr("LIMIT_MSG", levels);
    cls.attr("LOG_LIMIT_NUM", py::int_(10000));
    cls.def("__init__", &init, py::arg("self"));
    cls.def("set_key", &set_key, py::arg("self"), py::arg("key"));
    cls.def("set_limited", &set_limited, py::arg("self"), py::arg("values"),
            py::arg("is_limit") = true);
    cls.def("set_tofile", &set_tofile, py::arg("self"), py::arg("filename"));
    // The channels define what a line does.
    cls.def(
        "info", [](py::handle, py::args, py::kwargs) { not_implemented("log.info"); },
        py::arg("self"));
    cls.def(
        "error", [](py::handle, py::args, py::kwargs) { not_implemented("log.error"); },
        py::arg("self"));
    return cls.finish();
}

void init_backtest_log(py::module_ &m, py::object base) {
    cvt::ClassBuilder cls(m, "BacktestLog", py::make_tuple(base));
    cls.doc("记录内部计算用的日志信息");
    add_timed<backtest_info>(cls, "BacktestLog", "info", "calendar_dt", true);
    add_timed<backtest_error>(cls, "BacktestLog", "error", "calendar_dt", true);
    cls.finish();
}

void init_show_log(py::module_ &m, py::object base) {
    cvt::ClassBuilder cls(m, "ShowLog", py::make_tuple(base));
    cls.doc("记录外部展示用的日志信息");
    add_timed<show_info>(cls, "ShowLog", "info", "trading_dt", false);
    add_timed<show_error>(cls, "ShowLog", "error", "trading_dt", false);
    add_timed<show_warn>(cls, "ShowLog", "warn", "trading_dt", false);
    cls.finish();
}

// ---- the tolerant encoder ---------------------------------------------------------------

void init_log_encoder(py::module_ &m) {
    py::object encoder = cvt::lookup(CVT_STR("json"), CVT_STR("JSONEncoder"));
    cvt::ClassBuilder cls(m, "LogEncoder", py::make_tuple(encoder));
    cls.def(
        "default",
        [encoder](py::object self, py::object o) -> py::object {
            try {
                return cvt::invoke_method(encoder, CVT_STR("default"), self, o);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception))
                    throw;
                // str(): a text subclass (an enum member, say) gives its text form too.
                return cvt::steal(PyObject_Str(o.ptr()));
            }
        },
        py::arg("self"), py::arg("o"));
    cls.finish();
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Strategy log channels: `log` for the strategy's own lines, `in_log` for a run's "
              "internal records.";
    cvt::set_attr(m, CVT_STR("json"), py::module_::import("json"));
    cvt::set_attr(m, CVT_STR("wraps"),
                  cvt::get_attr(py::module_::import("functools"), CVT_STR("wraps")));
    cvt::set_attr(
        m, CVT_STR("Environment"),
        cvt::get_attr(py::module_::import("zmquant.environment"), CVT_STR("Environment")));
    py::module_ logger = py::module_::import("zmquant.utils.logger");
    cvt::set_attr(m, CVT_STR("system_log"), cvt::get_attr(logger, CVT_STR("system_log")));
    cvt::set_attr(m, CVT_STR("user_normal_log"), cvt::get_attr(logger, CVT_STR("user_normal_log")));
    cvt::set_attr(m, CVT_STR("log_tofile"), cvt::get_attr(logger, CVT_STR("log_tofile")));
    cvt::bind_globals(m);
    names();

    init_log_encoder(m);
    cvt::def(
        m, "logtime_support", &logtime_support,
        "Decorator factory: fills the keyword `datetime` from the attribute `dt_field` of the\n"
        "engine's current environment (None without one) unless the caller gives it; the\n"
        "wrapper returns None.",
        py::arg("dt_field"));
    py::object log_cls = init_log(m);
    init_backtest_log(m, log_cls);
    init_show_log(m, log_cls);
    cvt::set_attr(m, CVT_STR("in_log"), cvt::invoke_method(m, CVT_STR("BacktestLog")));
    cvt::set_attr(m, CVT_STR("log"), cvt::invoke_method(m, CVT_STR("ShowLog")));
    py::list all;
    all.append("in_log");
    all.append("log");
    cvt::set_attr(m, CVT_STR("__all__"), all);
}
