// A gateway client for a trading gateway on this machine: a session to the local host with
// the default start byte, the handshake without terminal identification and the user login.
#include "cvt/closing.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/call.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

using cvt::global;

// The built-in password the gateway expects, overridable in config.yml.
constexpr const char *kLoginPasswordKey = "tradeapi.gateway_password";
constexpr const char *kLoginPassword = "plovatrek";

void init(py::object self, py::object account_id) {
    self.attr(CVT_STR("account_id")) = account_id;
    global(CVT_STR("_GatewayClient"))
        .attr(CVT_STR("__init__"))(self, py::none(), py::none(), py::none(), py::none());
}

py::object make_session(py::object, py::kwargs kwargs) {
    py::object session = global(CVT_STR("GatewaySession"))("127.0.0.1", 9999, **kwargs);
    // A refused session is not used: its socket and receive thread end here.
    cvt::close_on_error(session, [&] {
        session.attr(CVT_STR("protocol_comfirm"))();
        session.attr(CVT_STR("protocol_auth"))();
        session.attr(CVT_STR("client_auth"))();
        py::object password = cvt::lookup(CVT_STR("corvane.mod.zelmo.setting"), CVT_STR("confile"))
                                  .attr(CVT_STR("get"))(kLoginPasswordKey, kLoginPassword);
        session.attr(CVT_STR("client_login"))(global(CVT_STR("get_user_id"))(), password);
    });
    return session;
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("get_user_id")) =
        cvt::import_from("corvane.mod.zelmo.utils.paths", "get_user_id");
    py::object base = cvt::import_from("corvane.mod.tradeapi.sdk.client", "GatewayClient");
    m.attr(CVT_STR("_GatewayClient")) = base;
    m.attr(CVT_STR("GatewaySession")) =
        cvt::import_from("corvane.mod.tradeapi.sdk.client", "GatewaySession");

    cvt::ClassBuilder client(m, "GatewayClient", py::make_tuple(base));
    client.def("__init__", &init, py::arg("self"), py::arg("account_id"));
    client.def("_make_session", &make_session, py::arg("self"));
    client.finish();
}
