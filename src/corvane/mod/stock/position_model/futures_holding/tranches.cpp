// The tranche lists: quantities, carrying values and margins, fills that open and close
// tranches, and the roll into a new trading day.
#include "cvt/unpack.hpp"
#include "holding.hpp"

#include <climits>
#include <cmath>
#include <string>

namespace futures {

// Fetches the current environment once and keeps it in the context; the other Ctx getters build on
// it, so each context queries the environment at most once while its cached value stays set.
py::object Ctx::env() {
    if (!env_)
        env_ = cvt::current_env();
    return env_;
}

// The instrument is looked up once per context through the environment's get_instrument, keyed by
// the holding's order book id.
py::object Ctx::instrument() {
    if (!instrument_)
        instrument_ = invoke_method(env(), CVT_STR("get_instrument"), order_book_id(self));
    return instrument_;
}

// Caches the contract multiplier from the cached instrument. tranche_value and closed_pnl read it
// once per tranche, so the lookup happens once.
Num Ctx::multiplier() {
    if (!multiplier_)
        multiplier_ = Num::of(get(instrument(), CVT_STR("contract_multiplier")));
    return *multiplier_;
}

// Each side has its own cache slot. The broker is asked with the string "long" or "short", so the
// long and short margin rates can differ.
py::object Ctx::margin_rate(Side s) {
    if (!rates_[s]) {
        py::object broker = get(env(), CVT_STR("broker"));
        rates_[s] = invoke_method(broker, CVT_STR("get_margin_rate"), order_book_id(self),
                                s == LONG ? CVT_STR("long") : CVT_STR("short"));
    }
    return rates_[s];
}

// A raw price that fails finite_unboxed is replaced by the holding's own last_price attribute, and
// that replacement is what gets cached.
Num Ctx::last_price() {
    if (!last_price_)
        last_price_ = guarded(*this, Num::of(last_price_raw(*this)), CVT_STR("last_price"));
    return *last_price_;
}

// Resolves the enum class by its global name through a shared cache. When value_ is set it returns
// the member's .value instead of the member, which lets it be compared with fields that hold the
// plain value.
py::handle EnumMember::get() {
    return cache_->get(global(py::str(global_)), [this](py::handle cls) {
        py::object result = futures::get(cls, py::str(member_));
        return value_ ? futures::get(result, CVT_STR("value")) : result;
    });
}

bool is_buy(py::handle side) {
    static EnumMember buy("SIDE", "BUY");
    return cvt::compare(side, buy.get(), Py_EQ);
}

bool is_sell(py::handle side) {
    static EnumMember sell("SIDE", "SELL");
    return cvt::compare(side, sell.get(), Py_EQ);
}

bool is_effect(py::handle position_effect, EnumMember &member) {
    return cvt::compare(position_effect, member.get(), Py_EQ);
}

// Negating LLONG_MIN would overflow, so that value and any non-int, non-float kind go through
// Python's abs() instead of the native fast paths.
Num absolute(const Num &a) {
    if (a.kind() == Num::Float)
        return Num::of_float(std::fabs(a.as_float()));
    if (a.kind() == Num::Int && a.as_int() != LLONG_MIN)
        return Num::of_int(a.as_int() < 0 ? -a.as_int() : a.as_int());
    return Num::of(cvt::steal(PyNumber_Absolute(a.object().ptr())));
}

// Keeps raw when finite_unboxed accepts it; otherwise falls back to the attribute of that name on
// the holding.
Num guarded(Ctx &c, const Num &raw, py::handle name) {
    return finite_unboxed(raw) ? raw : Num::of(get(c.self, name));
}

void warn(const std::string &text) {
    invoke_method(global(CVT_STR("user_system_log")), CVT_STR("warn"), py::str(text));
}

// Behaves like Python's `price, quantity = tranche`. Exact tuples and lists are read directly; any
// other iterable is walked item by item.
void unpack_tranche(py::handle tranche, py::object &price, py::object &quantity) {
    PyObject *t = tranche.ptr();
    if (PyTuple_CheckExact(t) || PyList_CheckExact(t)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(t);
        cvt::check_unpack(static_cast<std::size_t>(n), 2);
        price = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(t, 0));
        quantity = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(t, 1));
        return;
    }
    PyObject *it = PyObject_GetIter(t);
    // A TypeError from a type with no iteration support becomes Python's own "cannot unpack"
    // message. Errors raised inside a real __iter__ propagate unchanged.
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(t)->tp_iter &&
            !PySequence_Check(t)) {
            PyErr_Clear();
            throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(t)->tp_name +
                                 " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object values[3];
    std::size_t got = 0;
    // Reading at most three items is enough for check_unpack to report too many values without
    // draining a long iterator.
    while (got < 3) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            break;
        }
        values[got++] = py::reinterpret_steal<py::object>(item);
    }
    cvt::check_unpack(got, 2);
    price = values[0];
    quantity = values[1];
}

// Sums the second element of every tranche; an empty list yields zero.
Num list_quantity(py::handle list) {
    Num total = zero();
    each_tranche(list, [&](py::handle, py::handle quantity) { total = total + Num::of(quantity); });
    return total;
}

Num side_quantity(py::handle self, Side s) {
    Num old = list_quantity(get(self, old_list(s)));
    return old + list_quantity(get(self, today_list(s)));
}

namespace {

// Σ price × quantity × contract_multiplier over a side's tranches, old tranches first; with
// `at` the price of every tranche.
Num tranche_value(Ctx &c, Side s, const Num *at) {
    Num total = zero();
    auto add = [&](py::handle price, py::handle quantity) {
        // When `at` is given, each tranche's own price is ignored. Example with multiplier 10 and
        // tranches (10, 2) and (12, 1): 10·2·10 + 12·1·10 = 320.
        Num p = at ? *at : Num::of(price);
        total = total + p * Num::of(quantity) * c.multiplier();
    };
    each_tranche(get(c.self, old_list(s)), add);
    each_tranche(get(c.self, today_list(s)), add);
    return total;
}

} // namespace

Num holding_cost(Ctx &c, Side s) { return tranche_value(c, s, nullptr); }

// While settled, every tranche counts at the day's settle price.
Num side_margin(Ctx &c, Side s) {
    Num value = zero();
    if (cvt::truthy(get(c.self, CVT_STR("_is_settled")))) {
        Num settle = get_num(c.self, CVT_STR("_settle_price"));
        value = tranche_value(c, s, &settle);
    } else {
        value = holding_cost(c, s);
    }
    // The value is scaled by that side's margin rate. For example, 320 at a rate of 0.1 gives 32.
    return value * Num::of(c.margin_rate(s));
}

// Total margin is the sum of both sides, each at its own rate.
Num margin(Ctx &c) { return side_margin(c, LONG) + side_margin(c, SHORT); }

namespace {

// Realised profit of closing `consumed` contracts of a tranche carried at `cost_price`: a buy
// closes short tranches, any other side long ones.
Num closed_pnl(Ctx &c, bool buy, py::handle cost_price, py::handle trade_price,
               const Num &consumed) {
    // Example: a buy closing a short carried at 100 with a trade at 95, consuming 2 contracts with
    // multiplier 10, gives (100 − 95)·2·10 = 100.
    Num diff = buy ? Num::of(cost_price) - Num::of(trade_price)
                   : Num::of(trade_price) - Num::of(cost_price);
    return diff * consumed * c.multiplier();
}

} // namespace

Num realized_pnl(Ctx &c, py::handle cost_price, py::handle trade_price, py::handle side,
                 py::handle consumed) {
    return closed_pnl(c, is_buy(side), cost_price, trade_price, Num::of(consumed));
}

namespace {

// Exact lists are checked by size; other containers fall back to Python truthiness.
bool non_empty(py::handle list) {
    if (PyList_CheckExact(list.ptr()))
        return PyList_GET_SIZE(list.ptr()) > 0;
    return cvt::truthy(list);
}

// reinterpret_borrow takes its own reference before the slice deletion drops the list's reference,
// so the returned item stays alive.
py::object pop_last(py::handle list) {
    PyObject *l = list.ptr();
    if (PyList_CheckExact(l) && PyList_GET_SIZE(l) > 0) {
        const Py_ssize_t n = PyList_GET_SIZE(l);
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(l, n - 1));
        if (PyList_SetSlice(l, n - 1, n, nullptr) < 0)
            throw py::error_already_set();
        return item;
    }
    return invoke_method(list, CVT_STR("pop"));
}

// Builds a tranche as a (price, quantity) tuple, the shape unpack_tranche reads back.
py::object tranche(py::handle price, const Num &quantity) {
    return py::make_tuple(py::reinterpret_borrow<py::object>(price), quantity.object());
}

// What one closing fill consumes of the side it closes.
struct Closing {
    Ctx &c;
    Side side;  // of the tranches closed
    py::object trade_price;
    // left is the quantity of the fill still to close. It starts at the fill size and falls with
    // each booked tranche.
    Num left;
    // delta accumulates the realised profit of every tranche consumed by this fill.
    Num delta;

    void book(py::handle price, const Num &consumed) {
        left = left - consumed;
        // Closing short tranches means the fill was a buy, which is the flag closed_pnl expects.
        delta = delta + closed_pnl(c, side == SHORT, price, trade_price, consumed);
    }

    // Today's tranches, the oldest first; the rest of a partly used one goes back at the end.
    void today() {
        py::object list = get(c.self, today_list(side));
        py::object price, quantity;
        // open inserts new tranches at index 0, so popping from the end takes the oldest. A partly
        // used tranche's rest is appended back at the end and is taken first next time. Example:
        // with left 3 and tranche (100, 5), 3 are consumed and (100, 2) goes back.
        while (compare(left, zero(), Py_GT) && non_empty(list)) {
            unpack_tranche(pop_last(list), price, quantity);
            Num held = Num::of(quantity);
            Num consumed = held;
            if (compare(held, left, Py_GT)) {
                consumed = left;
                if (PyList_CheckExact(list.ptr())) {
                    if (PyList_Append(list.ptr(), tranche(price, held - left).ptr()) < 0)
                        throw py::error_already_set();
                } else {
                    invoke_method(list, CVT_STR("append"), tranche(price, held - left));
                }
            }
            book(price, consumed);
        }
    }

    // The one carried-over tranche; its rest becomes a new one-tranche list.
    void old() {
        // Only one tranche is popped. If it is fully consumed, the popped list remains as is; if
        // it is partly consumed, the list is replaced by one holding the rest.
        py::object list = get(c.self, old_list(side));
        if (!non_empty(list))
            return;
        py::object price, quantity;
        unpack_tranche(pop_last(list), price, quantity);
        Num held = Num::of(quantity);
        Num consumed = held;
        if (compare(held, left, Py_GT)) {
            consumed = left;
            py::list rest;
            rest.append(tranche(price, held - left));
            set(c.self, old_list(side), rest);
        }
        book(price, consumed);
    }
};

// Both members are compared by their .value, since they are created with the value flag.
bool futures_type(Ctx &c) {
    static EnumMember futures("INSTRUMENT_TYPE", "FUTURES", true);
    static EnumMember bond_futures("INSTRUMENT_TYPE", "BOND_FUTURES", true);
    py::object type = get(c.instrument(), CVT_STR("type"));
    return cvt::compare(type, futures.get(), Py_EQ) ||
           cvt::compare(type, bond_futures.get(), Py_EQ);
}

} // namespace

Fill read_fill(py::handle trade) {
    py::object quantity = get(trade, CVT_STR("last_quantity"));
    // buy is true only for SIDE.BUY; every other side counts as selling.
    return Fill{trade, quantity, is_buy(get(trade, CVT_STR("side")))};
}

Num close(Ctx &c, Fill &f, CloseOrder order) {
    // A buy closes short tranches, any other side long ones.
    Closing fill{c, f.buy ? SHORT : LONG, f.price(), Num::of(f.quantity), zero()};
    // BY_TYPE resolves to TODAY_FIRST for futures and bond futures and stays BY_TYPE (old first,
    // then today) for any other instrument type.
    if (order == CloseOrder::BY_TYPE)
        order = futures_type(c) ? CloseOrder::TODAY_FIRST : CloseOrder::BY_TYPE;
    if (order == CloseOrder::BY_TYPE) {
        fill.old();
        fill.today();
    } else {
        // TODAY_ONLY reaches here and never touches old tranches; only TODAY_FIRST falls back to
        // them for what is left.
        fill.today();
        if (order == CloseOrder::TODAY_FIRST && compare(fill.left, zero(), Py_GT))
            fill.old();
    }
    // A fill larger than the side closes what there is; the surplus is booked nowhere.
    if (compare(fill.left, zero(), Py_GT)) {
        warn(std::string(py::str(order_book_id(c.self))) + " 平仓数量超过" +
             (fill.side == LONG ? "LONG" : "SHORT") + "持仓，未平数量 " +
             std::string(py::str(fill.left.object())));
    }
    return fill.delta;
}

namespace {

// Adds amount to the numeric field on the holding, writes it back and returns the new total.
Num add_field(py::handle self, py::handle field, const Num &amount) {
    Num value = get_num(self, field) + amount;
    set(self, field, value.object());
    return value;
}

// quantity × the data proxy's contract_multiplier × price.
Num notional(Ctx &c, py::handle quantity, py::handle price) {
    // The multiplier here comes from the data proxy's instrument record, not from the context's
    // cached instrument.
    py::object data_proxy = get(c.env(), CVT_STR("data_proxy"));
    py::object inst = invoke_method(data_proxy, CVT_STR("instruments"), order_book_id(c.self));
    return Num::of(quantity) * Num::of(get(inst, CVT_STR("contract_multiplier"))) *
           Num::of(price);
}

py::object open(Ctx &c, Fill &f, Side s) {
    py::handle self = c.self, trade = f.trade;
    Num quantity = Num::of(f.quantity);
    Num avg = get_num(self, open_price_field(s));
    Num held = side_quantity(self, s);
    Num price = Num::of(f.price());
    // Nothing changes before the average: an empty open divides by zero here.
    Num new_avg = (avg * held + quantity * price) / (held + quantity);
    set(self, open_price_field(s), new_avg.object());
    add_field(self, cost_field(s), get_num(trade, CVT_STR("transaction_cost")));
    py::object list = get(self, today_list(s));
    py::object t = py::make_tuple(f.price(), f.quantity);
    // The new tranche goes to the front so that Closing::today, which pops from the end, always
    // closes the oldest first.
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Insert(list.ptr(), 0, t.ptr()) < 0)
            throw py::error_already_set();
    } else {
        invoke_method(list, CVT_STR("insert"), py::int_(0), t);
    }
    Num value = notional(c, f.quantity, f.price());
    // Returns the margin the new tranche ties up as a negative amount: notional times that side's
    // margin rate.
    return (Num::of_int(-1) * value * Num::of(c.margin_rate(s))).object();
}

} // namespace

py::object margin_of(Ctx &c, py::handle quantity, py::handle price) {
    // Returns the plain notional, quantity × multiplier × price, with no margin rate applied.
    return notional(c, quantity, price).object();
}

py::object apply_trade(Ctx &c, py::handle trade) {
    static EnumMember open_effect("POSITION_EFFECT", "OPEN");
    static EnumMember close_only_today("POSITION_EFFECT", "CLOSE_ONLY_TODAY");
    py::handle self = c.self;
    Fill fill{trade, get(trade, CVT_STR("last_quantity")), false};
    // The first trade on a holding stamps _position_days with the environment's calendar_dt; later
    // trades leave it alone.
    if (get(self, CVT_STR("_position_days")).is_none())
        set(self, CVT_STR("_position_days"), get(c.env(), CVT_STR("calendar_dt")));
    fill.buy = is_buy(get(trade, CVT_STR("side")));
    py::object position_effect = get(trade, CVT_STR("position_effect"));
    if (is_effect(position_effect, open_effect))
        return open(c, fill, fill.buy ? LONG : SHORT);
    const bool today_only = is_effect(position_effect, close_only_today);
    const Side closed = fill.buy ? SHORT : LONG;
    // Margin must be measured before closing so the difference captures what the close releases.
    // The transaction cost is charged to the side being closed.
    Num old_margin = margin(c);
    add_field(self, cost_field(closed), get_num(trade, CVT_STR("transaction_cost")));
    Num delta = close(c, fill, today_only ? CloseOrder::TODAY_ONLY : CloseOrder::BY_TYPE);
    add_field(self, realized_field(closed), delta);
    // The result is released margin plus realised profit. Example: margin falls from 50 to 20 with
    // delta 100, giving 130.
    return ((old_margin - margin(c)) + delta).object();
}

// The part of a closing amount that old tranches cannot cover, never below zero. A sell closes
// longs and anything else closes shorts. Example: amount 5 against 3 old gives 2; amount 2 against
// 3 old gives 0.
py::object cal_close_today_amount(py::handle self, py::handle amount, py::handle side) {
    const bool sell = is_sell(side);
    Num old = list_quantity(get(self, old_list(sell ? LONG : SHORT)));
    Num close_today = Num::of(amount) - old;
    if (compare(zero(), close_today, Py_GT))
        return py::int_(0);
    return close_today.object();
}

namespace {

// Futures may settle at or below 0; only a missing price keeps the carrying prices.
bool missing_settle(py::handle price) { return price.is_none() || cvt::is_nan(price); }

// The quantity-weighted carrying price of a side, for a day without a settle price.
py::object carrying_price(py::handle self, Side s, const Num &quantity) {
    Num value = zero();
    auto add = [&](py::handle price, py::handle q) { value = value + Num::of(price) * Num::of(q); };
    each_tranche(get(self, old_list(s)), add);
    each_tranche(get(self, today_list(s)), add);
    return (value / quantity).object();
}

} // namespace

// Rolls a holding into a new day. Each side collapses into a single old tranche at the settle
// price, or at its carrying price when no settle price is usable. Today's lists are emptied, and
// both costs and realised profits restart at 0.0.
void init_position(py::handle self) {
    py::object settle = get(self, CVT_STR("_settle_price"));
    PyObject *flag = PyObject_GetAttr(self.ptr(), CVT_STR("_settle_price_missing").ptr());
    // missing stays empty when the flag attribute is absent; any other lookup error is left to
    // cvt::or_missing.
    py::object missing = cvt::or_missing(flag, PyExc_AttributeError);
    // Without the flag (a restored holding) the 0.0 a holding starts with was never fetched.
    const bool keep_prices = missing ? cvt::truthy(missing) || missing_settle(settle)
                                     : missing_settle(settle) ||
                                           cvt::compare(settle, py::int_(0), Py_EQ);
    // A side with zero quantity still gets a tranche, (settle, 0), so each old list ends up
    // holding exactly one tranche.
    for (Side s : {LONG, SHORT}) {
        Num quantity = side_quantity(self, s);
        py::object price = settle;
        if (keep_prices && compare(quantity, zero(), Py_NE))
            price = carrying_price(self, s, quantity);
        py::list rebuilt;
        rebuilt.append(tranche(price, quantity));
        set(self, old_list(s), rebuilt);
    }
    for (Side s : {LONG, SHORT})
        set(self, today_list(s), py::list());
    for (py::handle field : {cost_field(LONG), cost_field(SHORT), realized_field(LONG),
                             realized_field(SHORT)})
        set(self, field, py::float_(0.0));
}

} // namespace futures
