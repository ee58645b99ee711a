// One fill of an order: its persisted state and its result row.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/glue.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/model_state.hpp"

namespace py = pybind11;

namespace {

// The engine names the module imports are module globals, read at each use so that callers
// replacing them see their own objects, as with a module's imported names.
using cvt::global;

py::object from_create(py::object cls, py::object order_id, py::object price, py::object amount,
                       py::object side, py::object position_effect, py::object order_book_id,
                       py::object commission, py::object tax, py::object trade_id,
                       py::object close_today_amount, py::object frozen_price) {
    py::object env = global("Environment").attr("get_instance")();
    py::object trade = cls();
    trade.attr("_calendar_dt") = env.attr("calendar_dt");
    trade.attr("_trading_dt") = env.attr("trading_dt");
    trade.attr("_price") = price;
    trade.attr("_amount") = amount;
    trade.attr("_order_id") = order_id;
    trade.attr("_commission") = commission;
    trade.attr("_tax") = tax;
    trade.attr("_trade_id") = trade_id.is_none() ? trade.attr("trade_id_gen")() : trade_id;
    trade.attr("_close_today_amount") = close_today_amount;
    trade.attr("_side") = side;
    trade.attr("_position_effect") = position_effect;
    trade.attr("_order_book_id") = order_book_id;
    trade.attr("_frozen_price") = frozen_price;
    return trade;
}

py::dict get_state(py::object self) {
    py::dict d;
    d["order_id"] = self.attr("_order_id");
    d["calendar_dt"] = self.attr("_calendar_dt");
    d["trading_dt"] = self.attr("_trading_dt");
    d["order_book_id"] = self.attr("_order_book_id");
    d["price"] = self.attr("_price");
    d["amount"] = self.attr("_amount");
    d["side"] = cvt::state_name(self, self.attr("_side"));
    d["position_effect"] = cvt::state_name_or_none(self, self.attr("_position_effect"));
    d["frozen_price"] = self.attr("_frozen_price");
    d["commission"] = self.attr("_commission");
    d["tax"] = self.attr("_tax");
    d["trade_id"] = self.attr("_trade_id");
    d["close_today_amount"] = self.attr("_close_today_amount");
    return d;
}

// Fields are assigned in order; a missing key stops there, keeping what was assigned.
void set_state(py::object self, py::object d) {
    self.attr("_order_id") = d["order_id"];
    self.attr("_calendar_dt") = d["calendar_dt"];
    self.attr("_trading_dt") = d["trading_dt"];
    self.attr("_order_book_id") = d["order_book_id"];
    self.attr("_price") = d["price"];
    self.attr("_amount") = d["amount"];
    self.attr("_side") = cvt::state_member(self, global("SIDE"), d["side"]);
    self.attr("_position_effect") =
        cvt::state_member_or_none(self, global("POSITION_EFFECT"), d, "position_effect");
    self.attr("_frozen_price") = d["frozen_price"];
    self.attr("_commission") = d["commission"];
    self.attr("_tax") = d["tax"];
    self.attr("_trade_id") = d["trade_id"];
    self.attr("_close_today_amount") = d["close_today_amount"];
}

// last_quantity × last_price [× the instrument's contract_multiplier] × (1 on a buy, else -1),
// each operand read left to right, the side compared last.
py::object signed_value(py::object self, py::handle buy, py::object instrument) {
    py::object quantity = self.attr("last_quantity");
    py::object value = quantity * self.attr("last_price");
    if (!instrument.is_none())
        value = value * instrument.attr("contract_multiplier");
    const bool is_buy = py::object(self.attr("side")).equal(buy);
    return value * py::int_(is_buy ? 1 : -1);
}

py::dict output_json(py::object self) {
    py::object buy = cvt::import_from("zmquant.const", "SIDE").attr("BUY");
    py::object future_types =
        cvt::import_from("corvane.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT");
    py::object option_types =
        cvt::import_from("corvane.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT");
    py::object env = global("Environment").attr("get_instance")();

    // Each use compares the side afresh, as the row's reader would.
    auto is_buy = [&]() { return py::object(self.attr("side")).equal(buy); };

    // The side is compared first, then the quantity read, as the conditional reads them.
    py::object signed_quantity = is_buy() ? py::object(self.attr("last_quantity"))
                                          : py::object(self.attr("last_quantity")) * py::int_(-1);
    if (PyFloat_Check(signed_quantity.ptr()))
        signed_quantity = cvt::lookup("builtins", "round")(signed_quantity, 2);

    py::dict row;
    row["symbol_ty"] = py::str("CUSTOM");
    row["dt"] = self.attr("trading_datetime");
    row["order_id"] = self.attr("exec_id");
    row["asset_code"] = self.attr("order_book_id");
    row["trade_price"] = self.attr("last_price");
    row["commissions"] = self.attr("commission");
    row["trade_amount"] = signed_quantity;
    row["trade_value"] = signed_value(self, buy, py::none());
    row["operation_type"] = py::str(is_buy() ? "BUY" : "SALE");
    if (is_buy()) {
        row["cost"] = py::none();
    } else {
        row["cost"] = cvt::steal(PyNumber_Absolute(self.attr("tax").ptr()));
    }

    // Each call's operation is looked up before its arguments are read, as a call reads them.
    py::object instruments = env.attr("data_proxy").attr("instruments");
    py::object instrument = instruments(self.attr("order_book_id"));
    // The instrument's type is read again for each collection it is tested against.
    if (cvt::contains(future_types, py::object(instrument.attr("enum_type")))) {
        py::object get_margin_rate = env.attr("broker").attr("get_margin_rate");
        py::object order_book_id = self.attr("order_book_id");
        py::object direction = py::str(is_buy() ? "long" : "short");
        py::object rate = get_margin_rate(order_book_id, direction);
        py::object quantity = self.attr("last_quantity");
        py::object margin = quantity * self.attr("frozen_price");
        row["margin"] = margin * rate;
    } else if (cvt::contains(option_types, py::object(instrument.attr("enum_type")))) {
        row["trade_value"] = signed_value(self, buy, instrument);
    }
    return row;
}

void define_trade(py::module_ &m) {
    cvt::ClassBuilder trade(m, "Trade");
    trade.def_classmethod(
        "trade_id_gen",
        [](py::object cls) { return cvt::next_class_id(cls, "_trade_id_gen", global("id_gen")); },
        py::arg("cls"));
    cvt::def_none_fields_init(trade, {"_calendar_dt", "_trading_dt", "_price", "_amount",
                                      "_order_id", "_commission", "_tax", "_trade_id",
                                      "_close_today_amount", "_side", "_position_effect",
                                      "_order_book_id", "_frozen_price"});
    trade.def_classmethod("__from_create__", &from_create, py::arg("cls"), py::arg("order_id"),
                          py::arg("price"), py::arg("amount"), py::arg("side"),
                          py::arg("position_effect"), py::arg("order_book_id"),
                          py::arg("commission") = 0.0, py::arg("tax") = 0.0,
                          py::arg("trade_id") = py::none(), py::arg("close_today_amount") = 0,
                          py::arg("frozen_price") = 0);
    cvt::def_enum_state_helpers(trade);
    trade.def("get_state", &get_state);
    trade.def("set_state", &set_state, py::arg("self"), py::arg("d"));

    cvt::def_field_property(trade, "order_book_id", "_order_book_id");
    cvt::def_field_property(trade, "trading_datetime", "_trading_dt");
    cvt::def_field_property(trade, "datetime", "_calendar_dt");
    cvt::def_field_property(trade, "order_id", "_order_id");
    cvt::def_field_property(trade, "last_price", "_price");
    cvt::def_field_property(trade, "last_quantity", "_amount");
    cvt::def_field_property(trade, "commission", "_commission");
    cvt::def_field_property(trade, "tax", "_tax");
    trade.def_property_readonly("transaction_cost", [](py::object self) {
        return py::object(self.attr("tax")) + py::object(self.attr("commission"));
    });
    cvt::def_field_property(trade, "side", "_side");
    cvt::def_field_property(trade, "position_effect", "_position_effect");
    cvt::def_field_property(trade, "exec_id", "_trade_id");
    cvt::def_field_property(trade, "frozen_price", "_frozen_price");
    cvt::def_field_property(trade, "close_today_amount", "_close_today_amount");

    trade.def("__simple_object__",
              [](py::object self) { return global("properties")(self); });
    trade.attr("__repr__", m.attr("property_repr"));
    trade.def("output_json", &output_json);
    trade.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    py::module_ consts = py::module_::import("zmquant.const");
    for (const char *name : {"SIDE", "POSITION_EFFECT"})
        m.attr(name) = consts.attr(name);
    m.attr("id_gen") = cvt::lookup("zmquant.utils", "id_gen");
    m.attr("property_repr") = cvt::lookup("zmquant.utils.repr", "property_repr");
    m.attr("properties") = cvt::lookup("zmquant.utils.repr", "properties");
    m.attr("Environment") = cvt::lookup("zmquant.environment", "Environment");

    define_trade(m);
}
