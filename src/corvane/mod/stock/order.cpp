// One order of a strategy with its status machine and fill accounting, and the order styles.
#include "cvt/abc.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/glue.hpp"
#include "cvt/engine.hpp"
#include "cvt/model_state.hpp"

namespace py = pybind11;

namespace {

// The engine names the module imports are module globals, read at each use so that callers
// replacing them see their own objects, as with a module's imported names.
using cvt::global;

py::object status(const char *member) { return global("ORDER_STATUS").attr(member); }

using cvt::truthy;

// ---- order styles ----

void define_styles(py::module_ &m) {
    cvt::ClassBuilder base(m, "OrderStyle");
    base.def("get_limit_price", [](py::object) -> py::object { cvt::raise_not_implemented(); });
    py::object order_style = base.finish();

    py::object order_type = m.attr("ORDER_TYPE");
    // A style reads as its order type: the member's own bound __repr__.
    cvt::ClassBuilder market(m, "MarketOrder", py::make_tuple(order_style));
    market.attr("__repr__", order_type.attr("MARKET").attr("__repr__"));
    market.def("get_limit_price", [](py::object) { return py::none(); });
    market.finish();

    cvt::ClassBuilder limit(m, "LimitOrder", py::make_tuple(order_style));
    limit.attr("__repr__", order_type.attr("LIMIT").attr("__repr__"));
    limit.def(
        "__init__",
        [](py::object self, py::object limit_price) {
            self.attr("limit_price") = py::reinterpret_borrow<py::object>(
                reinterpret_cast<PyObject *>(&PyFloat_Type))(limit_price);
        },
        py::arg("self"), py::arg("limit_price"));
    limit.def("get_limit_price", [](py::object self) { return self.attr("limit_price"); });
    limit.finish();

    m.def(
        "cal_style",
        [](py::object price, py::object style) -> py::object {
            py::object order_style = global("OrderStyle");
            if (price.is_none() && style.is_none())
                return global("MarketOrder")();
            if (!style.is_none()) {
                if (py::isinstance(style, order_style))
                    return style;
                PyErr_SetNone(PyExc_RuntimeError);
                throw py::error_already_set();
            }
            if (py::isinstance(price, order_style))
                return price;
            return global("LimitOrder")(price);
        },
        py::arg("price"), py::arg("style"));
}

// ---- the order ----

bool is_final(py::handle self) {
    py::object s = self.attr("_status");
    return s.not_equal(status("PENDING_NEW")) && s.not_equal(status("ACTIVE")) &&
           s.not_equal(status("PENDING_CANCEL"));
}

py::object limit_price(py::object self) {
    if (py::object(self.attr("type")).equal(global("ORDER_TYPE").attr("MARKET")))
        return py::int_(0);
    return self.attr("_frozen_price");
}

py::object from_create(py::object cls, py::object order_book_id, py::object quantity,
                       py::object side, py::object style, py::object position_effect) {
    py::object env = global("Environment").attr("get_instance")();
    py::object order = cls();
    order.attr("_order_id") = order.attr("order_id_gen")();
    order.attr("_calendar_dt") = env.attr("calendar_dt");
    order.attr("_trading_dt") = env.attr("trading_dt");
    order.attr("_quantity") = quantity;
    order.attr("_order_book_id") = order_book_id;
    order.attr("_side") = side;
    order.attr("_position_effect") = position_effect;
    order.attr("_message") = py::str("");
    order.attr("_filled_quantity") = py::int_(0);
    order.attr("_status") = status("PENDING_NEW");
    py::object order_type = global("ORDER_TYPE");
    if (py::isinstance(style, global("LimitOrder"))) {
        order.attr("_frozen_price") = style.attr("get_limit_price")();
        order.attr("_type") = order_type.attr("LIMIT");
    } else {
        order.attr("_frozen_price") = py::float_(0.0);
        order.attr("_type") = order_type.attr("MARKET");
    }
    order.attr("_avg_price") = py::int_(0);
    order.attr("_transaction_cost") = py::int_(0);
    return order;
}

// Applies one fill. Every new value is worked out before any field changes, so a rejected
// fill (an overfill, or a fill whose numbers do not add up) leaves the order as it was.
void fill(py::object self, py::object trade) {
    py::object trading_dt = trade.attr("trading_datetime");
    py::object q = trade.attr("last_quantity");
    // Checked whatever the interpreter's assertion setting: an overfill corrupts the order.
    py::object reached = py::object(self.attr("filled_quantity")) + q;
    if (!(reached <= py::object(self.attr("quantity")))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object filled = self.attr("_filled_quantity");
    py::object n = filled + q;
    py::object avg_price = self.attr("_avg_price");
    // A fill that leaves nothing filled has no average to take: the old one stands.
    if (!n.equal(py::int_(0))) {
        py::object old_value = avg_price * filled;
        py::object price = trade.attr("last_price");
        py::object fill_value = price * q;
        avg_price = (old_value + fill_value) / n;
    }
    py::object commission = trade.attr("commission");
    py::object cost = self.attr("_transaction_cost");
    cost += commission + py::object(trade.attr("tax"));

    self.attr("_trading_dt") = trading_dt;
    self.attr("_avg_price") = avg_price;
    self.attr("_transaction_cost") = cost;
    self.attr("_filled_quantity") = n;
    if (py::object(self.attr("unfilled_quantity")).equal(py::int_(0)))
        self.attr("_status") = status("FILLED");
}

py::dict get_state(py::object self) {
    py::dict d;
    d["order_id"] = self.attr("_order_id");
    d["secondary_order_id"] = self.attr("_secondary_order_id");
    d["calendar_dt"] = self.attr("_calendar_dt");
    d["trading_dt"] = self.attr("_trading_dt");
    d["order_book_id"] = self.attr("_order_book_id");
    d["quantity"] = self.attr("_quantity");
    d["side"] = cvt::state_name(self, self.attr("_side"));
    d["position_effect"] = cvt::state_name_or_none(self, self.attr("_position_effect"));
    d["message"] = self.attr("_message");
    d["filled_quantity"] = self.attr("_filled_quantity");
    d["status"] = cvt::state_name(self, self.attr("_status"));
    d["frozen_price"] = self.attr("_frozen_price");
    d["type"] = cvt::state_name(self, self.attr("_type"));
    d["transaction_cost"] = self.attr("_transaction_cost");
    d["avg_price"] = self.attr("_avg_price");
    return d;
}

// Fields are assigned in order; a missing key stops there, keeping what was assigned.
void set_state(py::object self, py::object d) {
    self.attr("_order_id") = d["order_id"];
    if (cvt::contains(d, py::str("secondary_order_id")))
        self.attr("_secondary_order_id") = d["secondary_order_id"];
    self.attr("_calendar_dt") = d["calendar_dt"];
    self.attr("_trading_dt") = d["trading_dt"];
    self.attr("_order_book_id") = d["order_book_id"];
    self.attr("_quantity") = d["quantity"];
    self.attr("_side") = cvt::state_member(self, global("SIDE"), d["side"]);
    self.attr("_position_effect") =
        cvt::state_member_or_none(self, global("POSITION_EFFECT"), d, "position_effect");
    self.attr("_message") = d["message"];
    self.attr("_filled_quantity") = d["filled_quantity"];
    self.attr("_status") = cvt::state_member(self, global("ORDER_STATUS"), d["status"]);
    self.attr("_frozen_price") = d["frozen_price"];
    self.attr("_type") = cvt::state_member(self, global("ORDER_TYPE"), d["type"]);
    self.attr("_transaction_cost") = d["transaction_cost"];
    self.attr("_avg_price") = d["avg_price"];
}

py::str order_repr(py::object self) {
    py::dict d;
    d["order_id"] = self.attr("_order_id");
    d["symbol"] = self.attr("symbol");
    d["created"] = self.attr("created");
    d["order_type"] =
        py::str(py::object(self.attr("_side")).equal(global("SIDE").attr("SELL")) ? "SHORT" : "LONG");
    d["limit_price"] = self.attr("limit_price");
    d["amount"] = self.attr("amount");
    d["filled_amount"] = self.attr("filled_amount");
    d["type"] = self.attr("type");
    d["transaction_cost"] = self.attr("_transaction_cost");
    d["avg_price"] = self.attr("avg_price");
    d["status"] = self.attr("status");
    d["datetime"] = self.attr("datetime");
    d["offset_flag"] = cvt::enum_name_or_none(self.attr("_position_effect"));
    return py::str("Order({})").format(d);
}

// The order's own is_final(), as the class (or a subclass) answers it.
bool reports_final(py::object self) { return truthy(self.attr("is_final")()); }

// Leaves the order at `member` with `reason` as its message, unless it is already final.
bool close_with(py::object self, const char *member, py::object reason) {
    if (reports_final(self))
        return false;
    self.attr("_message") = reason;
    self.attr("_status") = status(member);
    return true;
}

void define_order(py::module_ &m) {
    cvt::ClassBuilder order(m, "Order");
    order.def_classmethod(
        "order_id_gen",
        [](py::object cls) { return cvt::next_class_id(cls, "_order_id_gen", global("id_gen")); },
        py::arg("cls"));
    cvt::def_none_fields_init(order, {"_order_id", "_secondary_order_id", "_calendar_dt",
                                      "_trading_dt", "_quantity", "_order_book_id", "_side",
                                      "_position_effect", "_message", "_filled_quantity",
                                      "_status", "_frozen_price", "_type", "_avg_price",
                                      "_transaction_cost"});
    cvt::def_enum_state_helpers(order);
    order.def("get_state", &get_state);
    order.def("__repr__", &order_repr);
    order.def("set_state", &set_state, py::arg("self"), py::arg("d"));
    order.def_classmethod("__from_create__", &from_create, py::arg("cls"),
                          py::arg("order_book_id"), py::arg("quantity"), py::arg("side"),
                          py::arg("style"), py::arg("position_effect"));

    cvt::def_field_property(order, "order_id", "_order_id");
    cvt::def_field_property(order, "secondary_order_id", "_secondary_order_id");
    cvt::def_field_property(order, "datetime", "_trading_dt");
    cvt::def_field_property(order, "created", "_calendar_dt");
    cvt::def_field_property(order, "amount", "_quantity");
    cvt::def_field_property(order, "quantity", "_quantity");
    order.def_property_readonly("unfilled_quantity", [](py::object self) {
        return py::object(self.attr("_quantity")) - py::object(self.attr("_filled_quantity"));
    });
    cvt::def_field_property(order, "symbol", "_order_book_id");
    cvt::def_field_property(order, "order_book_id", "_order_book_id");
    cvt::def_field_property(order, "order_type", "_side");
    cvt::def_field_property(order, "side", "_side");
    cvt::def_field_property(order, "offset_flag", "_position_effect");
    cvt::def_field_property(order, "message", "_message");
    cvt::def_field_property(order, "filled_amount", "_filled_quantity");
    cvt::def_field_property(order, "filled_quantity", "_filled_quantity");
    cvt::def_field_property(order, "status", "_status");
    order.def_property_readonly("limit_price", &limit_price);
    cvt::def_field_property(order, "type", "_type");
    cvt::def_field_property(order, "avg_price", "_avg_price");
    cvt::def_field_property(order, "transaction_cost", "_transaction_cost");
    cvt::def_field_property(order, "frozen_price", "_frozen_price");

    order.def("is_final", [](py::object self) { return is_final(self); });
    // The comparison's own result, as the host's `==` gives it.
    order.def("is_active", [](py::object self) {
        return cvt::rich_compare(self.attr("status"), status("ACTIVE"), Py_EQ);
    });
    order.def("active", [](py::object self) { self.attr("_status") = status("ACTIVE"); });
    order.def("set_pending_cancel", [](py::object self) {
        if (!reports_final(self))
            self.attr("_status") = status("PENDING_CANCEL");
    });
    order.def("fill", &fill, py::arg("self"), py::arg("trade"));
    order.def(
        "mark_rejected",
        [](py::object self, py::object reason) {
            if (close_with(self, "REJECTED", reason))
                global("user_system_log").attr("warn")(reason);
        },
        py::arg("self"), py::arg("reject_reason"));
    order.def(
        "mark_cancelled",
        [](py::object self, py::object reason, py::object user_warn) {
            if (close_with(self, "CANCELLED", reason) && truthy(user_warn))
                global("user_system_log").attr("warn")(reason);
        },
        py::arg("self"), py::arg("cancelled_reason"), py::arg("user_warn") = true);
    order.def(
        "set_frozen_price",
        [](py::object self, py::object value) { self.attr("_frozen_price") = value; },
        py::arg("self"), py::arg("value"));
    order.def(
        "set_secondary_order_id",
        [](py::object self, py::object id) {
            // The host's str(): a text subclass (an enum member, say) becomes plain text too.
            self.attr("_secondary_order_id") = cvt::steal(PyObject_Str(id.ptr()));
        },
        py::arg("self"), py::arg("secondary_order_id"));
    order.def("__simple_object__",
              [](py::object self) { return global("properties")(self); });
    order.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    py::module_ consts = py::module_::import("zmquant.const");
    for (const char *name : {"ORDER_STATUS", "ORDER_TYPE", "SIDE", "POSITION_EFFECT"})
        m.attr(name) = consts.attr(name);
    m.attr("id_gen") = cvt::lookup("zmquant.utils", "id_gen");
    m.attr("properties") = cvt::lookup("zmquant.utils.repr", "properties");
    m.attr("user_system_log") = cvt::lookup("zmquant.utils.logger", "user_system_log");
    m.attr("Environment") = cvt::lookup("zmquant.environment", "Environment");

    define_styles(m);
    define_order(m);
}
