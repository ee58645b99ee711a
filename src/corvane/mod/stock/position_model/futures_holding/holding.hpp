// FuturesHolding: one futures contract as long and short tranches, kept apart by day. The
// fields are plain instance attributes (the engine and the state read them by name); the
// sums over the tranche lists run here on those lists, with the host's number kinds.
#pragma once
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/instance.hpp"
#include "cvt/model_state.hpp"
#include "cvt/pynum.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace futures {
namespace py = pybind11;
using cvt::Num;

inline Num zero() { return Num::of_int(0); }
using cvt::compare;
Num absolute(const Num &a);
// An int, or a float that is neither NaN nor infinite, held unboxed.
inline bool finite_unboxed(const Num &n) {
    return n.kind() == Num::Int || (n.kind() == Num::Float && std::isfinite(n.as_float()));
}

// The long side is made of the buy tranches, the short side of the sell tranches.
enum Side { LONG, SHORT };

inline py::object get(py::handle obj, py::handle name) {
    return cvt::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}
inline void set(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}
inline Num get_num(py::handle obj, py::handle name) { return Num::of(get(obj, name)); }

using cvt::invoke_method;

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

// Module-level names of the holding's imports, read at each use as a module reads its globals.
inline py::object global(py::handle name) { return cvt::global(name); }

// A member of the enumeration that a module global names, or that member's `value`, kept
// while the global names the same class (its members cannot change). One per use site, kept
// for the life of the process.
class EnumMember {
  public:
    EnumMember(const char *global_name, const char *member, bool value = false)
        : global_(global_name), member_(member), value_(value), cache_(new cvt::ByIdentity) {}
    py::handle get();

  private:
    const char *global_, *member_;
    bool value_;
    cvt::ByIdentity *cache_;
};

bool is_buy(py::handle side);
bool is_sell(py::handle side);
// `position_effect == POSITION_EFFECT.<name>`.
bool is_effect(py::handle position_effect, EnumMember &member);
// user_system_log.warn(text).
void warn(const std::string &text);

// One call of a member of the holding. What the call needs of the environment (the current
// environment itself, the contract's instrument record and multiplier, the broker's margin
// rates, the price the holding is valued at) is asked when first needed and kept for the rest
// of that call only: every call asks afresh.
class Ctx {
  public:
    explicit Ctx(py::handle self) : self(self) {}
    py::handle self;

    py::object env();
    py::object instrument();
    Num multiplier();
    py::object margin_rate(Side s);
    // last_price as the property answers it (after update_invalid_nan).
    Num last_price();

  private:
    py::object env_, instrument_, rates_[2];
    std::optional<Num> multiplier_, last_price_;
};

// The value of a property whose getter passes update_invalid_nan, from the getter's `raw`
// value: a finite float or an int passes the guard unchanged, anything else is read through
// the property itself.
Num guarded(Ctx &c, const Num &raw, py::handle name);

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

// Quantities, carrying values and margins (tranches.cpp).
Num list_quantity(py::handle list);
Num side_quantity(py::handle self, Side s);
// Value of a side's tranches at their carrying prices (old tranches first).
Num holding_cost(Ctx &c, Side s);
Num side_margin(Ctx &c, Side s);
Num margin(Ctx &c);

// Fills (tranches.cpp). A fill's fields are read once per call.
struct Fill {
    Fill(py::handle trade, py::object quantity, bool buy)
        : trade(trade), quantity(std::move(quantity)), buy(buy) {}
    py::handle trade;
    py::object quantity;
    bool buy;
    py::object price() {
        if (!price_)
            price_ = get(trade, CVT_STR("last_price"));
        return price_;
    }

  private:
    py::object price_;
};
// The fill's quantity and side.
Fill read_fill(py::handle trade);
py::object apply_trade(Ctx &c, py::handle trade);
enum class CloseOrder { TODAY_ONLY, TODAY_FIRST, BY_TYPE };
Num close(Ctx &c, Fill &fill, CloseOrder order);
Num realized_pnl(Ctx &c, py::handle cost_price, py::handle trade_price, py::handle side,
                 py::handle consumed);
py::object margin_of(Ctx &c, py::handle quantity, py::handle price);
py::object cal_close_today_amount(py::handle self, py::handle amount, py::handle side);
// Rolls the tranches into a new trading day.
void init_position(py::handle self);

// Measures (measures.cpp), each the value of the property of that name.
Num transaction_cost(py::handle self);
py::object open_orders(Ctx &c);
py::object order_quantity(Ctx &c, Side order_side, bool opening);
py::object closable_quantity(Ctx &c, Side s);
Num avg_holding_price(Ctx &c, Side s);
py::object market_value(Ctx &c);
py::object side_market_value(Ctx &c, Side s);
Num holding_pnl_of(Ctx &c, Side s);
Num pnl_of(Ctx &c, Side s);
// The property `name` of a side, as its wrapped getter answers it.
Num guarded_holding_pnl(Ctx &c, Side s);
Num guarded_pnl(Ctx &c, Side s);
py::object position_days(Ctx &c);
py::object avg_price(Ctx &c);
py::object cost(Ctx &c);
py::object profit_rate(Ctx &c);
py::object draw_down(Ctx &c);
py::object prev_settle_price(Ctx &c);
py::object markup(Ctx &c);
py::object last_price_raw(Ctx &c);
void update_settle_price(Ctx &c);

} // namespace futures
