// One order of a strategy with its status machine and fill accounting, and the order styles.
#include "cvt/abc.hpp"
#include "cvt/call.hpp"
#include "cvt/construct.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/members.hpp"
#include "cvt/model_state.hpp"
#include "cvt/pynum.hpp"

namespace py = pybind11;

namespace {

// The engine names the module imports are module globals, read at each use so that callers
// replacing them see their own objects, as with a module's imported names.
using cvt::global;

// Reads the member from the module's current ORDER_STATUS each time, so `member` must be an
// attribute name of that global; close_with passes "REJECTED" and "CANCELLED".
py::object status(py::handle member) {
    return cvt::get_attr(global(CVT_STR("ORDER_STATUS")), member);
}

using cvt::Num;
using cvt::truthy;

// ---- order styles ----

void define_styles(py::module_ &m) {
    // The base style's get_limit_price raises not-implemented; MarketOrder and LimitOrder each
    // override it.
    cvt::ClassBuilder base(m, "OrderStyle");
    base.def("get_limit_price", [](py::object) -> py::object { cvt::raise_not_implemented(); });
    py::object order_style = base.finish();

    // ORDER_TYPE is read from the module here, so the module body must set it before define_styles
    // runs.
    py::object order_type = cvt::get_attr(m, CVT_STR("ORDER_TYPE"));
    // A style reads as its order type: the member's own bound __repr__.
    cvt::ClassBuilder market(m, "MarketOrder", py::make_tuple(order_style));
    market.attr("__repr__",
                cvt::get_attr(cvt::get_attr(order_type, CVT_STR("MARKET")), CVT_STR("__repr__")));
    market.def("get_limit_price", [](py::object) { return py::none(); });
    market.finish();

    cvt::ClassBuilder limit(m, "LimitOrder", py::make_tuple(order_style));
    limit.attr("__repr__",
               cvt::get_attr(cvt::get_attr(order_type, CVT_STR("LIMIT")), CVT_STR("__repr__")));
    limit.def(
        "__init__",
        [](py::object self, py::object limit_price) {
            // The host's float() converts the price, so 10 and "10" are both stored as 10.0; a
            // value that float() rejects makes construction fail.
            cvt::set_attr(self, CVT_STR("limit_price"),
                          py::reinterpret_borrow<py::object>(
                              reinterpret_cast<PyObject *>(&PyFloat_Type))(limit_price));
        },
        py::arg("self"), py::arg("limit_price"));
    limit.def("get_limit_price",
              [](py::object self) { return cvt::get_attr(self, CVT_STR("limit_price")); });
    limit.finish();

    cvt::def(
        m, "cal_style",
        [](py::object price, py::object style) -> py::object {
            py::object order_style = global(CVT_STR("OrderStyle"));
            // Precedence: with neither given, a new MarketOrder is made. A given style wins over
            // any price. Without a style, a price that is already an OrderStyle is returned as it
            // is, and any other price is wrapped in LimitOrder. Example: cal_style(12.3, None)
            // gives LimitOrder(12.3).
            if (price.is_none() && style.is_none())
                return global(CVT_STR("MarketOrder"))();
            if (!style.is_none()) {
                if (py::isinstance(style, order_style))
                    return style;
                // A style that is not an OrderStyle raises a RuntimeError with no message, even if
                // a usable price was also given.
                PyErr_SetNone(PyExc_RuntimeError);
                throw py::error_already_set();
            }
            if (py::isinstance(price, order_style))
                return price;
            return global(CVT_STR("LimitOrder"))(price);
        },
        py::arg("price"), py::arg("style"));
}

// ---- the order ----

bool is_final(py::handle self) {
    py::object s = cvt::get_attr(self, CVT_STR("_status"));
    // Final means any status other than these three, so FILLED, REJECTED and CANCELLED all count
    // as final. This reads the private field directly, unlike reports_final.
    return s.not_equal(CVT_MEMBER("ORDER_STATUS", "PENDING_NEW")) &&
           s.not_equal(CVT_MEMBER("ORDER_STATUS", "ACTIVE")) &&
           s.not_equal(CVT_MEMBER("ORDER_STATUS", "PENDING_CANCEL"));
}

py::object limit_price(py::object self) {
    // A market order reports 0 whatever _frozen_price holds. The type is read through the
    // property, so a subclass's override of type decides the case.
    if (py::object(cvt::get_attr(self, CVT_STR("type"))).equal(CVT_MEMBER("ORDER_TYPE", "MARKET")))
        return py::int_(0);
    return cvt::get_attr(self, CVT_STR("_frozen_price"));
}

// The fields, in the order __init__ sets them.
const std::initializer_list<const char *> FIELDS = {
    "_order_id",      "_secondary_order_id", "_calendar_dt",     "_trading_dt",
    "_quantity",      "_order_book_id",      "_side",            "_position_effect",
    "_message",       "_filled_quantity",    "_status",          "_frozen_price",
    "_type",          "_avg_price",          "_transaction_cost"};

// When creating an order may skip __init__ and draw the id straight from the class's own
// order_id_gen; made once the class exists.
cvt::BarePlan *bare_plan;

py::object next_id(py::handle cls) {
    // Draws the next id for cls through the module's id_gen as it is at call time, keyed on the
    // class attribute _order_id_gen.
    return cvt::next_class_id(cls, CVT_STR("_order_id_gen"), global(CVT_STR("id_gen")));
}

py::object from_create(py::object cls, py::object order_book_id, py::object quantity,
                       py::object side, py::object style, py::object position_effect) {
    // The environment is fetched before the order exists, so a failure here leaves no half-built
    // order behind.
    py::object env = cvt::current_env();
    // Without the None of __init__, each field is stored once, in __init__'s order.
    py::object order = bare_plan->instance(cls);
    // When the plan returns no instance, the class is called with no arguments, so its __init__,
    // or a subclass's, runs first and sets every field to None.
    const bool bare = static_cast<bool>(order);
    if (!bare)
        order = cvt::invoke(cls);
    // order.order_id_gen(), unbound when bare: the class's own is then the one found.
    cvt::set_attr(order, CVT_STR("_order_id"),
                  bare ? next_id(cls) : cvt::invoke_method(order, CVT_STR("order_id_gen")));
    // Only the bare path needs this field set; on the other path __init__ has already left it as
    // None.
    if (bare)
        cvt::set_attr(order, CVT_STR("_secondary_order_id"), Py_None);
    cvt::set_attr(order, CVT_STR("_calendar_dt"), cvt::get_attr(env, CVT_STR("calendar_dt")));
    cvt::set_attr(order, CVT_STR("_trading_dt"), cvt::get_attr(env, CVT_STR("trading_dt")));
    cvt::set_attr(order, CVT_STR("_quantity"), quantity);
    cvt::set_attr(order, CVT_STR("_order_book_id"), order_book_id);
    cvt::set_attr(order, CVT_STR("_side"), side);
    cvt::set_attr(order, CVT_STR("_position_effect"), position_effect);
    cvt::set_attr(order, CVT_STR("_message"), CVT_STR(""));
    cvt::set_attr(order, CVT_STR("_filled_quantity"), py::int_(0));
    cvt::set_attr(order, CVT_STR("_status"), CVT_MEMBER("ORDER_STATUS", "PENDING_NEW"));
    // Only a LimitOrder or a subclass of it supplies a frozen price. Every other style, a custom
    // OrderStyle included, becomes a market order with a frozen price of 0.0.
    if (py::isinstance(style, global(CVT_STR("LimitOrder")))) {
        cvt::set_attr(order, CVT_STR("_frozen_price"),
                      cvt::invoke_method(style, CVT_STR("get_limit_price")));
        cvt::set_attr(order, CVT_STR("_type"), CVT_MEMBER("ORDER_TYPE", "LIMIT"));
    } else {
        cvt::set_attr(order, CVT_STR("_frozen_price"), py::float_(0.0));
        cvt::set_attr(order, CVT_STR("_type"), CVT_MEMBER("ORDER_TYPE", "MARKET"));
    }
    // Both start at the integer 0; the first fill replaces the average outright, because the old
    // value is then 0 * 0.
    cvt::set_attr(order, CVT_STR("_avg_price"), py::int_(0));
    cvt::set_attr(order, CVT_STR("_transaction_cost"), py::int_(0));
    return order;
}

Num unfilled_quantity(py::handle self) {
    const Num quantity = Num::of(cvt::get_attr(self, CVT_STR("_quantity")));
    // Works from the private fields, so a subclass's quantity or filled_quantity properties do not
    // affect this result.
    return quantity - Num::of(cvt::get_attr(self, CVT_STR("_filled_quantity")));
}

// Applies one fill. Every new value is worked out before any field changes, so a rejected
// fill (an overfill, or a fill whose numbers do not add up) leaves the order as it was.
void fill(py::object self, py::object trade) {
    py::object trading_dt = cvt::get_attr(trade, CVT_STR("trading_datetime"));
    const Num q = Num::of(cvt::get_attr(trade, CVT_STR("last_quantity")));
    // Checked whatever the interpreter's assertion setting: an overfill corrupts the order.
    const Num reached = Num::of(cvt::get_attr(self, CVT_STR("filled_quantity"))) + q;
    // The check reads the public properties, while the sums below read the private fields.
    // Example: with quantity 100 and 60 filled, a fill of 50 reaches 110 > 100 and raises an
    // AssertionError with no message.
    if (!cvt::compare(reached, Num::of(cvt::get_attr(self, CVT_STR("quantity"))), Py_LE)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    const Num filled = Num::of(cvt::get_attr(self, CVT_STR("_filled_quantity")));
    const Num n = filled + q;
    Num avg_price = Num::of(cvt::get_attr(self, CVT_STR("_avg_price")));
    // A fill that leaves nothing filled has no average to take: the old one stands.
    if (!cvt::compare(n, Num::of_int(0), Py_EQ)) {
        const Num old_value = avg_price * filled;
        const Num fill_value = Num::of(cvt::get_attr(trade, CVT_STR("last_price"))) * q;
        // A quantity-weighted average. Example: 60 filled at 10.0 plus a fill of 40 at 10.5 gives
        // (600 + 420) / 100 = 10.2.
        avg_price = (old_value + fill_value) / n;
    }
    const Num commission = Num::of(cvt::get_attr(trade, CVT_STR("commission")));
    const Num cost = Num::of(cvt::get_attr(self, CVT_STR("_transaction_cost")));
    // Commission and tax both add to the running cost. Example: an existing cost of 5, commission
    // 2 and tax 1 give 8.
    const Num new_cost = cost + (commission + Num::of(cvt::get_attr(trade, CVT_STR("tax"))));

    // The writes start only here, after every read and check above has succeeded.
    cvt::set_attr(self, CVT_STR("_trading_dt"), trading_dt);
    cvt::set_attr(self, CVT_STR("_avg_price"), avg_price.object());
    cvt::set_attr(self, CVT_STR("_transaction_cost"), new_cost.object());
    cvt::set_attr(self, CVT_STR("_filled_quantity"), n.object());
    // The property is read after the new filled quantity is stored. The status becomes FILLED only
    // when exactly nothing is left; a partial fill keeps the current status.
    if (cvt::compare(Num::of(cvt::get_attr(self, CVT_STR("unfilled_quantity"))), Num::of_int(0),
                     Py_EQ))
        cvt::set_attr(self, CVT_STR("_status"), CVT_MEMBER("ORDER_STATUS", "FILLED"));
}

// Enum fields are stored as names produced by the order's state helpers, and position_effect may
// come out as None; the keys match what set_state reads.
py::dict get_state(py::object self) {
    py::dict d;
    d[CVT_STR("order_id")] = cvt::get_attr(self, CVT_STR("_order_id"));
    d[CVT_STR("secondary_order_id")] = cvt::get_attr(self, CVT_STR("_secondary_order_id"));
    d[CVT_STR("calendar_dt")] = cvt::get_attr(self, CVT_STR("_calendar_dt"));
    d[CVT_STR("trading_dt")] = cvt::get_attr(self, CVT_STR("_trading_dt"));
    d[CVT_STR("order_book_id")] = cvt::get_attr(self, CVT_STR("_order_book_id"));
    d[CVT_STR("quantity")] = cvt::get_attr(self, CVT_STR("_quantity"));
    d[CVT_STR("side")] = cvt::state_name(self, cvt::get_attr(self, CVT_STR("_side")));
    d[CVT_STR("position_effect")] =
        cvt::state_name_or_none(self, cvt::get_attr(self, CVT_STR("_position_effect")));
    d[CVT_STR("message")] = cvt::get_attr(self, CVT_STR("_message"));
    d[CVT_STR("filled_quantity")] = cvt::get_attr(self, CVT_STR("_filled_quantity"));
    d[CVT_STR("status")] = cvt::state_name(self, cvt::get_attr(self, CVT_STR("_status")));
    d[CVT_STR("frozen_price")] = cvt::get_attr(self, CVT_STR("_frozen_price"));
    d[CVT_STR("type")] = cvt::state_name(self, cvt::get_attr(self, CVT_STR("_type")));
    d[CVT_STR("transaction_cost")] = cvt::get_attr(self, CVT_STR("_transaction_cost"));
    d[CVT_STR("avg_price")] = cvt::get_attr(self, CVT_STR("_avg_price"));
    return d;
}

// Fields are assigned in order; a missing key stops there, keeping what was assigned.
void set_state(py::object self, py::object d) {
    // order_id is read first and is required; a missing secondary_order_id is skipped and leaves
    // the current value in place.
    cvt::set_attr(self, CVT_STR("_order_id"), d[CVT_STR("order_id")]);
    if (cvt::contains(d, CVT_STR("secondary_order_id")))
        cvt::set_attr(self, CVT_STR("_secondary_order_id"), d[CVT_STR("secondary_order_id")]);
    cvt::set_attr(self, CVT_STR("_calendar_dt"), d[CVT_STR("calendar_dt")]);
    cvt::set_attr(self, CVT_STR("_trading_dt"), d[CVT_STR("trading_dt")]);
    cvt::set_attr(self, CVT_STR("_order_book_id"), d[CVT_STR("order_book_id")]);
    cvt::set_attr(self, CVT_STR("_quantity"), d[CVT_STR("quantity")]);
    // Names are turned back into members of the module's current SIDE, ORDER_STATUS and
    // ORDER_TYPE.
    cvt::set_attr(self, CVT_STR("_side"),
                  cvt::state_member(self, global(CVT_STR("SIDE")), d[CVT_STR("side")]));
    // Unlike the other enum fields, the helper here is given the whole dict and the key instead of
    // a looked-up value.
    cvt::set_attr(self, CVT_STR("_position_effect"),
                  cvt::state_member_or_none(self, global(CVT_STR("POSITION_EFFECT")), d,
                                            CVT_STR("position_effect")));
    cvt::set_attr(self, CVT_STR("_message"), d[CVT_STR("message")]);
    cvt::set_attr(self, CVT_STR("_filled_quantity"), d[CVT_STR("filled_quantity")]);
    cvt::set_attr(self, CVT_STR("_status"),
                  cvt::state_member(self, global(CVT_STR("ORDER_STATUS")), d[CVT_STR("status")]));
    cvt::set_attr(self, CVT_STR("_frozen_price"), d[CVT_STR("frozen_price")]);
    cvt::set_attr(self, CVT_STR("_type"),
                  cvt::state_member(self, global(CVT_STR("ORDER_TYPE")), d[CVT_STR("type")]));
    cvt::set_attr(self, CVT_STR("_transaction_cost"), d[CVT_STR("transaction_cost")]);
    cvt::set_attr(self, CVT_STR("_avg_price"), d[CVT_STR("avg_price")]);
}

// Most values are read through the public properties, so subclass overrides show up in the repr;
// the dict is rendered with str.format.
py::str order_repr(py::object self) {
    py::dict d;
    d[CVT_STR("order_id")] = cvt::get_attr(self, CVT_STR("_order_id"));
    d[CVT_STR("symbol")] = cvt::get_attr(self, CVT_STR("symbol"));
    d[CVT_STR("created")] = cvt::get_attr(self, CVT_STR("created"));
    // Shows SHORT for SIDE.SELL and LONG for any other side.
    d[CVT_STR("order_type")] =
        py::str(py::object(cvt::get_attr(self, CVT_STR("_side"))).equal(CVT_MEMBER("SIDE", "SELL"))
                    ? "SHORT"
                    : "LONG");
    d[CVT_STR("limit_price")] = cvt::get_attr(self, CVT_STR("limit_price"));
    d[CVT_STR("amount")] = cvt::get_attr(self, CVT_STR("amount"));
    d[CVT_STR("filled_amount")] = cvt::get_attr(self, CVT_STR("filled_amount"));
    d[CVT_STR("type")] = cvt::get_attr(self, CVT_STR("type"));
    d[CVT_STR("transaction_cost")] = cvt::get_attr(self, CVT_STR("_transaction_cost"));
    d[CVT_STR("avg_price")] = cvt::get_attr(self, CVT_STR("avg_price"));
    d[CVT_STR("status")] = cvt::get_attr(self, CVT_STR("status"));
    d[CVT_STR("datetime")] = cvt::get_attr(self, CVT_STR("datetime"));
    d[CVT_STR("offset_flag")] =
        cvt::enum_name_or_none(cvt::get_attr(self, CVT_STR("_position_effect")));
    return py::str("Order({})").format(d);
}

// The order's own is_final(), as the class (or a subclass) answers it.
bool reports_final(py::object self) {
    // Dispatches by name, so a subclass's is_final decides for close_with and set_pending_cancel.
    return truthy(cvt::invoke_method(self, CVT_STR("is_final")));
}

// Leaves the order at `member` with `reason` as its message, unless it is already final.
bool close_with(py::object self, py::handle member, py::object reason) {
    // An order that is already final keeps its message and status, and the false return stops the
    // callers from logging.
    if (reports_final(self))
        return false;
    cvt::set_attr(self, CVT_STR("_message"), reason);
    cvt::set_attr(self, CVT_STR("_status"), status(member));
    return true;
}

void define_order(py::module_ &m) {
    cvt::ClassBuilder order(m, "Order");
    // Exposed on the class so that from_create's non-bare path can call order.order_id_gen().
    order.def_classmethod(
        "order_id_gen", [](py::object cls) { return next_id(cls); }, py::arg("cls"));
    // The generated __init__ sets every name in FIELDS to None; from_create's bare path depends on
    // this list matching it.
    cvt::def_none_fields_init(order, FIELDS);
    cvt::def_enum_state_helpers(order);
    order.def("get_state", &get_state);
    order.def("__repr__", &order_repr);
    order.def("set_state", &set_state, py::arg("self"), py::arg("d"));
    order.def_classmethod("__from_create__", &from_create, py::arg("cls"), py::arg("order_book_id"),
                          py::arg("quantity"), py::arg("side"), py::arg("style"),
                          py::arg("position_effect"));

    // Several public names alias one field: datetime reads _trading_dt, created reads
    // _calendar_dt, and amount and quantity both read _quantity.
    cvt::def_field_property(order, "order_id", "_order_id");
    cvt::def_field_property(order, "secondary_order_id", "_secondary_order_id");
    cvt::def_field_property(order, "datetime", "_trading_dt");
    cvt::def_field_property(order, "created", "_calendar_dt");
    cvt::def_field_property(order, "amount", "_quantity");
    cvt::def_field_property(order, "quantity", "_quantity");
    order.def_property_readonly("unfilled_quantity",
                                [](py::object self) { return unfilled_quantity(self).object(); });
    cvt::def_field_property(order, "symbol", "_order_book_id");
    cvt::def_field_property(order, "order_book_id", "_order_book_id");
    // order_type reads _side, so it returns the side member, not ORDER_TYPE; the order type is
    // read through `type`.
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
        return cvt::rich_compare(cvt::get_attr(self, CVT_STR("status")),
                                 CVT_MEMBER("ORDER_STATUS", "ACTIVE"), Py_EQ);
    });
    // Sets ACTIVE unconditionally, even on a final order, unlike set_pending_cancel and the mark_
    // methods.
    order.def("active", [](py::object self) {
        self.attr(CVT_STR("_status")) = CVT_MEMBER("ORDER_STATUS", "ACTIVE");
    });
    // Has no effect once the order reports itself final.
    order.def("set_pending_cancel", [](py::object self) {
        if (!reports_final(self))
            cvt::set_attr(self, CVT_STR("_status"), CVT_MEMBER("ORDER_STATUS", "PENDING_CANCEL"));
    });
    order.def("fill", &fill, py::arg("self"), py::arg("trade"));
    order.def(
        "mark_rejected",
        [](py::object self, py::object reason) {
            // A rejection that is applied is always logged, whereas a cancellation is logged only
            // when user_warn is truthy.
            if (close_with(self, CVT_STR("REJECTED"), reason))
                cvt::invoke_method(global(CVT_STR("user_system_log")), CVT_STR("warn"), reason);
        },
        py::arg("self"), py::arg("reject_reason"));
    order.def(
        "mark_cancelled",
        [](py::object self, py::object reason, py::object user_warn) {
            if (close_with(self, CVT_STR("CANCELLED"), reason) && truthy(user_warn))
                cvt::invoke_method(global(CVT_STR("user_system_log")), CVT_STR("warn"), reason);
        },
        py::arg("self"), py::arg("cancelled_reason"), py::arg("user_warn") = true);
    // The value is stored as given, with no check against the order type.
    order.def(
        "set_frozen_price",
        [](py::object self, py::object value) { self.attr(CVT_STR("_frozen_price")) = value; },
        py::arg("self"), py::arg("value"));
    order.def(
        "set_secondary_order_id",
        [](py::object self, py::object id) {
            // The host's str(): a text subclass (an enum member, say) becomes plain text too.
            cvt::set_attr(self, CVT_STR("_secondary_order_id"), cvt::steal(PyObject_Str(id.ptr())));
        },
        py::arg("self"), py::arg("secondary_order_id"));
    // Delegates to the module's properties helper as it is at call time.
    order.def("__simple_object__",
              [](py::object self) { return global(CVT_STR("properties"))(self); });
    py::object cls = order.finish();
    // Kept for the process: a replaced method must never be mistaken for these.
    py::object own = cvt::get_attr(cls, CVT_STR("__dict__"));
    // from_create dereferences bare_plan, so __from_create__ works only once this has run; the
    // plan holds the class's own __init__ and order_id_gen objects taken from its __dict__.
    bare_plan = new cvt::BarePlan(cvt::get_item(own, CVT_STR("__init__")), "order_id_gen",
                                  cvt::get_item(own, CVT_STR("order_id_gen")), FIELDS);
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    // The constants are copied onto the module before define_styles, which reads ORDER_TYPE from
    // the module as soon as it runs.
    py::module_ consts = py::module_::import("zmquant.const");
    for (const char *name : {"ORDER_STATUS", "ORDER_TYPE", "SIDE", "POSITION_EFFECT"})
        m.attr(name) = consts.attr(name);
    cvt::set_attr(m, CVT_STR("id_gen"), cvt::lookup(CVT_STR("zmquant.utils"), CVT_STR("id_gen")));
    cvt::set_attr(m, CVT_STR("properties"),
                  cvt::lookup(CVT_STR("zmquant.utils.repr"), CVT_STR("properties")));
    cvt::set_attr(m, CVT_STR("user_system_log"),
                  cvt::lookup(CVT_STR("zmquant.utils.logger"), CVT_STR("user_system_log")));
    cvt::set_attr(m, CVT_STR("Environment"),
                  cvt::lookup(CVT_STR("zmquant.environment"), CVT_STR("Environment")));

    // Styles are defined before Order, although both cal_style and from_create look LimitOrder and
    // MarketOrder up only at call time.
    define_styles(m);
    define_order(m);
}
