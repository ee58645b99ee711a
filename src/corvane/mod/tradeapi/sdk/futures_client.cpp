// The futures gateway client: finds the broker's gateway site over HTTPS, opens a gateway
// session with the platform's auth code and the terminal information, logs the platform user
// and the futures account in, and sends trading calls with the account's routing keys.
#include "cvt/call.hpp"
#include "cvt/closing.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/instance.hpp"
#include "cvt/unpack.hpp"

#include <vector>

namespace py = pybind11;

namespace {

using cvt::global;

// Deployment values: where the broker list and the gateway configuration service live.
constexpr const char *kBrokerListUrl = "https://futures.zelmo.cn/futures/ctp_address.xml";
// get_qs_site fills the `{}` with str.replace rather than format, after percent-quoting the broker
// id, so no other brace in the URL is ever interpreted.
constexpr const char *kSiteListUrl =
    "https://futgw.zelmo.cn/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}";
// Seconds a lookup may take; a stalled service must not hold the trading API for ever.
constexpr double kLookupTimeout = 30.0;
// Built-in values the gateway expects, overridable in config.yml.
constexpr const char *kLoginPasswordKey = "tradeapi.gateway_password";
// Used only when config.yml has no value under kLoginPasswordKey; log_in passes it to
// client_login.
constexpr const char *kLoginPassword = "plovatrek";
constexpr const char *kPasswordCipherKeyKey = "tradeapi.futures_password_key";
// This is the DES key that __init__ uses to encrypt the account password, unless config.yml holds
// a value under kPasswordCipherKeyKey.
constexpr const char *kPasswordCipherKey = "&^%31Lxw";
// It is passed as the one-byte `begin` option of every GatewaySession this client opens, so a
// caller's own `begin` keyword is refused as a duplicate.
constexpr unsigned char kFuturesBegin = 0x0f;
// RequestMeta.service_type is a signed 32-bit field.
constexpr long kMaxServiceExponent = 30;

py::object setting(const char *key, const char *fallback) {
    return cvt::lookup(CVT_STR("corvane.mod.zelmo.setting"), CVT_STR("confile")).attr(CVT_STR("get"))(key, fallback);
}

// GET through `requests` with a time-out; an error status raises the library's HTTPError.
py::object fetch(py::handle cls, py::handle url) {
    // The timeout comes from the class attribute `_lookup_timeout`, so a subclass can change it
    // without touching kLookupTimeout.
    py::object answer =
        global(CVT_STR("requests"))
            .attr(CVT_STR("get"))(url, py::arg("timeout") = cls.attr(CVT_STR("_lookup_timeout")));
    answer.attr(CVT_STR("raise_for_status"))();
    return answer;
}

// Downloads the broker list once and keeps it in `cls._qs_info` as a dict from each broker's
// `qsname` to its XML attributes; later calls return that dict. An empty dict is falsy, so a list
// with no named brokers is fetched again on every call.
py::object get_qs_info(py::object cls) {
    py::object held = cls.attr(CVT_STR("_qs_info"));
    if (cvt::truthy(held))
        return held;
    py::object answer = fetch(cls, cls.attr(CVT_STR("qs_info_url")));
    py::object text = answer.attr(CVT_STR("content")).attr(CVT_STR("decode"))("utf-8");
    // No DTD at all: no entity expansion and no external entities either.
    py::object root =
        global(CVT_STR("ET")).attr(CVT_STR("fromstring"))(text, py::arg("forbid_dtd") = true);
    py::dict brokers;
    // Only direct children of the root are read, and a later child with the same name replaces the
    // earlier one.
    for (py::handle child : root) {
        py::dict record(child.attr(CVT_STR("attrib")));
        PyObject *name = PyDict_GetItemWithError(record.ptr(), CVT_STR("qsname").ptr());
        if (!name) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            continue; // a broker without a name can never be matched
        }
        brokers[name] = record;
    }
    cls.attr(CVT_STR("_qs_info")) = brokers;
    return cls.attr(CVT_STR("_qs_info"));
}

// Flattens the first entry of `data`, a mapping whose values are lists of sites, into one list in
// mapping order; for example [{"a": [s1, s2], "b": [s3]}] gives [s1, s2, s3].
py::object get_qs_site(py::object cls, py::object qsid) {
    // The id comes from a downloaded list: it may not change the request's path or query.
    py::object quoted = cvt::lookup(CVT_STR("urllib.parse"), CVT_STR("quote"))(py::str(qsid), py::arg("safe") = "");
    py::object url = cls.attr(CVT_STR("qs_site_url")).attr(CVT_STR("replace"))("{}", quoted);
    py::object answer = fetch(cls, url).attr(CVT_STR("json"))();
    // A code other than 0, or an empty `data`, falls through to the ValueError saying the broker
    // has no usable site.
    if (cvt::compare(answer[CVT_STR("code")], py::int_(0), Py_EQ)) {
        py::object data = answer[CVT_STR("data")];
        if (cvt::truthy(data)) {
            py::list sites;
            py::object groups = data[py::int_(0)];
            for (py::handle group : groups.attr(CVT_STR("values"))())
                for (py::handle site : group)
                    sites.append(site);
            return std::move(sites);
        }
    }
    cvt::raise(PyExc_ValueError, "该券商无可用站点!");
}

// get_close_matches with n=1 and cutoff 0.1 takes the one broker name most similar to the id, so a
// loosely spelled id still matches. It raises ValueError only when no name reaches a ratio of 0.1.
// The site is chosen at random, and its port goes through int(), so "443" becomes 443.
py::object select_site_auto(py::object cls, py::object broker_id) {
    py::object brokers = cls.attr(CVT_STR("get_qs_info"))();
    py::object matches =
        global(CVT_STR("difflib")).attr(CVT_STR("get_close_matches"))(broker_id, brokers, 1, 0.1);
    if (!cvt::truthy(matches))
        cvt::raise(PyExc_ValueError, py::str("未匹配到支持的券商: {}").format(broker_id));
    py::object record = brokers[matches[py::int_(0)]];
    py::object sites = cls.attr(CVT_STR("get_qs_site"))(record[CVT_STR("qsid")]);
    py::object site = global(CVT_STR("random")).attr(CVT_STR("choice"))(sites);
    py::dict address;
    address[CVT_STR("ip")] = site[CVT_STR("ip")];
    address[CVT_STR("port")] = cvt::steal(PyNumber_Long(py::object(site[CVT_STR("port")]).ptr()));
    return py::make_tuple(record, address);
}

// Builds the terminal information for the account login: the collected system data as Base64 text,
// plus "mac=…|osv=…|clientver=…" from the node id, platform.platform() and the package version.
// `cls` is unused.
py::object get_system_info(py::object) {
    py::object raw = global(CVT_STR("datacollect")).attr(CVT_STR("get_system_info"))();
    py::object collect =
        global(CVT_STR("EncryptionBase64")).attr(CVT_STR("encode"))(raw).attr(CVT_STR("decode"))();
    py::object node = global(CVT_STR("uuid")).attr(CVT_STR("getnode"))();
    py::object byte_format = py::str("{:02x}").attr(CVT_STR("format"));
    std::vector<py::object> pairs;
    // uuid.getnode gives a 48-bit integer; the shifts from 40 down to 0 take one byte each, so
    // 0x001A2B3C4D5E becomes "00:1a:2b:3c:4d:5e".
    for (int shift = 40; shift >= 0; shift -= 8) // most significant byte first
        pairs.push_back(byte_format((node >> py::int_(shift)) & py::int_(255)));
    py::object mac = py::str(":").attr(CVT_STR("join"))(py::cast(pairs));
    py::object osv = global(CVT_STR("platform")).attr(CVT_STR("platform"))();
    py::dict info;
    info[CVT_STR("collect_info")] = collect;
    info[CVT_STR("client_info")] =
        py::str("mac={}|osv={}|clientver={}").format(mac, osv, global(CVT_STR("__version__")));
    return std::move(info);
}

// Keeps the password only as DES-encrypted Base64 text and computes the terminal information once.
// The routing keys start as 0, "" and 0 until log_in replaces them. The base __init__ runs last,
// with None for its first three arguments.
void init(py::object self, py::object broker_id, py::object account_id, py::object password) {
    self.attr(CVT_STR("broker_id")) = broker_id;
    self.attr(CVT_STR("account_id")) = account_id;
    py::object cipher_text =
        global(CVT_STR("EncryptionDesBase64"))
            .attr(CVT_STR("encode"))(password.attr(CVT_STR("encode"))("utf-8"),
                                     setting(kPasswordCipherKeyKey, kPasswordCipherKey));
    self.attr(CVT_STR("password")) = cipher_text.attr(CVT_STR("decode"))();
    self.attr(CVT_STR("logger")) = global(CVT_STR("system_log"));
    self.attr(CVT_STR("system_info")) = self.attr(CVT_STR("get_system_info"))();
    self.attr(CVT_STR("_investor_key")) = py::int_(0);
    self.attr(CVT_STR("_channel_key")) = py::str("");
    self.attr(CVT_STR("_service_type")) = py::int_(0);
    global(CVT_STR("_GatewayClient"))
        .attr(CVT_STR("__init__"))(self, py::none(), py::none(), py::none(),
                                   self.attr(CVT_STR("password")));
}

// `a, b = value`, as the interpreter unpacks it.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    // Stopping after a third item lets an endless iterable end; three items already show there are
    // too many.
    std::vector<py::object> items;
    for (py::handle item : value) {
        items.push_back(py::reinterpret_borrow<py::object>(item));
        if (items.size() > 2)
            break;
    }
    cvt::check_unpack(items.size(), 2);
    return {items[0], items[1]};
}

// The DES key of the auth code: eight hex digits of an MD5 over the user, the SDK answer's
// expiry text and the package version. Made for one session and kept nowhere.
py::object auth_code_key(py::handle user_id, py::handle expiry) {
    // The parts are joined with `+`, so all three must be strings. The 32-character hex digest is
    // sliced [8:16], giving the eight characters that make an 8-byte DES key.
    py::object joined = cvt::steal(PyNumber_Add(user_id.ptr(), expiry.ptr()));
    joined = cvt::steal(PyNumber_Add(joined.ptr(), global(CVT_STR("__version__")).ptr()));
    py::object digest = global(CVT_STR("hashlib"))
                            .attr(CVT_STR("md5"))(joined.attr(CVT_STR("encode"))("utf-8"))
                            .attr(CVT_STR("hexdigest"))();
    return digest[py::slice(8, 16, 1)];
}

// Steps after the session is open: handshake, both logins, routing keys.
void log_in(py::handle self, py::handle session, py::handle user_id, py::handle sdk_reply,
            py::handle auth_info) {
    // The order is protocol confirmation, protocol auth, client auth with the decrypted code, then
    // the gateway user login; the account login below runs only after all four return.
    session.attr(CVT_STR("protocol_comfirm"))();
    session.attr(CVT_STR("protocol_auth"))();
    py::object code = auth_info[CVT_STR("auth_code")];
    py::object key = auth_code_key(user_id, sdk_reply[CVT_STR("exp")]);
    py::object clear_code =
        global(CVT_STR("EncryptionDesBase64")).attr(CVT_STR("decode"))(code, key);
    session.attr(CVT_STR("client_auth"))(py::arg("auth_code") = clear_code);
    session.attr(CVT_STR("client_login"))(user_id, setting(kLoginPasswordKey, kLoginPassword));

    py::object qsinfo = self.attr(CVT_STR("qsinfo"));
    py::dict login;
    login[CVT_STR("investor_id")] = self.attr(CVT_STR("account_id"));
    login[CVT_STR("trade_password")] = self.attr(CVT_STR("password"));
    // Adds collect_info and client_info to the login fields; a same-named key there would override
    // a field set above.
    if (PyDict_Update(login.ptr(), self.attr(CVT_STR("system_info")).ptr()) < 0)
        throw py::error_already_set();
    login[CVT_STR("is_auto_confirm")] = py::bool_(true);
    py::dict args;
    args[CVT_STR("client_id")] = user_id;
    args[CVT_STR("qsid")] = qsinfo[CVT_STR("qsid")];
    args[CVT_STR("wtid")] = qsinfo[CVT_STR("wtid")];
    args[CVT_STR("login")] = login;
    py::dict meta;
    meta[CVT_STR("service_name")] = "rpc.account";
    meta[CVT_STR("method_name")] = "login";
    // request_json must yield exactly a (meta, reply) pair. A nonzero meta.error_code fails the
    // login with error_text decoded as UTF-8.
    auto [reply_meta, reply] = unpack_pair(
        session.attr(CVT_STR("request_json"))(py::arg("meta") = meta, py::arg("args") = args));
    if (!cvt::compare(reply_meta.attr(CVT_STR("error_code")), py::int_(0), Py_EQ))
        cvt::raise(
            PyExc_ValueError,
            py::str("登录失败: {}")
                .format(reply_meta.attr(CVT_STR("error_text")).attr(CVT_STR("decode"))("utf-8")));

    // channel_key is investor_key // 100 as text, and the service type is 2 to the power of its
    // second and third digits. For 12345678, channel_key is "123456", "23" gives 23, and the
    // service type is 2^23 = 8388608.
    py::object investor_key = reply[CVT_STR("login")][CVT_STR("investor_key")];
    self.attr(CVT_STR("_investor_key")) = investor_key;
    py::object channel_key =
        py::str(cvt::steal(PyNumber_FloorDivide(investor_key.ptr(), py::int_(100).ptr())));
    self.attr(CVT_STR("_channel_key")) = channel_key;
    py::object exponent =
        cvt::steal(PyNumber_Long(py::object(channel_key[py::slice(1, 3, 1)]).ptr()));
    // Two digits allow up to 99. Above 30 the login fails after _investor_key and _channel_key are
    // stored, but before _service_type is.
    if (cvt::compare(exponent, py::int_(kMaxServiceExponent), Py_GT))
        cvt::raise(PyExc_ValueError,
                   py::str("登录失败: 服务类型 2^{} 超出 32 位整数范围").format(exponent));
    self.attr(CVT_STR("_service_type")) = py::int_(2).attr(CVT_STR("__pow__"))(exponent);

    global(CVT_STR("user_log"))
        .attr(CVT_STR("info"))(
            py::str("登录券商[{}]账号[{}]成功")
                .format(qsinfo[CVT_STR("qsname")], self.attr(CVT_STR("account_id"))));
}

// Decodes the SDK answer's Base16 data as JSON holding the auth code, then stores the chosen
// broker record and site on self as qsinfo and site before connecting. Caller keywords join ip,
// port and begin but may not repeat them.
py::object make_session(py::object self, py::kwargs kwargs) {
    py::object user_id = global(CVT_STR("get_user_id"))();
    py::object sdk_reply =
        global(CVT_STR("zm_api")).attr(CVT_STR("trade_api"))(py::arg("atype") = "futures");
    py::object auth_text = global(CVT_STR("base64"))
                               .attr(CVT_STR("b16decode"))(sdk_reply[CVT_STR("data")])
                               .attr(CVT_STR("decode"))("utf-8");
    py::object auth_info = global(CVT_STR("json")).attr(CVT_STR("loads"))(auth_text);

    auto [qsinfo, site] =
        unpack_pair(self.attr(CVT_STR("select_site_auto"))(self.attr(CVT_STR("broker_id"))));
    self.attr(CVT_STR("qsinfo")) = qsinfo;
    self.attr(CVT_STR("site")) = site;

    py::object session_class = global(CVT_STR("GatewaySession"));
    py::dict options;
    options[CVT_STR("ip")] = site[CVT_STR("ip")];
    options[CVT_STR("port")] = site[CVT_STR("port")];
    options[CVT_STR("begin")] = py::bytes(reinterpret_cast<const char *>(&kFuturesBegin), 1);
    // Raises Python's own repeated-keyword TypeError naming GatewaySession, so port=1 fails
    // instead of replacing the chosen site's port.
    for (auto item : kwargs) {
        if (options.contains(item.first))
            cvt::raise(PyExc_TypeError,
                       py::str("{}.{}() got multiple values for keyword argument '{}'")
                           .format(session_class.attr(CVT_STR("__module__")),
                                   session_class.attr(CVT_STR("__qualname__")), item.first));
        options[item.first] = item.second;
    }
    py::object session = cvt::call(session_class, py::tuple(), options);
    // A session that failed to log in is not used: its socket and receive thread end here.
    cvt::close_on_error(session, [&] { log_in(self, session, user_id, sdk_reply, auth_info); });
    return session;
}

// ---- trading calls: method descriptors, called for every order and query ----

struct CallNames {
    // Sharing it is harmless because call_rpc only copies it into a fresh params dict.
    py::object default_args;    // the one map shared by every call that omits `args`
    py::object default_service; // "rpc.trader.futures"
    // They are matched, in order, to the last three entries of call_rpc's argument array.
    py::object rpc_kwnames;     // keywords of call_rpc_json
};

const CallNames &call_names() {
    static cvt::Once<CallNames> store;
    return store.get([] {
        CallNames n;
        n.default_args = py::dict();
        n.default_service = py::str("rpc.trader.futures");
        n.rpc_kwnames =
            py::make_tuple(CVT_STR("stream"), CVT_STR("channel_key"), CVT_STR("service_type"));
        return n;
    });
}

// Success means error_code == 0; an exact int takes the PyLong_AsLong path, and any other type is
// compared with 0.
py::object make_return(py::handle meta, py::handle result) {
    py::object code = cvt::get_attr(meta, CVT_STR("error_code"));
    bool success = PyLong_CheckExact(code.ptr())
                       ? PyLong_AsLong(code.ptr()) == 0 && !PyErr_Occurred()
                       : cvt::compare(code, py::int_(0), Py_EQ);
    if (PyErr_Occurred()) // a code beyond a C long is not 0
        PyErr_Clear();
    py::object text = cvt::get_attr(meta, CVT_STR("error_text"));
    // Bytes decode strictly, so invalid UTF-8 raises; any other type must provide decode().
    py::object msg = PyBytes_CheckExact(text.ptr())
                         ? cvt::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(text.ptr()),
                                                           PyBytes_GET_SIZE(text.ptr()), nullptr))
                         : text.attr(CVT_STR("decode"))(CVT_STR("utf-8"));
    py::dict out;
    out[CVT_STR("success")] = py::bool_(success);
    out[CVT_STR("msg")] = msg;
    out[CVT_STR("result")] = result;
    return std::move(out);
}

// params starts with the session's investor_key and is then updated from `args`, so an
// investor_key in args overrides it.
py::object call_rpc(py::handle self, py::handle method_name, py::handle args, py::handle stream,
                    py::handle service_name) {
    const cvt::Fields fields(self);
    py::object params = cvt::steal(PyDict_New());
    if (PyDict_SetItem(params.ptr(), CVT_STR("investor_key").ptr(),
                       fields.peek(CVT_STR("_investor_key")).ptr()) < 0)
        throw py::error_already_set();
    // A non-dict without keys() fails with AttributeError, which is reported as Python's
    // non-mapping TypeError; args=[1] gives "'list' object is not a mapping".
    if (PyDict_Update(params.ptr(), args.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw py::error_already_set();
        PyErr_Clear();
        cvt::raise(PyExc_TypeError,
                   py::str("'{}' object is not a mapping")
                       .format(py::type::handle_of(args).attr(CVT_STR("__name__"))));
    }
    PyObject *call[] = {self.ptr(),
                        service_name.ptr(),
                        method_name.ptr(),
                        params.ptr(),
                        stream.ptr(),
                        fields.peek(CVT_STR("_channel_key")).ptr(),
                        fields.peek(CVT_STR("_service_type")).ptr()};
    // The count 4 covers self, service name, method name and params; the three remaining entries
    // pair with rpc_kwnames. The offset flag lets the callee change call[0] for a moment.
    return cvt::steal(PyObject_VectorcallMethod(CVT_STR("call_rpc_json").ptr(), call,
                                                4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                call_names().rpc_kwnames.ptr()));
}

} // namespace

// The functions above reach these imports by name through cvt::global, so each must be bound here
// before any method runs.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    for (const char *name : {"uuid", "json", "random", "base64", "hashlib", "platform"})
        m.attr(name) = py::module_::import(name);
    m.attr(CVT_STR("requests")) = py::module_::import("requests");
    m.attr(CVT_STR("difflib")) = py::module_::import("difflib");
    // The broker list is outside input: parsed without DTDs or entities.
    m.attr(CVT_STR("ET")) = py::module_::import("defusedxml.ElementTree");
    m.attr(CVT_STR("__version__")) = cvt::import_from("corvane", "__version__");
    m.attr(CVT_STR("zm_api")) = cvt::import_from("corvane.mod.zelmo.utils.zmrpc", "zm_api");
    m.attr(CVT_STR("user_log")) = cvt::import_from("corvane.utils.logger", "user_log");
    m.attr(CVT_STR("system_log")) = cvt::import_from("corvane.utils.logger", "system_log");
    m.attr(CVT_STR("get_user_id")) =
        cvt::import_from("corvane.mod.zelmo.utils.paths", "get_user_id");
    m.attr(CVT_STR("datacollect")) = py::module_::import("corvane.mod.tradeapi.ctp.datacollect");
    m.attr(CVT_STR("EncryptionBase64")) =
        cvt::import_from("corvane.mod.tradeapi.sdk.common.encryption", "EncryptionBase64");
    m.attr(CVT_STR("EncryptionDesBase64")) =
        cvt::import_from("corvane.mod.tradeapi.sdk.common.encryption", "EncryptionDesBase64");
    py::object base = cvt::import_from("corvane.mod.tradeapi.sdk.client", "GatewayClient");
    m.attr(CVT_STR("_GatewayClient")) = base;
    m.attr(CVT_STR("GatewaySession")) =
        cvt::import_from("corvane.mod.tradeapi.sdk.client", "GatewaySession");

    // Subclasses the imported GatewayClient under the same name; _GatewayClient keeps the base for
    // init's explicit base __init__ call.
    cvt::ClassBuilder client(m, "GatewayClient", py::make_tuple(base));
    client.attr("_qs_info", py::dict());
    client.attr("qs_info_url", py::str(kBrokerListUrl));
    client.attr("qs_site_url", py::str(kSiteListUrl));
    client.attr("_lookup_timeout", py::float_(kLookupTimeout));
    client.def_classmethod("get_qs_info", &get_qs_info, py::arg("cls"));
    client.def_classmethod("get_qs_site", &get_qs_site, py::arg("cls"), py::arg("qsid"));
    client.def_classmethod("select_site_auto", &select_site_auto, py::arg("cls"),
                           py::arg("broker_id"));
    client.def_classmethod("get_system_info", &get_system_info, py::arg("cls"));
    client.def("__init__", &init, py::arg("self"), py::arg("broker_id"), py::arg("account_id"),
               py::arg("password"));
    client.def("_make_session", &make_session, py::arg("self"));
    // The trading calls.
    client.def(
        "make_return",
        [](py::handle, py::handle meta, py::handle result) { return make_return(meta, result); },
        py::arg("self"), py::arg("meta"), py::arg("result"));
    // call_names() runs here, at import, so the shared defaults exist before the first call.
    client.def(
        "call_rpc",
        [](py::handle self, py::handle method_name, py::handle args, py::handle stream,
           py::handle service_name) { return call_rpc(self, method_name, args, stream, service_name); },
        py::arg("self"), py::arg("method_name"), py::arg("args") = call_names().default_args,
        py::arg("stream") = false, py::arg("service_name") = call_names().default_service);
    client.finish();
}
