// Named requests of the SDK web service: dispatch, sending with read time-out retries, and
// decoding of the answers.
#include "zmrpc.hpp"

#include "cvt/call.hpp"

namespace zmrpc {
namespace {

// One request the client can be asked for by name; `name` also forms the request's URL path.
struct Entry {
    const char *name;
    int timeout; // 0: the default of _request
};

// Each entry becomes a key of request_methods; a timeout of 30 or 60 seconds replaces
// kDefaultTimeout (10) for the slower requests.
const Entry kRequests[] = {
    {"api_usage", 0},      {"instruments", 0},  {"trading_dates", 0},  {"hdf_cache_store", 0},
    {"keldra_request", 0}, {"data_array", 0},   {"all_api", 30},       {"run_api", 30},
    {"trade_api", 30},     {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
};

// Maps each name to keyword settings for _request. For example, {"all_api", 30} gives {"_method":
// "POST", "_path": "api/sdk_all_api", "_timeout": 30}, while a timeout of 0 leaves `_timeout` out
// so that _request's default applies.
py::dict request_table() {
    py::dict table;
    for (const auto &entry : kRequests) {
        py::dict settings;
        settings[CVT_STR("_method")] = "POST";
        settings[CVT_STR("_path")] = py::str("api/sdk_") + py::str(entry.name);
        if (entry.timeout)
            settings[CVT_STR("_timeout")] = entry.timeout;
        table[entry.name] = settings;
    }
    return table;
}

// Python calls this only when normal attribute lookup fails, so `client.instruments(...)` becomes
// a partial of _request bound to the table's settings; the caller's own keywords then become the
// request body.
py::object getattr_(py::object self, py::object name) {
    py::dict table = cvt::get_attr(self, CVT_STR("request_methods"));
    if (table.contains(name)) {
        py::dict settings = table[name];
        return cvt::lookup(CVT_STR("functools"), CVT_STR("partial"))(
            cvt::get_attr(self, CVT_STR("_request")), **settings);
    }
    // An unknown name raises APIException rather than AttributeError.
    raise_api(py::str("该方法({})暂不支持.").format(name));
}

// None (a URL without a host) is not loopback. "localhost" and loopback IP literals are.
bool is_loopback(py::handle host) {
    if (host.is_none())
        return false;
    if (py::str(host).cast<std::string>() == "localhost")
        return true;
    try {
        return cvt::lookup(CVT_STR("ipaddress"), CVT_STR("ip_address"))(host)
            .attr(CVT_STR("is_loopback"))
            .cast<bool>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        // ip_address raises ValueError for any name that is not an IP literal.
        return false; // a host name
    }
}

// A 200 answer is unpickled with the restricted unpickler, inflated with zlib, then decoded as
// MessagePack; if decoding raises any Exception, the inflated bytes are unpickled instead. Any
// other status raises APIException with the body decoded in the client's encoding.
py::object handle_response(py::object self, py::object resp) {
    py::object status = cvt::get_attr(resp, CVT_STR("status_code"));
    if (status.equal(py::int_(200))) {
        py::object packed =
            inflate_answer(load_answer_pickle(cvt::get_attr(resp, CVT_STR("content"))));
        // Too large to decode is no reason to try the other format.
        const bool readable = check_msgpack_size(packed);
        try {
            return unpack_answer(packed, readable);
        } catch (py::error_already_set &e) {
            // Only Exception subclasses fall back to pickle; KeyboardInterrupt and SystemExit
            // still propagate.
            if (!e.matches(PyExc_Exception))
                throw;
        }
        return load_answer_pickle(packed);
    }
    // A refused bearer token will not be accepted later either: the next call refreshes.
    if (status.equal(py::int_(401)))
        forget_bearer(self);
    raise_api(cvt::invoke_method(cvt::get_attr(resp, CVT_STR("content")), CVT_STR("decode"),
                                 cvt::get_attr(self, CVT_STR("encoding"))));
}

// The bearer token comes from the memoised _get_token, so calls within its TTL reuse it.
py::object request(py::object self, py::object method, py::object path, py::object extra_headers,
                   py::object timeout, py::object timeout_retry, py::kwargs kwargs) {
    py::object url = cvt::invoke_method(self, CVT_STR("_compose_url"), path);
    py::dict headers;
    headers[CVT_STR("serialize-type")] = "0";
    headers[CVT_STR("x-consumer-sdk-version")] = module_value(CVT_STR("__version__"));
    headers[CVT_STR("Authorization")] =
        py::str("Bearer {}").format(cvt::invoke_method(self, CVT_STR("_get_token")));
    // Runs after the defaults, so `_headers` can override any of them, Authorization included.
    cvt::invoke_method(headers, CVT_STR("update"), extra_headers);
    py::object body = cvt::lookup(CVT_STR("pickle"), CVT_STR("dumps"))(kwargs, 4);
    // Runs after _get_token, which does its own check on the login URL.
    check_transport(url);

    py::object verb = cvt::invoke_method(method, CVT_STR("upper"));
    auto send = [&]() {
        py::object resp = cvt::lookup(CVT_STR("requests"), CVT_STR("request"))(
            verb, url, py::arg("headers") = headers, py::arg("data") = body,
            py::arg("timeout") = timeout);
        return cvt::invoke_method(self, CVT_STR("_handle_response"), resp);
    };
    // Only a read time-out is retried: the service may still be working on the request.
    while (timeout_retry > py::int_(0)) {
        try {
            return send();
        } catch (py::error_already_set &e) {
            if (!e.matches(cvt::lookup(CVT_STR("requests.exceptions"), CVT_STR("ReadTimeout"))))
                throw;
        }
        timeout_retry = timeout_retry - py::int_(1);
    }
    return send();
}

} // namespace

py::object compose_url(py::object self, py::object path) {
    py::object base = cvt::get_attr(self, CVT_STR("base_url"));
    return base + path;
}

void check_transport(py::handle url) {
    py::object parts = cvt::lookup(CVT_STR("urllib.parse"), CVT_STR("urlsplit"))(url);
    // Only plain http is inspected; https and every other scheme pass unchecked.
    if (py::str(cvt::get_attr(parts, CVT_STR("scheme"))).cast<std::string>() != "http")
        return;
    py::object host = cvt::get_attr(parts, CVT_STR("hostname"));
    if (!is_loopback(host))
        cvt::raise(
            cvt::lookup(CVT_STR("requests.exceptions"), CVT_STR("InvalidSchema")),
            py::str("refusing to send credentials over plain http to {}; use https").format(host));
}

void init_requests(cvt::ClassBuilder &cls) {
    cls.attr("request_methods", request_table());
    cls.def("__getattr__", &getattr_, py::arg("self"), py::arg("name"));
    // Parameter names start with "_" so they cannot collide with a request's own keyword
    // arguments, which all go into the pickled body.
    cls.def("_request", &request, py::arg("self"), py::arg("_method") = "POST",
            py::arg("_path") = "", py::arg("_headers") = py::dict(),
            py::arg("_timeout") = kDefaultTimeout, py::arg("_timeout_retry") = 1);
    cls.def("_handle_response", &handle_response, py::arg("self"), py::arg("resp"));
}

} // namespace zmrpc
