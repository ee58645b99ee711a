// Client of the natural-language stock screening service: a question and a date range in,
// named lists of security codes out; two attempts, never an error for a failed service.
#include "cvt/bytes.hpp"
#include "cvt/call.hpp"
#include "cvt/closing.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace py = pybind11;

namespace {

using cvt::global;

constexpr const char *kFailed = "初始化zorvik股票池失败.";

py::object warn(py::handle text) { return global(CVT_STR("log")).attr(CVT_STR("warn"))(text); }

py::object codes(py::handle value) {
    if (!cvt::truthy(value))
        return py::list();
    return value.attr(CVT_STR("strip"))(",").attr(CVT_STR("split"))(",");
}

// The module setting MAX_REPLY_SIZE, read at every attempt: how many bytes a reply body may
// hold once its content coding is undone.
std::uint64_t reply_limit() {
    return cvt::size_setting(global(CVT_STR("MAX_REPLY_SIZE")),
                             "MAX_REPLY_SIZE", PY_SSIZE_T_MAX - 1);
}

// The module setting MAX_REPLY_SECONDS, read at every attempt: how long one attempt may take
// from the connection to the last byte of the reply; the time-out of 8 seconds bounds only
// each wait, so a server sending a byte now and then would keep the call for ever. An int or
// a float above 0; infinity leaves only the waits bounded.
double reply_seconds() {
    py::object value = global(CVT_STR("MAX_REPLY_SECONDS"));
    if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())))
        throw py::type_error("MAX_REPLY_SECONDS must be an int or a float");
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();  // an int beyond a float: no practical bound
        seconds = cvt::compare(value, py::int_(0), Py_GT) ? INFINITY : -1.0;
    }
    if (std::isnan(seconds) || seconds <= 0)
        throw py::value_error("MAX_REPLY_SECONDS must be above 0");
    return seconds;
}

// The sockets of one attempt, shut down when its time is up: that wakes a read blocked on
// them, which then fails. Touched only with the GIL held.
struct Watch {
    py::list sockets;
    bool fired = false;

    void shut(py::handle sock) {
        try {
            // The plain socket's own shutdown, below a TLS layer that another thread is using.
            global(CVT_STR("socket_shutdown"))(sock, global(CVT_STR("SHUT_RDWR")));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError))
                throw;
        }
    }
    void add(py::handle sock) {
        if (sock.is_none())
            return;
        sockets.append(sock);
        if (fired)
            shut(sock);
    }
    void fire() {
        fired = true;
        for (py::handle sock : sockets)
            shut(sock);
    }
};

// The watch of the attempt running on this thread, for the connections it opens.
thread_local Watch *current_watch = nullptr;

// Watches the connections this thread opens until `finish`, and shuts them down once
// `seconds` have passed (a timer thread waits for that).
class Deadline {
  public:
    explicit Deadline(double seconds)
        : watch_(std::make_shared<Watch>()), previous_(current_watch) {
        current_watch = watch_.get();
        if (!(seconds < global(CVT_STR("TIMEOUT_MAX")).cast<double>()))
            return;  // beyond what a wait can take: only the waits are bounded
        std::shared_ptr<Watch> watch = watch_;
        try {
            timer_ = global(CVT_STR("Timer"))(seconds,
                                              cvt::function("fire", [watch] { watch->fire(); }));
            timer_.attr(CVT_STR("daemon")) = true;
            timer_.attr(CVT_STR("start"))();
        } catch (...) {
            current_watch = previous_;
            throw;
        }
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    ~Deadline() { current_watch = previous_; }

    // Stops watching; whether the time ran out.
    bool finish() {
        current_watch = previous_;
        if (timer_)
            timer_.attr(CVT_STR("cancel"))();
        return watch_->fired;
    }

  private:
    std::shared_ptr<Watch> watch_;
    Watch *previous_;
    py::object timer_;
};

[[noreturn]] void too_large(std::uint64_t limit) {
    cvt::raise(PyExc_ValueError, "reply exceeds " + std::to_string(limit) + " bytes");
}

// The reply body, read in pieces and inflated here against `limit`: the HTTP library would
// inflate a gzip reply whole before anyone could count it.
py::bytes read_body(py::object response, std::uint64_t limit) {
    constexpr long kPiece = 64 * 1024;
    py::object coding = cvt::invoke_method(
        cvt::invoke_method(cvt::get_attr(response, CVT_STR("headers")), CVT_STR("get"),
                           CVT_STR("content-encoding"), CVT_STR("")),
        CVT_STR("lower"));
    coding = cvt::invoke_method(coding, CVT_STR("strip"));
    py::object zlib = py::module_::import("zlib");
    py::object inflater = py::none();
    bool raw_deflate_tried = false;
    auto make_inflater = [&](int wbits) {
        inflater = cvt::invoke_method(zlib, CVT_STR("decompressobj"), py::int_(wbits));
    };
    if (cvt::compare(coding, CVT_STR("gzip"), Py_EQ) || cvt::compare(coding, CVT_STR("x-gzip"), Py_EQ))
        make_inflater(16 + 15);
    else if (cvt::compare(coding, CVT_STR("deflate"), Py_EQ))
        make_inflater(15);
    // Any other coding is taken as it came, as the library takes it.
    py::object read = cvt::get_attr(cvt::get_attr(response, CVT_STR("raw")), CVT_STR("read"));
    py::list pieces;
    std::uint64_t total = 0;
    auto keep = [&](py::bytes piece) {
        total += static_cast<std::uint64_t>(PyBytes_GET_SIZE(piece.ptr()));
        if (total > limit)
            too_large(limit);
        if (PyBytes_GET_SIZE(piece.ptr()))
            pieces.append(piece);
    };
    for (;;) {
        py::bytes chunk = read(py::int_(kPiece), py::arg("decode_content") = false);
        if (PyBytes_GET_SIZE(chunk.ptr()) == 0)
            break;
        if (inflater.is_none()) {
            keep(chunk);
            continue;
        }
        py::object rest = chunk;
        while (py::len(rest)) {
            const std::uint64_t room = std::min<std::uint64_t>(limit - total + 1, 1 << 20);
            py::bytes piece;
            try {
                piece = cvt::invoke_method(inflater, CVT_STR("decompress"), rest, py::int_(room));
            } catch (py::error_already_set &e) {
                // "deflate" is sent with or without its zlib wrapper.
                if (raw_deflate_tried || total || !cvt::compare(coding, CVT_STR("deflate"), Py_EQ) ||
                    !e.matches(cvt::get_attr(zlib, CVT_STR("error"))))
                    throw;
                raw_deflate_tried = true;
                make_inflater(-15);
                continue;
            }
            keep(piece);
            raw_deflate_tried = true;
            rest = cvt::get_attr(inflater, CVT_STR("unconsumed_tail"));
            if (cvt::truthy(cvt::get_attr(inflater, CVT_STR("eof"))))
                break;
        }
        // What follows the end of the stream is not read, as the library ignores it.
        if (cvt::truthy(cvt::get_attr(inflater, CVT_STR("eof"))))
            break;
    }
    if (!inflater.is_none())
        keep(cvt::invoke_method(inflater, CVT_STR("flush")));
    return py::bytes("").attr(CVT_STR("join"))(pieces);
}

// One attempt: the mapping of names to code lists, or None after a warning.
py::object attempt(py::object self, py::object question_str, py::object start_dt,
                   py::object end_dt) {
    // A bad setting is refused, not taken for a failed service.
    const std::uint64_t limit = reply_limit();
    const double seconds = reply_seconds();
    try {
        py::dict params;
        params[CVT_STR("query")] = question_str;
        params[CVT_STR("startDate")] = start_dt.attr(CVT_STR("strftime"))("%Y%m%d");
        params[CVT_STR("endDate")] = end_dt.attr(CVT_STR("strftime"))("%Y%m%d");
        params[CVT_STR("parserVersion")] = self.attr(CVT_STR("version"));
        py::object url = global(CVT_STR("setting")).attr(CVT_STR("ZORVIK_URL"));
        // A session whose connections the deadline can reach; otherwise what requests.get does.
        py::object session = global(CVT_STR("requests")).attr(CVT_STR("Session"))();
        py::object body;
        Deadline deadline(seconds);
        cvt::on_error([&] {
            cvt::close_on_error(session, [&] {
                py::object adapter = global(CVT_STR("_WatchedAdapter"))();
                session.attr(CVT_STR("mount"))("http://", adapter);
                session.attr(CVT_STR("mount"))("https://", adapter);
                // A connection takes no longer than the whole attempt may.
                py::object timeout = seconds < 8 ? py::object(py::float_(seconds)) : py::int_(8);
                py::object response = session.attr(CVT_STR("get"))(
                    url, py::arg("params") = params, py::arg("timeout") = timeout,
                    py::arg("stream") = true);
                cvt::close_on_error(response, [&] {
                    py::object status = response.attr(CVT_STR("status_code"));
                    if (!cvt::compare(status, py::int_(200), Py_EQ)) {
                        py::dict kw;
                        kw[CVT_STR("code")] = status;
                        cvt::raise(global(CVT_STR("ContactServerError")),
                                   global(CVT_STR("ContactServerError"))(**kw));
                    }
                    body = read_body(response, limit);
                });
                cvt::invoke_method(response, CVT_STR("close"));
            });
            cvt::invoke_method(session, CVT_STR("close"));
        }, [&] { deadline.finish(); });
        // Cut off, the reply may still look whole (a body without a length ends at the cut).
        if (deadline.finish())
            cvt::raise(PyExc_TimeoutError, "reply took longer than MAX_REPLY_SECONDS");
        py::object text = body.attr(CVT_STR("decode"))("utf-8").attr(CVT_STR("strip"))();
        py::object reply = global(CVT_STR("json")).attr(CVT_STR("loads"))(text);
        py::object code = reply.attr(CVT_STR("get"))("status_code", -1);
        if (cvt::compare(code, py::int_(0), Py_EQ)) {
            py::dict out;
            py::object result = reply.attr(CVT_STR("get"))("result", py::dict());
            for (auto item : result.attr(CVT_STR("items"))()) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                out[pair[0]] = codes(pair[1]);
            }
            return std::move(out);
        }
        warn(cvt::steal(
            PyUnicode_Format(py::str("初始化zorvik股票池失败: %s.").ptr(),
                             py::make_tuple(reply.attr(CVT_STR("get"))("status_msg")).ptr())));
        return py::none();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        warn(py::str(kFailed));
        return py::none();
    }
}

// A connection class of urllib3 whose sockets the running attempt's deadline watches.
py::object watched_connection(py::handle m, const char *name, py::object base) {
    cvt::ClassBuilder cls(m, name, py::make_tuple(base));
    cls.def("connect", [base](py::object self) {
        base.attr(CVT_STR("connect"))(self);
        if (current_watch)
            current_watch->add(self.attr(CVT_STR("sock")));
    });
    return cls.finish();
}

py::object watched_pool(py::handle m, const char *name, py::object base, py::object connection) {
    cvt::ClassBuilder cls(m, name, py::make_tuple(base));
    cls.attr("ConnectionCls", std::move(connection));
    return cls.finish();
}

// `_WatchedAdapter`: the HTTP adapter of requests, its pools (direct or through an HTTP proxy)
// making watched connections.
void define_watched_adapter(py::module_ m) {
    py::module_ socket = py::module_::import("socket");
    m.attr(CVT_STR("socket_shutdown")) = socket.attr("socket").attr("shutdown");
    m.attr(CVT_STR("SHUT_RDWR")) = socket.attr("SHUT_RDWR");
    py::module_ threading = py::module_::import("threading");
    m.attr(CVT_STR("Timer")) = threading.attr("Timer");
    m.attr(CVT_STR("TIMEOUT_MAX")) = threading.attr("TIMEOUT_MAX");

    py::module_ connection = py::module_::import("urllib3.connection");
    py::module_ connectionpool = py::module_::import("urllib3.connectionpool");
    py::dict pools;
    pools["http"] = watched_pool(
        m, "_WatchedHTTPConnectionPool", connectionpool.attr("HTTPConnectionPool"),
        watched_connection(m, "_WatchedHTTPConnection", connection.attr("HTTPConnection")));
    pools["https"] = watched_pool(
        m, "_WatchedHTTPSConnectionPool", connectionpool.attr("HTTPSConnectionPool"),
        watched_connection(m, "_WatchedHTTPSConnection", connection.attr("HTTPSConnection")));

    py::object base = cvt::import_from("requests.adapters", "HTTPAdapter");
    py::object proxy_manager = cvt::import_from("urllib3.poolmanager", "ProxyManager");
    cvt::ClassBuilder adapter(m, "_WatchedAdapter", py::make_tuple(base));
    adapter.def(
        "init_poolmanager",
        [base, pools](py::object self, py::args args, py::kwargs kwargs) {
            cvt::call(base.attr(CVT_STR("init_poolmanager")),
                      py::make_tuple(self) + py::tuple(args), kwargs);
            self.attr(CVT_STR("poolmanager")).attr(CVT_STR("pool_classes_by_scheme")) = pools;
        },
        py::arg("self"));
    adapter.def(
        "proxy_manager_for",
        [base, pools, proxy_manager](py::object self, py::args args, py::kwargs kwargs) {
            py::object manager = cvt::call(base.attr(CVT_STR("proxy_manager_for")),
                                           py::make_tuple(self) + py::tuple(args), kwargs);
            // A SOCKS manager has pools of its own kind.
            if (manager.get_type().is(proxy_manager))
                manager.attr(CVT_STR("pool_classes_by_scheme")) = pools;
            return manager;
        },
        py::arg("self"));
    adapter.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("MAX_REPLY_SIZE")) = 64 << 20;
    m.attr(CVT_STR("MAX_REPLY_SECONDS")) = 60;
    m.attr(CVT_STR("json")) = py::module_::import("json");
    m.attr(CVT_STR("requests")) = py::module_::import("requests");
    m.attr(CVT_STR("setting")) = py::module_::import("corvane.mod.zelmo.setting");
    m.attr(CVT_STR("retry_on_result")) =
        cvt::import_from("corvane.mod.zelmo.utils.cache_decorators", "retry_on_result");
    m.attr(CVT_STR("log")) = cvt::import_from("corvane.mod.zelmo.utils.recorder", "log");
    m.attr(CVT_STR("ContactServerError")) =
        cvt::import_from("corvane.mod.zelmo.errors", "ContactServerError");
    define_watched_adapter(m);

    // What the retry hands back after two failed attempts; callers get a new empty mapping
    // instead, so one caller filling it cannot change what later failures return.
    py::dict failed;
    py::object attempts = m.attr(CVT_STR("retry_on_result"))(
        py::none(), failed, 2, py::arg("logger") = m.attr(CVT_STR("log")))(
        cvt::function("question", &attempt, "查询问句，筛选股票", py::arg("self"),
                      py::arg("question_str"), py::arg("start_dt"), py::arg("end_dt")));

    cvt::ClassBuilder zorvik(m, "Zorvik");
    zorvik.def(
        "__init__",
        [](py::object self, py::object version) {
            self.attr(CVT_STR("version")) = cvt::truthy(version) ? version : py::str("");
        },
        "使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版", py::arg("self"),
        py::arg("version") = py::none());
    zorvik.attr("question", cvt::wraps(attempts, [attempts, failed](py::args args, py::kwargs kwargs) {
                    py::object result = cvt::call(attempts, args, kwargs);
                    return result.is(failed) ? py::dict() : result;
                }));
    zorvik.finish();
}
