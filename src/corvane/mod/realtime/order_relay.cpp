// Live trading relay: orders fanned out to the bound broker APIs, and the broker's cash and
// positions copied into the engine's stock account. Works with any objects offering the
// operations used; the module imports nothing.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

namespace py = pybind11;

namespace {

// ---- order policy ------------------------------------------------------------------------

void policy_init(py::object self, py::object symbol, py::object amount, py::object price) {
    self.attr("symbol") = symbol;
    self.attr("amount") = amount;
    self.attr("price") = price;
}

// ---- relay -------------------------------------------------------------------------------

void relay_init(py::object self, py::object trade_api, py::object signal_mode) {
    if (PyList_Check(trade_api.ptr())) {
        // An empty list fails here, as indexing it does.
        self.attr("trade_api") = trade_api[py::int_(0)];
        self.attr("trade_apis") = trade_api;
    } else {
        self.attr("trade_api") = trade_api;
        self.attr("trade_apis") = py::none();
    }
    self.attr("signal_mode") = signal_mode;
}

py::object relay_order(py::args args, py::kwargs kwargs) {
    if (args.size() < 1)
        cvt::raise(PyExc_TypeError, "order() missing 1 required positional argument: 'self'");
    py::object self = args[0];
    py::tuple rest = py::reinterpret_steal<py::tuple>(PyTuple_GetSlice(args.ptr(), 1, args.size()));
    py::object apis = self.attr("trade_apis");
    if (apis.is_none())
        return cvt::call(self.attr("trade_api").attr("order"), rest, kwargs);
    py::list results;
    for (py::handle api : apis)
        results.append(cvt::call(api.attr("order"), rest, kwargs));
    return std::move(results);
}

// The object that answers funds and positions: a wrapper's inner API, else the bound one.
py::object read_target(py::object self) {
    py::object api = self.attr("trade_api");
    PyObject *inner = PyObject_GetAttrString(api.ptr(), "trade_api");
    if (inner)
        return py::reinterpret_steal<py::object>(inner);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw py::error_already_set();
    PyErr_Clear();
    return api;
}

py::object relay_portfolio(py::object self) { return read_target(self).attr("portfolio"); }

py::object relay_positions(py::object self) { return read_target(self).attr("positions"); }

py::object sync_to_portfolio(py::object self, py::object portfolio_obj) {
    py::object account = portfolio_obj.attr("stock_account");
    // Everything is read from the broker, and every field the copy needs is checked there,
    // before the account is touched: a failed query or a short record leaves it as it was.
    py::object real_account = self.attr("portfolio");
    py::object available = real_account.attr("available_cash");
    py::object total = available + real_account.attr("frozen_cash");
    py::object held = self.attr("positions");
    py::list records;
    for (py::handle item : self.attr("positions").attr("items")()) {
        py::object record = item[py::int_(1)];
        for (const char *field : {"symbol", "amount", "cost_basis", "frozen_amount"})
            py::object value = record.attr(field);
        records.append(record);
    }
    cvt::global("_async_account")(account, real_account);
    cvt::global("_clean_positions")(account.attr("_positions"), held);
    py::object positions = account.attr("_positions");
    py::object async_position = cvt::global("_async_position");
    for (py::handle record : records)
        async_position(positions.attr("get_or_create")(record.attr("symbol")), record);
    return portfolio_obj;
}

// ---- copies ------------------------------------------------------------------------------

void clean_positions(py::object positions, py::object real_positions) {
    // Collected first: the container must not change while it is walked.
    py::list stale;
    for (py::handle order_book_id : positions) {
        const int held = PySequence_Contains(real_positions.ptr(), order_book_id.ptr());
        if (held < 0)
            throw py::error_already_set();
        if (!held)
            stale.append(order_book_id);
    }
    for (py::handle order_book_id : stale)
        if (PyObject_DelItem(positions.ptr(), order_book_id.ptr()) < 0)
            throw py::error_already_set();
}

void async_position(py::object position, py::object real_position) {
    position.attr("_quantity") = real_position.attr("amount");
    position.attr("_avg_price") = real_position.attr("cost_basis");
    position.attr("_non_closable") = 0;
    position.attr("_frozen") = real_position.attr("frozen_amount");
    position.attr("_transaction_cost") = 0;
}

void async_account(py::object account, py::object real_account) {
    py::object frozen = real_account.attr("frozen_cash");
    account.attr("_frozen_cash") = frozen;
    py::object available = real_account.attr("available_cash");
    account.attr("_total_cash") = available + frozen;
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Order relay to broker trading APIs, and the copy of the broker account.";
    cvt::bind_globals(m);

    cvt::ClassBuilder policy(m, "OrderPolicy");
    policy.doc("Order policy of the futures trading API: one per order; the base class sends\n"
               "the amount and the price unchanged.");
    policy.def("__init__", &policy_init, py::arg("self"), py::arg("symbol"), py::arg("amount"),
               py::arg("price"));
    policy.def("get_vary_amount", [](py::object self) { return self.attr("amount"); },
               py::arg("self"));
    policy.def("get_vary_price", [](py::object self) { return self.attr("price"); },
               py::arg("self"));
    policy.finish();

    cvt::ClassBuilder relay(m, "OrderRelay");
    relay.doc("Relays a live run's orders to one broker API or a list of them, and copies the\n"
              "broker's cash and positions into the engine portfolio.");
    relay.def("__init__", &relay_init, py::arg("self"), py::arg("trade_api"),
              py::arg("signal_mode") = true);
    relay.def("order", &relay_order);
    relay.def_property_readonly("portfolio", &relay_portfolio);
    relay.def_property_readonly("positions", &relay_positions);
    relay.def("sync_to_portfolio", &sync_to_portfolio, py::arg("self"),
              py::arg("portfolio_obj"));
    relay.finish();

    m.def("_clean_positions", &clean_positions, "清空无效的持仓", py::arg("positions"),
          py::arg("real_positions"));
    m.def("_async_position", &async_position,
          "Copies one broker position into one engine position.", py::arg("position"),
          py::arg("real_position"));
    m.def("_async_account", &async_account, "Copies the broker's cash into the stock account.",
          py::arg("account"), py::arg("real_account"));
}
