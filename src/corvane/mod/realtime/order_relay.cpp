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
    cvt::set_attr(self, CVT_STR("symbol"), symbol);
    cvt::set_attr(self, CVT_STR("amount"), amount);
    cvt::set_attr(self, CVT_STR("price"), price);
}

// ---- relay -------------------------------------------------------------------------------

void relay_init(py::object self, py::object trade_api, py::object signal_mode) {
    // A list binds its first element as trade_api, which the portfolio and position reads use,
    // while every element receives orders. Any other object is bound alone, and trade_apis is
    // None, which selects the single-API path in order.
    if (PyList_Check(trade_api.ptr())) {
        // An empty list fails here, as indexing it does.
        cvt::set_attr(self, CVT_STR("trade_api"), trade_api[py::int_(0)]);
        cvt::set_attr(self, CVT_STR("trade_apis"), trade_api);
    } else {
        cvt::set_attr(self, CVT_STR("trade_api"), trade_api);
        cvt::set_attr(self, CVT_STR("trade_apis"), py::none());
    }
    cvt::set_attr(self, CVT_STR("signal_mode"), signal_mode);
}

// Takes raw arguments, so any positional and keyword arguments the broker's order method accepts
// pass through unchanged. The first positional argument is the relay itself.
py::object relay_order(py::args args, py::kwargs kwargs) {
    if (args.size() < 1)
        cvt::raise(PyExc_TypeError, "order() missing 1 required positional argument: 'self'");
    py::object self = args[0];
    // The slice from index 1 drops self: order(relay, 'A', 100) forwards ('A', 100).
    py::tuple rest = py::reinterpret_steal<py::tuple>(PyTuple_GetSlice(args.ptr(), 1, args.size()));
    py::object apis = cvt::get_attr(self, CVT_STR("trade_apis"));
    // With a single API, its result is returned as is, not wrapped in a list.
    if (apis.is_none())
        return cvt::call(cvt::get_attr(cvt::get_attr(self, CVT_STR("trade_api")), CVT_STR("order")),
                         rest, kwargs);
    // Holds one result per API, in list order. An error from any API propagates, and the APIs
    // after it are not called.
    py::list results;
    for (py::handle api : apis)
        results.append(cvt::call(cvt::get_attr(api, CVT_STR("order")), rest, kwargs));
    return std::move(results);
}

// The object that answers funds and positions: a wrapper's inner API, else the bound one.
py::object read_target(py::object self) {
    py::object api = cvt::get_attr(self, CVT_STR("trade_api"));
    // The raw lookup lets a missing attribute be told apart from other failures.
    PyObject *inner = PyObject_GetAttr(api.ptr(), CVT_STR("trade_api").ptr());
    if (inner)
        return py::reinterpret_steal<py::object>(inner);
    // Only AttributeError means there is no inner API. Any other error raised by the lookup
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw py::error_already_set();
    PyErr_Clear();
    return api;
}

py::object relay_portfolio(py::object self) {
    return cvt::get_attr(read_target(self), CVT_STR("portfolio"));
}

py::object relay_positions(py::object self) {
    return cvt::get_attr(read_target(self), CVT_STR("positions"));
}

py::object sync_to_portfolio(py::object self, py::object portfolio_obj) {
    py::object account = cvt::get_attr(portfolio_obj, CVT_STR("stock_account"));
    // Everything is read from the broker, and every field the copy needs is checked there,
    // before the account is touched: a failed query or a short record leaves it as it was.
    py::object real_account = cvt::get_attr(self, CVT_STR("portfolio"));
    py::object available = cvt::get_attr(real_account, CVT_STR("available_cash"));
    // For example, 800 available plus 200 frozen gives 1000. Adding the two here makes a missing
    // or non-addable cash value fail before any write.
    py::object total = available + cvt::get_attr(real_account, CVT_STR("frozen_cash"));
    py::object held = cvt::get_attr(self, CVT_STR("positions"));
    py::list records;
    for (py::handle item :
         cvt::invoke_method(cvt::get_attr(self, CVT_STR("positions")), CVT_STR("items"))) {
        // Each item is a (key, record) pair, and only the record is kept.
        py::object record = item[py::int_(1)];
        // Each field is read and its value dropped, so a record lacking one raises here rather
        // than partway through the copy.
        for (py::handle field : {CVT_STR("symbol"), CVT_STR("amount"), CVT_STR("cost_basis"),
                                 CVT_STR("frozen_amount")})
            py::object value = record.attr(field);
        records.append(record);
    }
    // The order matters: cash is copied first, then symbols the broker no longer holds are
    // removed, then each broker record is written into its position, which get_or_create makes if
    // absent. The helpers are fetched as module globals.
    cvt::global(CVT_STR("_async_account"))(account, real_account);
    cvt::global(CVT_STR("_clean_positions"))(cvt::get_attr(account, CVT_STR("_positions")), held);
    py::object positions = cvt::get_attr(account, CVT_STR("_positions"));
    py::object async_position = cvt::global(CVT_STR("_async_position"));
    for (py::handle record : records)
        async_position(cvt::invoke_method(positions, CVT_STR("get_or_create"),
                                          cvt::get_attr(record, CVT_STR("symbol"))),
                       record);
    return portfolio_obj;
}

// ---- copies ------------------------------------------------------------------------------

void clean_positions(py::object positions, py::object real_positions) {
    // Collected first: the container must not change while it is walked.
    py::list stale;
    // Tests membership against the broker's positions. For example, if the engine holds A and B
    // and the broker holds only B, A is deleted.
    for (py::handle order_book_id : positions) {
        const int held = PySequence_Contains(real_positions.ptr(), order_book_id.ptr());
        // PySequence_Contains returns -1 on error, 1 if present and 0 if absent.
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
    cvt::set_attr(position, CVT_STR("_quantity"), cvt::get_attr(real_position, CVT_STR("amount")));
    cvt::set_attr(position, CVT_STR("_avg_price"),
                  cvt::get_attr(real_position, CVT_STR("cost_basis")));
    // Non-closable amount and transaction cost are reset to zero. Only quantity, average price and
    // frozen amount come from the broker.
    cvt::set_attr(position, CVT_STR("_non_closable"), 0);
    cvt::set_attr(position, CVT_STR("_frozen"),
                  cvt::get_attr(real_position, CVT_STR("frozen_amount")));
    cvt::set_attr(position, CVT_STR("_transaction_cost"), 0);
}

void async_account(py::object account, py::object real_account) {
    // For example, frozen 200 and available 800 set _frozen_cash to 200 and _total_cash to 1000.
    // Available cash itself is not stored.
    py::object frozen = cvt::get_attr(real_account, CVT_STR("frozen_cash"));
    cvt::set_attr(account, CVT_STR("_frozen_cash"), frozen);
    py::object available = cvt::get_attr(real_account, CVT_STR("available_cash"));
    cvt::set_attr(account, CVT_STR("_total_cash"), available + frozen);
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
    // Base behaviour: amount and price come back exactly as given to __init__, with nothing
    // varied.
    policy.def(
        "get_vary_amount", [](py::object self) { return cvt::get_attr(self, CVT_STR("amount")); },
        py::arg("self"));
    policy.def(
        "get_vary_price", [](py::object self) { return cvt::get_attr(self, CVT_STR("price")); },
        py::arg("self"));
    policy.finish();

    cvt::ClassBuilder relay(m, "OrderRelay");
    relay.doc("Relays a live run's orders to one broker API or a list of them, and copies the\n"
              "broker's cash and positions into the engine portfolio.");
    // signal_mode defaults to True. sync_trade_api refuses to sync when it is falsy.
    relay.def("__init__", &relay_init, py::arg("self"), py::arg("trade_api"),
              py::arg("signal_mode") = true);
    // Registered without named arguments, so relay_order receives everything as *args and
    // **kwargs.
    relay.def("order", &relay_order);
    // These read-only properties query the broker on every access, through read_target.
    relay.def_property_readonly("portfolio", &relay_portfolio);
    relay.def_property_readonly("positions", &relay_positions);
    relay.def("sync_to_portfolio", &sync_to_portfolio, py::arg("self"), py::arg("portfolio_obj"));
    relay.finish();

    cvt::def(m, "_clean_positions", &clean_positions, "清空无效的持仓", py::arg("positions"),
             py::arg("real_positions"));
    cvt::def(m, "_async_position", &async_position,
             "Copies one broker position into one engine position.", py::arg("position"),
             py::arg("real_position"));
    cvt::def(m, "_async_account", &async_account,
             "Copies the broker's cash into the stock account.", py::arg("account"),
             py::arg("real_account"));
}
