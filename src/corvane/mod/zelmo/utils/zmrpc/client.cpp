// The client of the platform's SDK web service: construction, the refresh token kept in the
// `auth` file, login and logout, the memoised bearer token, and the process-wide `zm_api`.
#include "zmrpc.hpp"

#include "cvt/call.hpp"
#include "cvt/files.hpp"

namespace zmrpc {
namespace {

// The service's default base URL, used when CORVANE_URL is not set (a deployment value).
constexpr const char *kDefaultBaseUrl = "https://sdk.zelmo.cn/sdk/";
constexpr int kTokenTtl = 7200;

py::object os_path() { return cvt::lookup(CVT_STR("os"), CVT_STR("path")); }

// Through this module's `setting` once the module is loaded; zm_api is built while it is
// still loading, and then from `setting` itself.
py::object root_path() {
    py::object loaded =
        py::reinterpret_steal<py::object>(PyImport_GetModule(CVT_STR(kModule).ptr()));
    if (!loaded) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        return cvt::lookup(CVT_STR("corvane.mod.zelmo.setting"), CVT_STR("ROOT_PATH"));
    }
    return cvt::get_attr(cvt::get_attr(loaded, CVT_STR("setting")), CVT_STR("ROOT_PATH"));
}

py::object read_text(py::handle path) {
    py::object stream = cvt::lookup(CVT_STR("builtins"), CVT_STR("open"))(path);
    py::object text;
    try {
        text = cvt::invoke_method(stream, CVT_STR("read"));
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        cvt::invoke_method(stream, CVT_STR("close"));
        throw;
    }
    cvt::invoke_method(stream, CVT_STR("close"));
    return text;
}

void write_text(py::handle path, py::handle text) {
    py::object stream = cvt::lookup(CVT_STR("builtins"), CVT_STR("open"))(path, "w");
    try {
        cvt::invoke_method(stream, CVT_STR("write"), text);
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        cvt::invoke_method(stream, CVT_STR("close"));
        throw;
    }
    cvt::invoke_method(stream, CVT_STR("close"));
}

// The refresh token is a credential: it goes through a private temporary file (mode 0600)
// that replaces `path` in one step, so no reader ever sees it half written or readable by
// others.
void write_secret(py::handle path, py::handle text) {
    cvt::replace_file_private(path, text, ".auth.");
}

// One `sdk_login` exchange; the answer is read whatever its HTTP status.
py::object post_login(py::object self, py::object passport, const char *action) {
    py::object url = cvt::invoke_method(self, CVT_STR("_compose_url"), "login");
    check_transport(url);
    py::dict payload;
    payload[CVT_STR("passport")] = passport;
    payload[CVT_STR("action")] = action;
    return cvt::lookup(CVT_STR("requests"), CVT_STR("post"))(url, py::arg("json") = payload,
                                                             py::arg("timeout") = kDefaultTimeout)
        .attr(CVT_STR("json"))();
}

bool succeeded(py::object answer) {
    py::object code = answer[CVT_STR("meta")][CVT_STR("code")];
    return code.equal(py::int_(200));
}

void keep_notice(py::object self, py::object data) {
    py::object notice = cvt::invoke_method(data, CVT_STR("get"), "notice");
    if (!notice.is_none())
        write_text(cvt::get_attr(self, CVT_STR("_notice_file")), notice);
}

void init(py::object self, py::object encoding, py::object base_url) {
    cvt::set_attr(self, CVT_STR("encoding"), encoding);
    self.attr(CVT_STR("base_url")) =
        cvt::truthy(base_url) ? base_url : py::type::of(self).attr(CVT_STR("base_url"));
    py::object token_file = cvt::invoke_method(os_path(), CVT_STR("join"), root_path(), "auth");
    cvt::set_attr(self, CVT_STR("_token_file"), token_file);
    self.attr(CVT_STR("_refresh_token")) =
        cvt::invoke_method(os_path(), CVT_STR("exists"), token_file).cast<bool>()
            ? read_text(token_file)
            : py::none();
    cvt::set_attr(self, CVT_STR("_notice_file"),
                  cvt::invoke_method(os_path(), CVT_STR("join"), root_path(), "notice"));
}

py::object get_token(py::object self) {
    py::object refresh = cvt::get_attr(self, CVT_STR("_refresh_token"));
    if (refresh.is_none())
        raise_api(py::str("账号未登录, 请先登录!"));
    py::object answer = post_login(self, refresh, "refresh");
    if (!succeeded(answer))
        raise_api(py::str("账号认证失败, 请重新登录!"));
    py::object data = answer[CVT_STR("data")];
    cvt::set_attr(self, CVT_STR("_refresh_token"), data[CVT_STR("token")]);
    keep_notice(self, data);
    return cvt::get_attr(self, CVT_STR("_refresh_token"));
}

py::object login(py::object self, py::object username, py::object password) {
    py::object pickled =
        cvt::lookup(CVT_STR("pickle"), CVT_STR("dumps"))(py::make_tuple(username, password), 4);
    py::object passport = cvt::lookup(CVT_STR("base64"), CVT_STR("b64encode"))(pickled).attr(
        CVT_STR("decode"))("ascii");
    py::object answer = post_login(self, passport, "login");
    if (!succeeded(answer)) {
        py::object data = answer[CVT_STR("data")];
        raise_api(cvt::truthy(data) ? data : answer[CVT_STR("meta")][CVT_STR("message")]);
    }
    py::object data = answer[CVT_STR("data")];
    cvt::set_attr(self, CVT_STR("_refresh_token"), data[CVT_STR("token")]);
    // A bearer token of the previous login must not carry the new user's requests.
    forget_bearer(self);
    write_secret(cvt::get_attr(self, CVT_STR("_token_file")),
                 cvt::get_attr(self, CVT_STR("_refresh_token")));
    keep_notice(self, data);
    return py::bool_(true);
}

py::object logout(py::object self) {
    forget_bearer(self);
    cvt::set_attr(self, CVT_STR("_refresh_token"), py::none());
    py::object token_file = cvt::get_attr(self, CVT_STR("_token_file"));
    if (!cvt::invoke_method(os_path(), CVT_STR("exists"), token_file).cast<bool>())
        return py::bool_(false);
    cvt::lookup(CVT_STR("os"), CVT_STR("remove"))(token_file);
    return py::none();
}

} // namespace

py::object module_value(py::handle name) { return cvt::lookup(CVT_STR(kModule), name); }

void raise_api(py::handle message) {
    // An instance, not a bare value: a None or tuple value would be taken as the argument list.
    py::object type = cvt::exception_type("APIException");
    cvt::raise(type, type(message));
}

void forget_bearer(py::object self) {
    cvt::invoke_method(cvt::get_attr(self, CVT_STR("_get_token")), CVT_STR("cache_clear"));
}

void init_tokens(cvt::ClassBuilder &cls) {
    cls.def("__init__", &init, py::arg("self"), py::arg("encoding") = "utf-8",
            py::arg("base_url") = py::none());
    cls.def("login", &login, py::arg("self"), py::arg("username"), py::arg("password"));
    cls.def("logout", &logout, py::arg("self"));
    cls.def("_compose_url", &compose_url, py::arg("self"), py::arg("path"));
    py::object memo = cvt::lookup(CVT_STR("cachetools.func"), CVT_STR("ttl_cache"))(
        py::arg("maxsize") = 1, py::arg("ttl") = kTokenTtl);
    py::object memoised = memo(cvt::function("_get_token", &get_token, py::arg("self")));
    cvt::set_attr(memoised, CVT_STR("__qualname__"), "APIClient._get_token");
    cls.attr("_get_token", memoised);
}

} // namespace zmrpc

CORVANE_MODULE(m) {
    namespace py = pybind11;
    m.attr(CVT_STR("APIException")) =
        cvt::lookup(CVT_STR("corvane.utils.exception"), CVT_STR("APIException"));
    m.attr(CVT_STR("setting")) = py::module_::import("corvane.mod.zelmo.setting");
    m.attr(CVT_STR("__version__")) = cvt::lookup(CVT_STR("corvane"), CVT_STR("__version__"));
    // How many bytes an answer may decode to; far beyond any real answer.
    m.attr(CVT_STR("MAX_ANSWER_SIZE")) = 512 << 20;
    zmrpc::init_answer_unpickler(m);

    py::object env = cvt::lookup(CVT_STR("os"), CVT_STR("environ"));
    py::object base_url = cvt::invoke_method(env, CVT_STR("get"), "CORVANE_URL");
    cvt::ClassBuilder cls(m, "APIClient");
    cls.attr("base_url", base_url.is_none() ? py::str(zmrpc::kDefaultBaseUrl) : base_url);
    zmrpc::init_requests(cls);
    zmrpc::init_tokens(cls);
    py::object api_client = cls.finish();
    m.attr(CVT_STR("zm_api")) = api_client();
}
