// One fill of an order: its persisted state and its result row.
#include "cvt/call.hpp"
#include "cvt/construct.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/model_state.hpp"

namespace py = pybind11;

namespace {

// The engine names the module imports are module globals, read at each use so that callers
// replacing them see their own objects, as with a module's imported names.
using cvt::global;

// The fields, in the order __init__ sets them.
const std::initializer_list<const char *> FIELDS = {
    "_calendar_dt",        "_trading_dt", "_price",           "_amount",
    "_order_id",           "_commission", "_tax",             "_trade_id",
    "_close_today_amount", "_side",       "_position_effect", "_order_book_id",
    "_frozen_price"};

// When creating a trade may skip __init__ and draw the id straight from the class's own
// trade_id_gen; made once the class exists.
cvt::BarePlan *bare_plan;

// Passes cvt::next_class_id the class, the attribute name _trade_id_gen and the module's id_gen
// global, which is looked up at this call. Both the trade_id_gen classmethod and the bare path of
// from_create go through this function.
py::object next_id(py::handle cls) {
    return cvt::next_class_id(cls, CVT_STR("_trade_id_gen"), global(CVT_STR("id_gen")));
}

// Backs the __from_create__ classmethod, so define_trade supplies its defaults: commission 0.0,
// tax 0.0, trade_id None, close_today_amount 0 and frozen_price 0. It stores each field even when
// __init__ has already run. from_create dereferences bare_plan, so it must not run before
// define_trade has finished.
py::object from_create(py::object cls, py::object order_id, py::object price, py::object amount,
                       py::object side, py::object position_effect, py::object order_book_id,
                       py::object commission, py::object tax, py::object trade_id,
                       py::object close_today_amount, py::object frozen_price) {
    // Both datetimes come from this one environment object, read once before the instance exists,
    // not from the arguments.
    py::object env = cvt::current_env();
    // Without the None of __init__: its order is the order of the stores below.
    py::object trade = bare_plan->instance(cls);
    // An empty object from the plan means the bare path does not apply. The class is then called,
    // which runs whatever __init__ it has, and the stores below overwrite every field that
    // __init__ set.
    const bool bare = static_cast<bool>(trade);
    if (!bare)
        trade = cvt::invoke(cls);
    // calendar_dt and trading_dt are stamped from the current environment at creation time. A
    // caller cannot pass them in.
    cvt::set_attr(trade, CVT_STR("_calendar_dt"), cvt::get_attr(env, CVT_STR("calendar_dt")));
    cvt::set_attr(trade, CVT_STR("_trading_dt"), cvt::get_attr(env, CVT_STR("trading_dt")));
    cvt::set_attr(trade, CVT_STR("_price"), price);
    cvt::set_attr(trade, CVT_STR("_amount"), amount);
    cvt::set_attr(trade, CVT_STR("_order_id"), order_id);
    cvt::set_attr(trade, CVT_STR("_commission"), commission);
    cvt::set_attr(trade, CVT_STR("_tax"), tax);
    // trade.trade_id_gen(), unbound when bare: the class's own is then the one found.
    if (!trade_id.is_none())
        cvt::set_attr(trade, CVT_STR("_trade_id"), trade_id);
    else if (bare)
        cvt::set_attr(trade, CVT_STR("_trade_id"), next_id(cls));
    else
        cvt::set_attr(trade, CVT_STR("_trade_id"),
                      cvt::invoke_method(trade, CVT_STR("trade_id_gen")));
    // The last four stores keep the FIELDS order, so a bare instance gains its attributes in the
    // same sequence as one built through __init__.
    cvt::set_attr(trade, CVT_STR("_close_today_amount"), close_today_amount);
    cvt::set_attr(trade, CVT_STR("_side"), side);
    cvt::set_attr(trade, CVT_STR("_position_effect"), position_effect);
    cvt::set_attr(trade, CVT_STR("_order_book_id"), order_book_id);
    cvt::set_attr(trade, CVT_STR("_frozen_price"), frozen_price);
    return trade;
}

// Keys drop the leading underscore, and side and position_effect are turned into names. For
// example, a _side member comes out as that member's name string. set_state reads back exactly
// these keys, so its output restores a trade.
py::dict get_state(py::object self) {
    py::dict d;
    d[CVT_STR("order_id")] = cvt::get_attr(self, CVT_STR("_order_id"));
    d[CVT_STR("calendar_dt")] = cvt::get_attr(self, CVT_STR("_calendar_dt"));
    d[CVT_STR("trading_dt")] = cvt::get_attr(self, CVT_STR("_trading_dt"));
    d[CVT_STR("order_book_id")] = cvt::get_attr(self, CVT_STR("_order_book_id"));
    d[CVT_STR("price")] = cvt::get_attr(self, CVT_STR("_price"));
    d[CVT_STR("amount")] = cvt::get_attr(self, CVT_STR("_amount"));
    // side goes through the plain state_name helper and position_effect through the _or_none one.
    // set_state mirrors this pairing with state_member and state_member_or_none.
    d[CVT_STR("side")] = cvt::state_name(self, cvt::get_attr(self, CVT_STR("_side")));
    d[CVT_STR("position_effect")] =
        cvt::state_name_or_none(self, cvt::get_attr(self, CVT_STR("_position_effect")));
    d[CVT_STR("frozen_price")] = cvt::get_attr(self, CVT_STR("_frozen_price"));
    d[CVT_STR("commission")] = cvt::get_attr(self, CVT_STR("_commission"));
    d[CVT_STR("tax")] = cvt::get_attr(self, CVT_STR("_tax"));
    d[CVT_STR("trade_id")] = cvt::get_attr(self, CVT_STR("_trade_id"));
    d[CVT_STR("close_today_amount")] = cvt::get_attr(self, CVT_STR("_close_today_amount"));
    return d;
}

// Fields are assigned in order; a missing key stops there, keeping what was assigned.
void set_state(py::object self, py::object d) {
    // Keys are taken in the same order get_state writes them. Indexing with [] makes each field's
    // key required at its own step.
    cvt::set_attr(self, CVT_STR("_order_id"), d[CVT_STR("order_id")]);
    cvt::set_attr(self, CVT_STR("_calendar_dt"), d[CVT_STR("calendar_dt")]);
    cvt::set_attr(self, CVT_STR("_trading_dt"), d[CVT_STR("trading_dt")]);
    cvt::set_attr(self, CVT_STR("_order_book_id"), d[CVT_STR("order_book_id")]);
    cvt::set_attr(self, CVT_STR("_price"), d[CVT_STR("price")]);
    cvt::set_attr(self, CVT_STR("_amount"), d[CVT_STR("amount")]);
    // SIDE and POSITION_EFFECT are module globals read at this call, so a replaced enum is the one
    // names are resolved against. The position_effect helper is handed the whole dict and the key
    // rather than a value, so the lookup of that key is left to it.
    cvt::set_attr(self, CVT_STR("_side"),
                  cvt::state_member(self, global(CVT_STR("SIDE")), d[CVT_STR("side")]));
    cvt::set_attr(self, CVT_STR("_position_effect"),
                  cvt::state_member_or_none(self, global(CVT_STR("POSITION_EFFECT")), d,
                                            CVT_STR("position_effect")));
    cvt::set_attr(self, CVT_STR("_frozen_price"), d[CVT_STR("frozen_price")]);
    cvt::set_attr(self, CVT_STR("_commission"), d[CVT_STR("commission")]);
    cvt::set_attr(self, CVT_STR("_tax"), d[CVT_STR("tax")]);
    cvt::set_attr(self, CVT_STR("_trade_id"), d[CVT_STR("trade_id")]);
    cvt::set_attr(self, CVT_STR("_close_today_amount"), d[CVT_STR("close_today_amount")]);
}

// last_quantity × last_price [× the instrument's contract_multiplier] × (1 on a buy, else -1),
// each operand read left to right, the side compared last.
py::object signed_value(py::object self, py::handle buy, py::object instrument) {
    // Reads go through the properties, so last_quantity is _amount and last_price is _price. For
    // example, 100 × 10.5 on a sell gives -1050.0; with a multiplier of 10 it gives -10500.0.
    py::object quantity = cvt::get_attr(self, CVT_STR("last_quantity"));
    py::object value = quantity * cvt::get_attr(self, CVT_STR("last_price"));
    if (!instrument.is_none())
        value = value * cvt::get_attr(instrument, CVT_STR("contract_multiplier"));
    // Equality, not identity, decides the side. Any value equal to SIDE.BUY counts as a buy.
    const bool is_buy = py::object(cvt::get_attr(self, CVT_STR("side"))).equal(buy);
    return value * py::int_(is_buy ? 1 : -1);
}

// SIDE.BUY and the two instrument-type collections are imported again on every call. The row gets
// trade_value without a multiplier first, and only the option branch replaces it.
py::dict output_json(py::object self) {
    py::object buy =
        cvt::get_attr(cvt::import_from(CVT_STR("zmquant.const"), CVT_STR("SIDE")), CVT_STR("BUY"));
    py::object future_types = cvt::import_from(CVT_STR("corvane.mod.stock.model"),
                                               CVT_STR("INST_TYPE_IN_FUTURE_ACCOUNT"));
    py::object option_types = cvt::import_from(CVT_STR("corvane.mod.stock.model"),
                                               CVT_STR("INST_TYPE_IN_OPTION_ACCOUNT"));
    py::object env = cvt::current_env();

    // Each use compares the side afresh, as the row's reader would.
    auto is_buy = [&]() { return py::object(cvt::get_attr(self, CVT_STR("side"))).equal(buy); };

    // The side is compared first, then the quantity read, as the conditional reads them.
    py::object signed_quantity =
        is_buy() ? py::object(cvt::get_attr(self, CVT_STR("last_quantity")))
                 : py::object(cvt::get_attr(self, CVT_STR("last_quantity"))) * py::int_(-1);
    // Only a float quantity is rounded, to 2 places through builtins.round: -3.14159 becomes
    // -3.14, and an int such as -200 stays as it is.
    if (PyFloat_Check(signed_quantity.ptr()))
        signed_quantity = cvt::lookup(CVT_STR("builtins"), CVT_STR("round"))(signed_quantity, 2);

    py::dict row;
    // Every row carries the fixed symbol type "CUSTOM".
    row[CVT_STR("symbol_ty")] = CVT_STR("CUSTOM");
    row[CVT_STR("dt")] = cvt::get_attr(self, CVT_STR("trading_datetime"));
    // The order_id column is filled from exec_id, which is the trade's own _trade_id, not
    // _order_id.
    row[CVT_STR("order_id")] = cvt::get_attr(self, CVT_STR("exec_id"));
    row[CVT_STR("asset_code")] = cvt::get_attr(self, CVT_STR("order_book_id"));
    row[CVT_STR("trade_price")] = cvt::get_attr(self, CVT_STR("last_price"));
    row[CVT_STR("commissions")] = cvt::get_attr(self, CVT_STR("commission"));
    row[CVT_STR("trade_amount")] = signed_quantity;
    row[CVT_STR("trade_value")] = signed_value(self, buy, py::none());
    // Any side other than BUY is labelled "SALE".
    row[CVT_STR("operation_type")] = py::str(is_buy() ? "BUY" : "SALE");
    // A buy has no cost. Any other side gets the absolute tax, so a tax of -5.0 becomes 5.0.
    if (is_buy()) {
        row[CVT_STR("cost")] = py::none();
    } else {
        row[CVT_STR("cost")] =
            cvt::steal(PyNumber_Absolute(cvt::get_attr(self, CVT_STR("tax")).ptr()));
    }

    // Each call's operation is looked up before its arguments are read, as a call reads them.
    py::object instruments =
        cvt::get_attr(cvt::get_attr(env, CVT_STR("data_proxy")), CVT_STR("instruments"));
    // The instrument is fetched through env.data_proxy.instruments using the trade's
    // order_book_id.
    py::object instrument = instruments(cvt::get_attr(self, CVT_STR("order_book_id")));
    // The instrument's type is read again for each collection it is tested against.
    if (cvt::contains(future_types, py::object(cvt::get_attr(instrument, CVT_STR("enum_type"))))) {
        py::object get_margin_rate =
            cvt::get_attr(cvt::get_attr(env, CVT_STR("broker")), CVT_STR("get_margin_rate"));
        py::object order_book_id = cvt::get_attr(self, CVT_STR("order_book_id"));
        py::object direction = py::str(is_buy() ? "long" : "short");
        py::object rate = get_margin_rate(order_book_id, direction);
        py::object quantity = cvt::get_attr(self, CVT_STR("last_quantity"));
        py::object margin = quantity * cvt::get_attr(self, CVT_STR("frozen_price"));
        row[CVT_STR("margin")] = margin * rate;
    } else if (cvt::contains(option_types,
                             py::object(cvt::get_attr(instrument, CVT_STR("enum_type"))))) {
        row[CVT_STR("trade_value")] = signed_value(self, buy, instrument);
    }
    return row;
}

// The class is finished before bare_plan is built, because the plan takes its methods from the
// finished class's own __dict__.
void define_trade(py::module_ &m) {
    cvt::ClassBuilder trade(m, "Trade");
    trade.def_classmethod(
        "trade_id_gen", [](py::object cls) { return next_id(cls); }, py::arg("cls"));
    // Installs the __init__ driven by the FIELDS list, whose order from_create follows for the
    // bare path.
    cvt::def_none_fields_init(trade, FIELDS);
    trade.def_classmethod(
        "__from_create__", &from_create, py::arg("cls"), py::arg("order_id"), py::arg("price"),
        py::arg("amount"), py::arg("side"), py::arg("position_effect"), py::arg("order_book_id"),
        py::arg("commission") = 0.0, py::arg("tax") = 0.0, py::arg("trade_id") = py::none(),
        py::arg("close_today_amount") = 0, py::arg("frozen_price") = 0);
    cvt::def_enum_state_helpers(trade);
    trade.def("get_state", &get_state);
    trade.def("set_state", &set_state, py::arg("self"), py::arg("d"));

    // The public properties rename the stored fields: last_price is _price, last_quantity is
    // _amount, exec_id is _trade_id, trading_datetime is _trading_dt and datetime is _calendar_dt.
    cvt::def_field_property(trade, "order_book_id", "_order_book_id");
    cvt::def_field_property(trade, "trading_datetime", "_trading_dt");
    cvt::def_field_property(trade, "datetime", "_calendar_dt");
    cvt::def_field_property(trade, "order_id", "_order_id");
    cvt::def_field_property(trade, "last_price", "_price");
    cvt::def_field_property(trade, "last_quantity", "_amount");
    cvt::def_field_property(trade, "commission", "_commission");
    cvt::def_field_property(trade, "tax", "_tax");
    // Sums tax and commission read through the properties, so 1.2 + 5.0 gives 6.2. Tax is added as
    // it is stored, without taking its absolute value.
    trade.def_property_readonly("transaction_cost", [](py::object self) {
        return py::object(cvt::get_attr(self, CVT_STR("tax"))) +
               py::object(cvt::get_attr(self, CVT_STR("commission")));
    });
    cvt::def_field_property(trade, "side", "_side");
    cvt::def_field_property(trade, "position_effect", "_position_effect");
    cvt::def_field_property(trade, "exec_id", "_trade_id");
    cvt::def_field_property(trade, "frozen_price", "_frozen_price");
    cvt::def_field_property(trade, "close_today_amount", "_close_today_amount");

    // The properties global is looked up on each call. __repr__, by contrast, is bound once to the
    // object present at definition time.
    trade.def("__simple_object__",
              [](py::object self) { return global(CVT_STR("properties"))(self); });
    // Reads property_repr from the module, so the module init must set it before define_trade
    // runs.
    trade.attr("__repr__", cvt::get_attr(m, CVT_STR("property_repr")));
    trade.def("output_json", &output_json);
    py::object cls = trade.finish();
    // Kept for the process: a replaced method must never be mistaken for these.
    py::object own = cvt::get_attr(cls, CVT_STR("__dict__"));
    // The plan receives the exact __init__ and trade_id_gen objects defined above, together with
    // FIELDS, to compare against the class it is later given.
    bare_plan = new cvt::BarePlan(cvt::get_item(own, CVT_STR("__init__")), "trade_id_gen",
                                  cvt::get_item(own, CVT_STR("trade_id_gen")), FIELDS);
}

} // namespace

// The order matters: globals are bound and the helpers are stored on the module before
// define_trade, which reads property_repr from it.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    // SIDE and POSITION_EFFECT become module attributes so that set_state's global lookups find
    // them.
    py::module_ consts = py::module_::import("zmquant.const");
    for (const char *name : {"SIDE", "POSITION_EFFECT"})
        m.attr(name) = consts.attr(name);
    // id_gen is the fallback that next_id passes alongside the class's _trade_id_gen.
    cvt::set_attr(m, CVT_STR("id_gen"), cvt::lookup(CVT_STR("zmquant.utils"), CVT_STR("id_gen")));
    cvt::set_attr(m, CVT_STR("property_repr"),
                  cvt::lookup(CVT_STR("zmquant.utils.repr"), CVT_STR("property_repr")));
    cvt::set_attr(m, CVT_STR("properties"),
                  cvt::lookup(CVT_STR("zmquant.utils.repr"), CVT_STR("properties")));
    cvt::set_attr(m, CVT_STR("Environment"),
                  cvt::lookup(CVT_STR("zmquant.environment"), CVT_STR("Environment")));

    define_trade(m);
}
