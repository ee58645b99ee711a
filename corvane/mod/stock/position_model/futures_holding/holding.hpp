// FuturesHolding: one futures contract as long and short tranches, kept apart by day. The
// fields are plain instance attributes (the engine and the state read them by name); the
// sums over the tranche lists run here on those lists, with the host's number kinds.
#pragma once
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/fast.hpp"
#include "cvt/glue.hpp"
#include "cvt/model_state.hpp"
#include "cvt/num.hpp"

namespace futures {
namespace py = pybind11;
using cvt::Num;

// The long side is made of the buy tranches, the short side of the sell tranches.
enum Side { LONG, SHORT };

inline Side other(Side s) { return s == LONG ? SHORT : LONG; }

inline py::object get(py::handle obj, py::handle name) {
    return cvt::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}
inline void set(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}
inline Num get_num(py::handle obj, py::handle name) { return Num::of(get(obj, name)); }

// obj.name(args...) without a bound method in between.
template <typename... A>
py::object call_method(py::handle obj, py::handle name, A &&...args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return cvt::steal(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(A), nullptr));
}

inline py::handle old_list(Side s) {
    return s == LONG ? CVT_STR("_buy_old_holding_list") : CVT_STR("_sell_old_holding_list");
}
inline py::handle today_list(Side s) {
    return s == LONG ? CVT_STR("_buy_today_holding_list") : CVT_STR("_sell_today_holding_list");
}
inline py::handle cost_field(Side s) {
    return s == LONG ? CVT_STR("_buy_transaction_cost") : CVT_STR("_sell_transaction_cost");
}
inline py::handle realized_field(Side s) {
    return s == LONG ? CVT_STR("_buy_realized_pnl") : CVT_STR("_sell_realized_pnl");
}
inline py::handle open_price_field(Side s) {
    return s == LONG ? CVT_STR("_buy_avg_open_price") : CVT_STR("_sell_avg_open_price");
}

inline py::object order_book_id(py::handle self) { return get(self, CVT_STR("_order_book_id")); }

// The environment, fetched anew for every member that reads it.
inline py::object env() { return cvt::current_env(); }
py::object instrument(py::handle self);
// The instrument record's contract_multiplier, looked up at every read.
Num multiplier(py::handle self);
// The broker's margin rate of the side, asked at every read.
Num margin_rate(py::handle self, Side s);
py::object calendar_dt();

// Takes a tranche apart into exactly two values, as `price, quantity = tranche` does.
void unpack_tranche(py::handle tranche, py::object &price, py::object &quantity);

// Calls f(price, quantity) for each tranche of `list` in list order.
template <typename F>
void each_tranche(py::handle list, F &&f) {
    py::object price, quantity;
    if (PyList_CheckExact(list.ptr())) {
        // The size is read at each step, as a list iterator does.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            py::object tranche = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
            unpack_tranche(tranche, price, quantity);
            f(price, quantity);
        }
        return;
    }
    for (py::handle tranche : list) {
        unpack_tranche(tranche, price, quantity);
        f(price, quantity);
    }
}

// Quantity of one list, of a side's two lists.
Num list_quantity(py::handle list);
Num side_quantity(py::handle self, Side s);
// Value of a side's tranches at their carrying prices (old tranches first).
Num holding_cost(py::handle self, Side s);
Num side_margin(py::handle self, Side s);
Num margin(py::handle self);

// Fills (tranches.cpp).
py::object apply_trade(py::handle self, py::handle trade);
enum class CloseOrder { TODAY_ONLY, TODAY_FIRST, BY_TYPE };
Num close(py::handle self, py::handle trade, CloseOrder order);
Num realized_pnl(py::handle self, py::handle cost_price, py::handle trade_price, py::handle side,
                 py::handle consumed);
py::object cal_close_today_amount(py::handle self, py::handle amount, py::handle side);
// Rolls the tranches into a new trading day.
void init_position(py::handle self);

// Measures (measures.cpp), each the value of the property of that name.
Num transaction_cost(py::handle self);
py::object open_orders(py::handle self);
py::object buy_open_order_quantity(py::handle self);
py::object sell_open_order_quantity(py::handle self);
py::object buy_close_order_quantity(py::handle self);
py::object sell_close_order_quantity(py::handle self);
py::object closable_quantity(py::handle self, Side s);
py::object avg_holding_price_of(py::handle self, Side s);
py::object market_value(py::handle self);
py::object side_market_value(py::handle self, Side s);
py::object holding_pnl_of(py::handle self, Side s);
py::object pnl_of(py::handle self, Side s);
// self.a + self.b, each read as a property.
py::object sum_of(py::handle self, py::handle a, py::handle b);
py::object position_days(py::handle self);
py::object avg_price(py::handle self);
py::object cost_of(py::handle self);
py::object profit_rate(py::handle self);
py::object draw_down(py::handle self);
py::object margin_rate_of(py::handle self, Side s);
py::object prev_settle_price(py::handle self);
py::object markup(py::handle self);
py::object last_price_raw(py::handle self);
py::object margin_of(py::handle self, py::handle quantity, py::handle price);

// Module-level names of the holding's imports, read at each use as a module reads its globals.
inline py::object global(py::handle name) { return cvt::global(name); }
inline bool is_buy(py::handle side) {
    return cvt::compare(side, global(CVT_STR("SIDE")).attr(CVT_STR("BUY")), Py_EQ);
}
inline py::object effect(py::handle name) {
    return global(CVT_STR("POSITION_EFFECT")).attr(name);
}
// user_system_log.warn(text).
void warn(const std::string &text);

} // namespace futures
