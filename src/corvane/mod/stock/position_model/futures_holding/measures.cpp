// Read-only measures: quantities and open orders, margins and prices, profit and loss. Each
// is recomputed from the fields and the current environment at every read.
#include "holding.hpp"

namespace futures {

namespace {

Num quantity(py::handle self) { return side_quantity(self, LONG) + side_quantity(self, SHORT); }

} // namespace

Num transaction_cost(py::handle self) {
    Num buy = get_num(self, CVT_STR("_buy_transaction_cost"));
    return buy + get_num(self, CVT_STR("_sell_transaction_cost"));
}

py::object open_orders(Ctx &c) {
    return invoke_method(get(c.env(), CVT_STR("broker")), CVT_STR("get_open_orders"),
                       order_book_id(c.self));
}

// Unfilled quantity of the contract's open orders of `order_side` that open (or close).
py::object order_quantity(Ctx &c, Side order_side, bool opening) {
    static EnumMember open_effect("POSITION_EFFECT", "OPEN");
    // Pending close-only-today orders hold back tranches as the other closes do.
    static EnumMember closes[] = {{"POSITION_EFFECT", "CLOSE"},
                                  {"POSITION_EFFECT", "CLOSE_TODAY"},
                                  {"POSITION_EFFECT", "CLOSE_ONLY_TODAY"}};
    py::object orders = open_orders(c);
    Num total = zero();
    for (py::handle order : orders) {
        py::object side = get(order, CVT_STR("side"));
        if (!(order_side == LONG ? is_buy(side) : is_sell(side)))
            continue;
        py::object flag = get(order, CVT_STR("offset_flag"));
        bool counted = false;
        if (opening) {
            counted = is_effect(flag, open_effect);
        } else {
            for (EnumMember &member : closes) {
                if (is_effect(flag, member)) {
                    counted = true;
                    break;
                }
            }
        }
        if (counted)
            total = total + get_num(order, CVT_STR("unfilled_quantity"));
    }
    return total.object();
}

// Closes of the other order side consume this side's tranches.
py::object closable_quantity(Ctx &c, Side s) {
    Num held = side_quantity(c.self, s);
    py::object pending = order_quantity(c, s == LONG ? SHORT : LONG, false);
    return (held - Num::of(pending)).object();
}

Num avg_holding_price(Ctx &c, Side s) {
    Num held = side_quantity(c.self, s);
    if (compare(held, zero(), Py_EQ))
        return zero();
    Num value = holding_cost(c, s);
    return value / held / c.multiplier();
}

py::object market_value(Ctx &c) {
    Num net = side_quantity(c.self, LONG) - side_quantity(c.self, SHORT);
    return (net * c.last_price() * c.multiplier()).object();
}

py::object side_market_value(Ctx &c, Side s) {
    Num held = side_quantity(c.self, s);
    return (held * c.last_price() * c.multiplier()).object();
}

// Against the side's average holding price: the price rising is the long side's gain.
Num holding_pnl_of(Ctx &c, Side s) {
    if (s == LONG) {
        Num diff = c.last_price() - avg_holding_price(c, LONG);
        return diff * side_quantity(c.self, LONG) * c.multiplier();
    }
    Num diff = avg_holding_price(c, SHORT) - c.last_price();
    return diff * side_quantity(c.self, SHORT) * c.multiplier();
}

// Against the side's average open price, on the quantity held now.
Num pnl_of(Ctx &c, Side s) {
    Num open_price = get_num(c.self, open_price_field(s));
    Num diff = s == LONG ? c.last_price() - open_price : open_price - c.last_price();
    return diff * side_quantity(c.self, s) * c.multiplier();
}

Num guarded_holding_pnl(Ctx &c, Side s) {
    return guarded(c, holding_pnl_of(c, s),
                   s == LONG ? CVT_STR("buy_holding_pnl") : CVT_STR("sell_holding_pnl"));
}

Num guarded_pnl(Ctx &c, Side s) {
    return guarded(c, pnl_of(c, s), s == LONG ? CVT_STR("buy_pnl") : CVT_STR("sell_pnl"));
}

py::object position_days(Ctx &c) {
    py::object start = get(c.self, CVT_STR("_position_days"));
    if (!cvt::truthy(start))
        return py::int_(0);
    py::object now = get(c.env(), CVT_STR("calendar_dt"));
    py::object held = cvt::steal(PyNumber_Subtract(now.ptr(), start.ptr()));
    return get(held, CVT_STR("days"));
}

// The plain mean of the sides' non-zero average open prices; a flat side keeps its last one.
py::object avg_price(Ctx &c) {
    Num total = zero();
    long count = 0;
    for (Side s : {SHORT, LONG}) {
        Num basis = get_num(c.self, open_price_field(s));
        if (!compare(basis, zero(), Py_EQ))
            ++count;
        total = total + basis;
    }
    if (count == 0)
        return py::int_(0);
    return (total / Num::of_int(count)).object();
}

// A price times a number of contracts (no multiplier) plus the day's fees.
py::object cost(Ctx &c) {
    Num avg = Num::of(avg_price(c));
    Num value = avg * quantity(c.self);
    return (value + transaction_cost(c.self)).object();
}

py::object profit_rate(Ctx &c) {
    if (compare(Num::of(cost(c)), zero(), Py_EQ))
        return py::int_(0);
    Num pnl = guarded_pnl(c, LONG) + guarded_pnl(c, SHORT);
    return (pnl / Num::of(cost(c))).object();
}

py::object draw_down(Ctx &c) {
    Num rate = Num::of(profit_rate(c)) + Num::of_int(1);
    Num best = get_num(c.self, CVT_STR("_max_profit_rate")) + Num::of_int(1);
    return absolute(rate / best - Num::of_int(1)).object();
}

py::object prev_settle_price(Ctx &c) {
    py::object source = get(c.env(), CVT_STR("data_source"));
    return invoke_method(source, CVT_STR("get_pre_settle_price"), c.instrument(),
                       get(c.env(), CVT_STR("calendar_dt")));
}

py::object markup(Ctx &c) {
    Num diff = c.last_price() - Num::of(prev_settle_price(c));
    return (diff / Num::of(prev_settle_price(c))).object();
}

// While settled the holding is valued at the settle price, otherwise at the board's price.
py::object last_price_raw(Ctx &c) {
    if (cvt::truthy(get(c.self, CVT_STR("_is_settled"))))
        return get(c.self, CVT_STR("_settle_price"));
    py::object board = get(c.env(), CVT_STR("price_board"));
    return invoke_method(board, CVT_STR("get_last_price"), order_book_id(c.self));
}

// Without a day bar the contract settles at its last price; without that either, it keeps
// its settle price and the next day start keeps the tranches' carrying prices.
void update_settle_price(Ctx &c) {
    py::object source = get(c.env(), CVT_STR("data_source"));
    py::object price = invoke_method(source, CVT_STR("get_settle_price"), c.instrument(),
                                   get(c.env(), CVT_STR("calendar_dt")));
    auto found_price = [](py::handle p) { return !p.is_none() && cvt::compare(p, p, Py_EQ); };
    if (!found_price(price)) {
        py::object board = get(c.env(), CVT_STR("price_board"));
        price = invoke_method(board, CVT_STR("get_last_price"), order_book_id(c.self));
    }
    const bool found = found_price(price);
    if (found)
        set(c.self, CVT_STR("_settle_price"), price);
    else
        warn(std::string(py::str(order_book_id(c.self))) + " 无结算价和最新价，持仓保持原价");
    set(c.self, CVT_STR("_settle_price_missing"), py::bool_(!found));
}

} // namespace futures
