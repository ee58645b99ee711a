// Read-only measures: quantities and open orders, margins and prices, profit and loss. Each
// is recomputed from the fields and the current environment at every read.
#include "holding.hpp"

namespace futures {

namespace {

// A property read through the holding itself: the wrapped getters pass update_invalid_nan.
Num prop(py::handle self, py::handle name) { return Num::of(get(self, name)); }
Num last_price(py::handle self) { return prop(self, CVT_STR("last_price")); }

// Gets the carrying price per unit of contract by dividing holding_cost by the side's quantity and
// then by the multiplier. For example, a cost of 20000 over 2 lots with multiplier 10 gives 1000.
// A flat side returns Num() before any division is tried.
Num avg_holding_price(py::handle self, Side s) {
    Num quantity = side_quantity(self, s);
    if (compare(quantity, Num(), Py_EQ))
        return Num();
    Num cost = holding_cost(self, s);
    return truediv(truediv(cost, quantity), multiplier(self));
}

// Unfilled quantity of the contract's open orders of `side` that open (or close).
py::object order_sum(py::handle self, const char *side_name, bool opening) {
    // Open orders come from the broker at every call, so each of the four order quantities makes
    // its own broker query.
    py::object orders = open_orders(self);
    py::object side = global(CVT_STR("SIDE")).attr(side_name);
    Num total;
    for (py::handle order : orders) {
        // Orders of the other order side are skipped before their offset flag is read.
        if (!cvt::compare(get(order, CVT_STR("side")), side, Py_EQ))
            continue;
        py::object flag = get(order, CVT_STR("offset_flag"));
        bool counted = false;
        if (opening) {
            // Opening sums count only OPEN orders. Closing sums count any of the three close flags
            // below.
            counted = cvt::compare(flag, effect(CVT_STR("OPEN")), Py_EQ);
        } else {
            // Pending close-only-today orders hold back tranches as the other closes do.
            for (py::handle name :
                 {CVT_STR("CLOSE"), CVT_STR("CLOSE_TODAY"), CVT_STR("CLOSE_ONLY_TODAY")}) {
                if (cvt::compare(flag, effect(name), Py_EQ)) {
                    counted = true;
                    break;
                }
            }
        }
        // Only the unfilled part counts, so a 5-lot close with 2 filled adds 3.
        if (counted)
            total = total + get_num(order, CVT_STR("unfilled_quantity"));
    }
    return total.object();
}

// The average open price times the lots held on both sides times the multiplier, plus both sides'
// fees. For example, avg 100, 3 lots, multiplier 10 and fees 5 give 3005.
Num cost(py::handle self) {
    Num avg = Num::of(avg_price(self));
    Num quantity = side_quantity(self, LONG) + side_quantity(self, SHORT);
    Num value = avg * quantity * multiplier(self);
    return value + transaction_cost(self);
}

} // namespace

// Both sides' accumulated fee fields are summed as they stand, including any side that is flat
// now.
Num transaction_cost(py::handle self) {
    Num buy = get_num(self, CVT_STR("_buy_transaction_cost"));
    return buy + get_num(self, CVT_STR("_sell_transaction_cost"));
}

py::object open_orders(py::handle self) {
    return call_method(get(env(), CVT_STR("broker")), CVT_STR("get_open_orders"),
                       order_book_id(self));
}

py::object buy_open_order_quantity(py::handle self) { return order_sum(self, "BUY", true); }
py::object sell_open_order_quantity(py::handle self) { return order_sum(self, "SELL", true); }
py::object buy_close_order_quantity(py::handle self) { return order_sum(self, "BUY", false); }
py::object sell_close_order_quantity(py::handle self) { return order_sum(self, "SELL", false); }

// Long tranches are closed by sell orders, so for 5 long lots with 2 unfilled sell-close lots the
// result is 3.
py::object closable_quantity(py::handle self, Side s) {
    Num held = side_quantity(self, s);
    // Closes of the other order side consume this side's tranches.
    py::object pending = s == LONG ? sell_close_order_quantity(self)
                                   : buy_close_order_quantity(self);
    return (held - Num::of(pending)).object();
}

py::object avg_holding_price_of(py::handle self, Side s) {
    return avg_holding_price(self, s).object();
}

// Net exposure: long lots count positive and short lots negative. For example, 3 long and 1 short
// at 100 with multiplier 10 gives 2000.
py::object market_value(py::handle self) {
    Num net = side_quantity(self, LONG) - side_quantity(self, SHORT);
    return (net * last_price(self) * multiplier(self)).object();
}

py::object side_market_value(py::handle self, Side s) {
    Num quantity = side_quantity(self, s);
    return (quantity * last_price(self) * multiplier(self)).object();
}

// Long gains when the last price is above the carrying price, and short gains when it is below.
// Both use avg_holding_price, which is derived from the tranches and not from the open-price
// field.
py::object holding_pnl_of(py::handle self, Side s) {
    if (s == LONG) {
        Num diff = last_price(self) - avg_holding_price(self, LONG);
        return (diff * side_quantity(self, LONG) * multiplier(self)).object();
    }
    Num diff = avg_holding_price(self, SHORT) - last_price(self);
    return (diff * side_quantity(self, SHORT) * multiplier(self)).object();
}

// Against the side's average open price, on the quantity held now.
py::object pnl_of(py::handle self, Side s) {
    // The open price comes from the side's _avg_open_price field rather than from the tranches.
    Num open_price = get_num(self, open_price_field(s));
    Num diff = s == LONG ? last_price(self) - open_price : open_price - last_price(self);
    return (diff * side_quantity(self, s) * multiplier(self)).object();
}

// Both names go through prop, so each read passes through the holding's property getters.
py::object sum_of(py::handle self, py::handle a, py::handle b) {
    Num first = prop(self, a);
    return (first + prop(self, b)).object();
}

// A falsy start date means zero days. Otherwise the result is the days attribute of calendar_dt
// minus the start.
py::object position_days(py::handle self) {
    py::object start = get(self, CVT_STR("_position_days"));
    if (!cvt::truthy(start))
        return py::int_(0);
    py::object held = cvt::steal(PyNumber_Subtract(calendar_dt().ptr(), start.ptr()));
    return get(held, CVT_STR("days"));
}

// The sides' average open prices weighted by their quantities; a flat side is left out.
py::object avg_price(py::handle self) {
    // Short is weighted first, then long. For example, 1 short at 106 and 2 long at 100 give (106
    // + 200) / 3 = 102. With both sides flat the result is the int 0.
    Num value, quantity;
    for (Side s : {SHORT, LONG}) {
        Num basis = get_num(self, open_price_field(s));
        Num held = side_quantity(self, s);
        if (compare(held, Num(), Py_EQ))
            continue;
        value = value + basis * held;
        quantity = quantity + held;
    }
    if (compare(quantity, Num(), Py_EQ))
        return py::int_(0);
    return truediv(value, quantity).object();
}

py::object cost_of(py::handle self) { return cost(self).object(); }

// A zero cost returns the int 0 instead of dividing. Otherwise the result is the pnl property over
// cost.
py::object profit_rate(py::handle self) {
    if (compare(cost(self), Num(), Py_EQ))
        return py::int_(0);
    Num pnl = prop(self, CVT_STR("pnl"));
    return truediv(pnl, cost(self)).object();
}

// Measures how far the current rate has fallen from the best one, both shifted by 1. For example,
// rate 0.1 against a maximum of 0.2 gives |1.1 / 1.2 - 1| ≈ 0.083.
py::object draw_down(py::handle self) {
    Num rate = Num::of(profit_rate(self)) + Num::of_int(1);
    Num best = get_num(self, CVT_STR("_max_profit_rate")) + Num::of_int(1);
    return abs(truediv(rate, best) - Num::of_int(1)).object();
}

// The broker is asked with the side as the text "long" or "short".
py::object margin_rate_of(py::handle self, Side s) {
    py::object broker = get(env(), CVT_STR("broker"));
    return call_method(broker, CVT_STR("get_margin_rate"), order_book_id(self),
                       s == LONG ? CVT_STR("long") : CVT_STR("short"));
}

// The instrument and the calendar date are both taken from the same environment object fetched
// once here.
py::object prev_settle_price(py::handle self) {
    py::object e = env();
    py::object inst = call_method(e, CVT_STR("get_instrument"), order_book_id(self));
    py::object source = get(e, CVT_STR("data_source"));
    return call_method(source, CVT_STR("get_pre_settle_price"), inst, get(e, CVT_STR("calendar_dt")));
}

// Relative change from the previous settlement price. For example, last 105 against a settle of
// 100 gives 0.05. The settle price is requested twice.
py::object markup(py::handle self) {
    Num price = last_price(self);
    Num diff = price - Num::of(prev_settle_price(self));
    return truediv(diff, Num::of(prev_settle_price(self))).object();
}

// A settled holding reports its stored settle price. Otherwise the price board's live last price
// is used.
py::object last_price_raw(py::handle self) {
    if (cvt::truthy(get(self, CVT_STR("_is_settled"))))
        return get(self, CVT_STR("_settle_price"));
    py::object board = get(env(), CVT_STR("price_board"));
    return call_method(board, CVT_STR("get_last_price"), get(self, CVT_STR("_order_book_id")));
}

} // namespace futures
