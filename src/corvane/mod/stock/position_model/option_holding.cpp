// The position of one exchange-traded option contract in the option account: the buyer's and
// the writer's lots of the day and of earlier days, each opening fill's record, margins,
// profit, the day roll and the persisted state.
//
// Fields stay plain instance attributes (the account and tests set them directly, the state
// restores them as they come); arithmetic runs on the stored Python numbers in the written
// order, so an empty sum stays the integer 0 and NaN is carried as the host carries it.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/unpack.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using cvt::global;
using cvt::steal;

// ---------------------------------------------------------------------------------------
// Python-level operations on objects, in the host's own terms.

py::object get(py::handle obj, py::handle name) {
    // Same lookup as `obj.name`, descriptors included, so reading a property name here runs that
    // property's getter.
    return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// Same as `obj.name = value`; a failed assignment surfaces as the pending Python error thrown as a
// C++ exception.
void set(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

// Arithmetic goes through the number protocol, so int + int stays int, 0 + 1.5 gives 1.5, and a
// NaN operand flows through as the host computes it.
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object truediv(py::handle a, py::handle b) {
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// Reduces the host's `==` to a C++ bool; the operands' own equality decides.
bool eq(py::handle a, py::handle b) { return cvt::compare(a, b, Py_EQ); }

// A stored price holds a value when it equals itself; NaN is the one that does not.
bool holds_price(py::handle value) {
    // Exact floats are tested for NaN directly. Anything else is asked `value == value`, so its
    // own equality decides: float('nan') gives false, while 0.0 and 1.25 give true.
    if (PyFloat_CheckExact(value.ptr()))
        return !std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    return cvt::compare(value, value, Py_EQ);
}

// The fields of a holding, read from the instance's own namespace, where the host finds
// them first; a name it lacks is looked up as any attribute (class values, the base's errors).
// Taken for a run of reads with no calls out in between.
class Fields {
  public:
    // When the instance has no namespace dict, that error is dropped and every read falls back to
    // plain attribute lookup.
    explicit Fields(py::handle self) : self_(self) {
        PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (dict)
            dict_ = py::reinterpret_steal<py::object>(dict);
        else
            PyErr_Clear();
    }

    py::object operator()(py::handle name) const {
        if (dict_) {
            // A hit in the instance dict wins over anything on the class, including a property of
            // the same name. A miss with no error set falls through to normal attribute lookup.
            PyObject *value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
            if (value)
                return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred())
                throw py::error_already_set();
        }
        return get(self_, name);
    }

  private:
    py::handle self_;
    py::object dict_;
};

// One-off read through a fresh Fields, for callers that read a single field.
py::object field(py::handle self, py::handle name) { return Fields(self)(name); }

// Sums start from the integer 0, so summing no lots returns 0 and not 0.0.
py::object zero() { return steal(PyLong_FromLong(0)); }

// `obj.name(args...)`, the method looked up on `obj` as the call expression looks it up.
using cvt::invoke_method;

// `a, b = item`, with the host's errors for anything that is not two values.
std::pair<py::object, py::object> unpack2(py::handle item) {
    // Exact tuples and lists are read by index: their length is checked against the expected 2
    // first, so a three-item list fails before either item is taken.
    PyObject *o = item.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        const bool tuple = PyTuple_CheckExact(o);
        const Py_ssize_t n = tuple ? PyTuple_GET_SIZE(o) : PyList_GET_SIZE(o);
        cvt::check_unpack(static_cast<std::size_t>(n), 2);
        PyObject *a = tuple ? PyTuple_GET_ITEM(o, 0) : PyList_GET_ITEM(o, 0);
        PyObject *b = tuple ? PyTuple_GET_ITEM(o, 1) : PyList_GET_ITEM(o, 1);
        return {py::reinterpret_borrow<py::object>(a), py::reinterpret_borrow<py::object>(b)};
    }
    PyObject *it = PyObject_GetIter(o);
    if (!it) {
        // The host words its own error only for an object that cannot be iterated at all.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || Py_TYPE(o)->tp_iter || PySequence_Check(o))
            throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(o)->tp_name +
                             " object");
    }
    py::object iter = steal(it);
    // For a general iterable, at most three items are pulled: two to keep and one to detect a
    // surplus. An endless iterator therefore still ends here.
    py::object values[2];
    std::size_t got = 0;
    for (; got < 2; ++got) {
        PyObject *next = PyIter_Next(it);
        if (!next) {
            // A null from PyIter_Next with an error set is a failure inside the iterator. With no
            // error set, it is an early end, and the count seen so far goes to check_unpack.
            if (PyErr_Occurred())
                throw py::error_already_set();
            cvt::check_unpack(got, 2);
        }
        values[got] = steal(next);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        // A third item reports the surplus at once, without draining the rest of the iterator.
        cvt::check_unpack(3, 2);
    }
    if (PyErr_Occurred())
        throw py::error_already_set();
    return {std::move(values[0]), std::move(values[1])};
}

// `for item in iterable: f(item)`; a list is walked by index as its own iterator walks it.
template <typename F>
void for_each(py::handle iterable, F &&f) {
    PyObject *o = iterable.ptr();
    // The size is re-read on each step, so items appended during the walk are still visited, just
    // as the list's own iterator would visit them.
    if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
            f(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i)));
        return;
    }
    py::object it = steal(PyObject_GetIter(o));
    // A null from PyIter_Next ends the loop. The error check afterwards tells a normal end apart
    // from a failure inside the iterator.
    while (PyObject *next = PyIter_Next(it.ptr()))
        f(steal(next));
    if (PyErr_Occurred())
        throw py::error_already_set();
}

// `seq.insert(0, item)`, `seq.pop()`, `seq.append(item)`.
void insert_front(py::handle seq, py::handle item) {
    // New lots go to the front; pop() from the end then takes the oldest lot first.
    if (PyList_CheckExact(seq.ptr())) {
        if (PyList_Insert(seq.ptr(), 0, item.ptr()) < 0)
            throw py::error_already_set();
        return;
    }
    // Sequences that are not exact lists fall back to their own insert method.
    invoke_method(seq, CVT_STR("insert"), zero(), item);
}

// On an empty list, pop() raises IndexError, so callers check the list's truth first.
py::object pop_last(py::handle seq) { return invoke_method(seq, CVT_STR("pop")); }

void append(py::handle seq, py::handle item) {
    if (PyList_CheckExact(seq.ptr())) {
        if (PyList_Append(seq.ptr(), item.ptr()) < 0)
            throw py::error_already_set();
        return;
    }
    invoke_method(seq, CVT_STR("append"), item);
}

py::object pair(py::handle a, py::handle b) {
    // PyTuple_SET_ITEM takes over a reference, so each item's count is raised before it is stored.
    PyObject *t = PyTuple_New(2);
    if (!t)
        throw py::error_already_set();
    PyTuple_SET_ITEM(t, 0, a.inc_ref().ptr());
    PyTuple_SET_ITEM(t, 1, b.inc_ref().ptr());
    return steal(t);
}

// ---------------------------------------------------------------------------------------
// The names of one side, interned once: fields first, then the measures.

struct Side {
    // Private field names come first; they are set by the constructor and by set_state. The public
    // names after them are read back through attribute lookup, so their properties run.
    py::str old_list, today_list, history, avg_open, transaction_cost, realized, realized_before,
        avg_before, old_pnl;
    py::str old_quantity, today_quantity, quantity, holding_list, holding_cost, margin,
        close_order_quantity, avg_holding_price, realized_pnl, avg_before_settle, holding_pnl,
        daily_pnl, pnl, avg_open_price;
};

// For example, make_side("sell") yields "_sell_old_holding_list", "_history_sell_holding_list",
// "_old_sell_pnl" and the property name "sell_avg_holding_price".
Side make_side(const std::string &s) {
    auto n = [](const std::string &text) { return cvt::interned(text.c_str()); };
    Side side;
    side.old_list = n("_" + s + "_old_holding_list");
    side.today_list = n("_" + s + "_today_holding_list");
    side.history = n("_history_" + s + "_holding_list");
    side.avg_open = n("_" + s + "_avg_open_price");
    side.transaction_cost = n("_" + s + "_transaction_cost");
    side.realized = n("_" + s + "_realized_pnl");
    side.realized_before = n("_" + s + "_realized_pnl_before_settle");
    side.avg_before = n("_" + s + "_avg_holding_price_before_settle");
    side.old_pnl = n("_old_" + s + "_pnl");
    side.old_quantity = n(s + "_old_quantity");
    side.today_quantity = n(s + "_today_quantity");
    side.quantity = n(s + "_quantity");
    side.holding_list = n(s + "_holding_list");
    side.holding_cost = n("_" + s + "_holding_cost");
    side.margin = n(s + "_margin");
    side.close_order_quantity = n(s + "_close_order_quantity");
    side.avg_holding_price = n(s + "_avg_holding_price");
    side.realized_pnl = n(s + "_realized_pnl");
    side.avg_before_settle = n(s + "_avg_holding_price_before_settle");
    side.holding_pnl = n(s + "_holding_pnl");
    side.daily_pnl = n(s + "_daily_pnl");
    side.pnl = n(s + "_pnl");
    side.avg_open_price = n(s + "_avg_open_price");
    return side;
}

struct Sides {
    Side buy, sell;
};

const Sides &sides() {
    // Both sides' names are built and interned on first use, then shared by every later call.
    static cvt::Once<Sides> storage;
    return storage.get([] { return Sides{make_side("buy"), make_side("sell")}; });
}

const Side &buy() { return sides().buy; }
const Side &sell() { return sides().sell; }

// ---------------------------------------------------------------------------------------
// The engine.

py::object env() { return invoke_method(global(CVT_STR("Environment")), CVT_STR("get_instance")); }

// The instrument is looked up from the stored `_order_book_id` on every call; nothing is cached on
// the holding.
py::object instrument_of(py::handle env, py::handle self) {
    return invoke_method(env, CVT_STR("get_instrument"), field(self, CVT_STR("_order_book_id")));
}

// Fetches a member of SIDE by name, such as SIDE.BUY, for comparing with a trade's or an order's
// side.
py::object side_member(py::handle name) { return get(global(CVT_STR("SIDE")), name); }

// The contract multiplier comes from the instrument on each read, so every measure using it pays
// an instrument lookup.
py::object contract_multiplier(py::object self) {
    return get(instrument_of(env(), self), CVT_STR("contract_multiplier"));
}

// ---------------------------------------------------------------------------------------
// Quantities, costs, margins and profit.

py::object lots_quantity(py::handle lots) {
    // Adds the second item of each (price, quantity) lot. For example, [(2.0, 3), (1.5, 4)] gives
    // 7, and an empty list gives 0.
    py::object total = zero();
    for_each(lots, [&](py::object lot) { total = add(total, unpack2(lot).second); });
    return total;
}

// Both terms are properties that re-sum the lot lists, so the result always reflects the lists as
// they stand.
py::object quantity(py::object self, const Side &s) {
    return add(get(self, s.old_quantity), get(self, s.today_quantity));
}

// Walks the side's combined holding list, old lots then today's lots. Each lot adds price ×
// quantity × multiplier, so a lot (2.0, 3) with multiplier 100 adds 600.0.
py::object holding_cost(py::object self, const Side &s) {
    py::object cost = zero();
    for_each(get(self, s.holding_list), [&](py::object lot) {
        auto [price, qty] = unpack2(lot);
        cost = add(cost, mul(mul(price, qty), get(self, CVT_STR("contract_multiplier"))));
    });
    return cost;
}

// The unfilled quantity of the open orders of one order side that close.
py::object close_order_quantity(py::object self, py::handle order_side) {
    // Sums the unfilled quantity of the broker's open orders for this instrument.
    py::object total = zero();
    py::object orders = get(self, CVT_STR("open_orders"));
    for_each(orders, [&](py::object order) {
        // Orders on the other side are skipped. Of the rest, only CLOSE and CLOSE_TODAY count, so
        // an opening order on the same side adds nothing.
        if (!eq(get(order, CVT_STR("side")), side_member(order_side)))
            return;
        py::object effect = get(order, CVT_STR("offset_flag"));
        py::object effects = global(CVT_STR("POSITION_EFFECT"));
        if (eq(effect, get(effects, CVT_STR("CLOSE"))) ||
            eq(effect, get(effects, CVT_STR("CLOSE_TODAY"))))
            total = add(total, get(order, CVT_STR("unfilled_quantity")));
    });
    return total;
}

py::object avg_holding_price(py::object self, const Side &s) {
    // A flat side returns 0 instead of dividing by a zero quantity.
    if (eq(get(self, s.quantity), zero()))
        return zero();
    py::object per_contract =
        truediv(get(self, s.holding_cost), get(self, CVT_STR("contract_multiplier")));
    // Total cost is divided by the multiplier, then by the quantity. For example, cost 1500.0,
    // multiplier 100 and quantity 5 give 15.0 / 5 = 3.0.
    return truediv(per_contract, get(self, s.quantity));
}

// `_is_settled` is flipped only by the start_settlement and end_settlement hooks.
bool is_settled(py::handle self) { return cvt::truthy(field(self, CVT_STR("_is_settled"))); }

py::object realized_pnl(py::object self, const Side &s) {
    // While settled, this returns the copy taken by apply_settlement, because the live realized
    // field has been reset to 0.0 by then.
    return get(self, is_settled(self) ? s.realized_before : s.realized);
}

py::object avg_holding_price_before_settle(py::object self, const Side &s) {
    // While settled, this returns the price saved by record_holding_price, not the average over
    // the lots rebuilt at the settle price.
    return get(self, is_settled(self) ? s.avg_before : s.avg_holding_price);
}

py::object holding_pnl(py::object self, const Side &s, bool writer) {
    // The writer gains when the price falls. For example, average 2.0, last 1.5, quantity 3 and
    // multiplier 100 give 0.5 × 3 × 100 = 150.0 for the writer and −150.0 for a buyer.
    py::object difference =
        writer ? sub(get(self, s.avg_before_settle), get(self, CVT_STR("last_price")))
               : sub(get(self, CVT_STR("last_price")), get(self, s.avg_before_settle));
    return mul(mul(difference, get(self, s.quantity)), get(self, CVT_STR("contract_multiplier")));
}

py::object daily_pnl(py::object self, const Side &s) {
    // Holding profit plus the day's realized profit, both read as properties.
    return add(get(self, s.holding_pnl), get(self, s.realized_pnl));
}

py::object cumulative_pnl(py::object self, const Side &s) {
    // While settled, the stored earlier-days profit is returned alone. apply_settlement folds the
    // day into `_old_*_pnl`, so adding daily_pnl again would count that day twice.
    if (is_settled(self))
        return field(self, s.old_pnl);
    return add(field(self, s.old_pnl), get(self, s.daily_pnl));
}

py::object realtime_daily_pnl(py::object self) {
    // Uses the live average holding price and quantities, not the before-settle copies.
    py::handle last = CVT_STR("last_price"), multiplier = CVT_STR("contract_multiplier");
    py::object buy_term = mul(
        mul(sub(get(self, last), get(self, buy().avg_holding_price)), get(self, buy().quantity)),
        get(self, multiplier));
    py::object sell_term = mul(
        mul(sub(get(self, sell().avg_holding_price), get(self, last)), get(self, sell().quantity)),
        get(self, multiplier));
    // Adds the raw realized fields, which apply_settlement resets to 0.0, rather than the
    // realized_pnl properties; this is why the figure drops to zero after settlement.
    py::object total = add(add(buy_term, sell_term), field(self, buy().realized));
    return add(total, field(self, sell().realized));
}

// quantity × last price × contract multiplier, left to right.
py::object valued(py::object self, py::handle quantity) {
    // Quantity × last price × multiplier, in that order. For example, 4 × 1.25 × 100 = 500.0.
    return mul(mul(quantity, get(self, CVT_STR("last_price"))),
               get(self, CVT_STR("contract_multiplier")));
}

// A previous settle price of 0 has no change to report: NaN rather than a division error.
py::object markup(py::object self) {
    // prev_settle_price is a property that asks the data source; it is read twice here, once for
    // the change and once for the divisor.
    py::object change =
        sub(get(self, CVT_STR("last_price")), get(self, CVT_STR("prev_settle_price")));
    py::object prev = get(self, CVT_STR("prev_settle_price"));
    // A zero previous settle price returns the class's NaN. Otherwise, last 1.1 and previous 1.0
    // give (1.1 − 1.0) / 1.0, about 0.1.
    if (eq(prev, zero()))
        return get(self, CVT_STR("NaN"));
    return truediv(change, prev);
}

// Snapshots both live average holding prices. Once `_is_settled` is true, holding_pnl reads these
// copies instead.
void record_holding_price(py::object self) {
    set(self, buy().avg_before, get(self, buy().avg_holding_price));
    set(self, sell().avg_before, get(self, sell().avg_holding_price));
}

// ---------------------------------------------------------------------------------------
// Prices, trading-day phases and expiry.

py::object last_price(py::object self) {
    // Picks a price by trading-day phase. A stored price is used only while it holds a value, so a
    // stored NaN falls through to the data source. The phase flags are read from the instance
    // fields, and the first flag set decides.
    py::object e = env();
    py::object instrument = instrument_of(e, self);
    const Fields fields(self);
    auto stored_or = [&](py::handle name, auto &&fetch) -> py::object {
        // `stored_or` returns the stored field unless it is NaN, and only then calls `fetch`. The
        // fallback is therefore queried only when needed.
        py::object stored = fields(name);
        return holds_price(stored) ? stored : fetch();
    };
    auto settle_at = [&](py::handle dt) {
        return invoke_method(get(e, CVT_STR("data_source")), CVT_STR("get_settle_price"), instrument, dt);
    };
    auto pre_trade_dt = [&]() {
        return invoke_method(get(e, CVT_STR("data_source")), CVT_STR("get_pre_trade_date"),
                    get(e, CVT_STR("calendar_dt")));
    };
    // Settled: the stored settle price, or else the settle price at the current calendar datetime.
    if (cvt::truthy(fields(CVT_STR("_is_settled"))))
        return stored_or(CVT_STR("_settle_price"),
                         [&] { return settle_at(get(e, CVT_STR("calendar_dt"))); });
    // Pre-before-trading: the stored last price, or else the settle price of the previous trading
    // date.
    if (cvt::truthy(fields(CVT_STR("_is_pre_before_trading")))) {
        py::object dt = pre_trade_dt();
        return stored_or(CVT_STR("_last_price"), [&] { return settle_at(dt); });
    }
    // Before trading: the stored settle price, or else the previous trading date's settle price.
    if (cvt::truthy(fields(CVT_STR("_is_before_trading")))) {
        py::object dt = pre_trade_dt();
        return stored_or(CVT_STR("_settle_price"), [&] { return settle_at(dt); });
    }
    // During trading: the stored last price, or else the price board's open price for the bar.
    return stored_or(CVT_STR("_last_price"), [&] {
        return invoke_method(get(e, CVT_STR("price_board")), CVT_STR("get_open_price"),
                    field(self, CVT_STR("_order_book_id")));
    });
}

// Asked of the data source on every read, at the current calendar datetime.
py::object prev_settle_price(py::object self) {
    py::object e = env();
    py::object instrument = instrument_of(e, self);
    return invoke_method(get(e, CVT_STR("data_source")), CVT_STR("get_pre_settle_price"), instrument,
                get(e, CVT_STR("calendar_dt")));
}

// Compares only the calendar dates of the trading datetime and the expiry.
py::object is_expired(py::object self) {
    py::object expiry_date = get(instrument_of(env(), self), CVT_STR("expiry_date"));
    py::object current_date = get(env(), CVT_STR("trading_dt"));
    // The host's equality result is returned as it is. A trading date past expiry compares unequal
    // and so gives False.
    return cvt::rich_compare(invoke_method(current_date, CVT_STR("date")),
                             invoke_method(expiry_date, CVT_STR("date")), Py_EQ);
}

void update_last_price(py::object self) {
    // A NaN from the price board leaves the earlier `_last_price` in place.
    py::object price = invoke_method(get(env(), CVT_STR("price_board")), CVT_STR("get_open_price"),
                            field(self, CVT_STR("_order_book_id")));
    if (holds_price(price))
        set(self, CVT_STR("_last_price"), price);
}

void update_settle_price(py::object self) {
    py::object e = env();
    py::object instrument = instrument_of(e, self);
    // The settle price at the current calendar datetime; as with the last price, a NaN answer
    // leaves the stored value untouched.
    py::object price = invoke_method(get(e, CVT_STR("data_source")), CVT_STR("get_settle_price"), instrument,
                            get(e, CVT_STR("calendar_dt")));
    if (holds_price(price))
        set(self, CVT_STR("_settle_price"), price);
}

// ---------------------------------------------------------------------------------------
// Fills, closing and the day roll.

py::object margin_of(py::object self, py::object quantity, py::object price) {
    // Quantity × multiplier × price. For example, 2 contracts at 1.5 with multiplier 100 give
    // 300.0.
    return mul(mul(quantity, get(self, CVT_STR("contract_multiplier"))), price);
}

py::object cal_realized_pnl(py::object self, py::object cost_price, py::object trade_price,
                            py::object side, py::object consumed_quantity) {
    // A BUY trade closes written lots, so profit is cost minus trade price. A writer who opened at
    // 2.0 and buys back 3 at 1.2 with multiplier 100 gains 0.8 × 3 × 100, about 240.
    py::object difference = eq(side, side_member(CVT_STR("BUY"))) ? sub(cost_price, trade_price)
                                                                  : sub(trade_price, cost_price);
    return mul(mul(difference, consumed_quantity), get(self, CVT_STR("contract_multiplier")));
}

// Consumes the closed side's lots, the old lot first, then today's oldest first; whatever
// the lots cannot cover is dropped.
py::object close_holding(py::object self, py::object trade) {
    // `left` counts the trade quantity still to be matched; `delta` accumulates realized profit.
    py::object left = get(trade, CVT_STR("last_quantity"));
    py::object delta = zero();
    // A buy closes the writer's lots, and a sell closes the buyer's lots.
    const Side &closed =
        eq(get(trade, CVT_STR("side")), side_member(CVT_STR("BUY"))) ? sell() : buy();
    auto book = [&](py::handle cost_price, py::handle consumed) {
        left = sub(left, consumed);
        // Realized profit is computed through the `_cal_realized_pnl` method looked up on self, so
        // an override of it on a subclass applies.
        delta = add(delta,
                    invoke_method(self, CVT_STR("_cal_realized_pnl"), cost_price,
                         get(trade, CVT_STR("last_price")), get(trade, CVT_STR("side")), consumed));
    };

    // Only the last entry of the old-lot list is consumed. After settlement, that list holds one
    // lot.
    py::object old_lots = field(self, closed.old_list);
    if (cvt::truthy(old_lots)) {
        auto [old_price, old_quantity] = unpack2(pop_last(old_lots));
        py::object consumed = old_quantity;
        // When the old lot is bigger than the trade, only `left` is taken, and the list is rebuilt
        // holding the remainder. For example, lot (2.0, 5) with trade 3 leaves [(2.0, 2)].
        if (cvt::compare(old_quantity, left, Py_GT)) {
            consumed = left;
            py::list rest;
            rest.append(pair(old_price, sub(old_quantity, left)));
            set(self, closed.old_list, rest);
        }
        book(old_price, consumed);
    }
    // Today's lots are taken oldest first until the trade is matched or the list runs out. Any
    // quantity still left after that adds no profit.
    while (true) {
        if (cvt::compare(left, zero(), Py_LE))
            break;
        py::object today = field(self, closed.today_list);
        if (!cvt::truthy(today))
            break;
        // The list is re-read each pass, then the oldest lot (at the end) is popped.
        auto [oldest_price, oldest_quantity] = unpack2(pop_last(today));
        py::object consumed = oldest_quantity;
        if (cvt::compare(oldest_quantity, left, Py_GT)) {
            consumed = left;
            // A partly used lot goes back at the end, so it stays the oldest. For example, with
            // `left` 2, lot (1.5, 4) is consumed by 2 and (1.5, 2) is appended.
            append(field(self, closed.today_list), pair(oldest_price, sub(oldest_quantity, left)));
        }
        book(oldest_price, consumed);
    }
    return delta;
}

void add_to(py::object self, py::handle name, py::handle amount) {
    // In-place add, then rebinding. For the stored numbers, this is plain addition stored back
    // into the field.
    py::object current = field(self, name);
    set(self, name, steal(PyNumber_InPlaceAdd(current.ptr(), amount.ptr())));
}

py::object open_lot(py::object self, py::object trade, py::object trade_quantity,
                    py::object avg_commission, const Side &opened) {
    // Reads the average and the quantity before the new lot is inserted, since quantity is summed
    // from the lists. For example, average 2.0 over 3 contracts is worth 6.0.
    py::object held = mul(field(self, opened.avg_open), get(self, opened.quantity));
    py::object value = add(held, mul(trade_quantity, get(trade, CVT_STR("last_price"))));
    set(self, opened.avg_open, truediv(value, add(get(self, opened.quantity), trade_quantity)));
    add_to(self, opened.transaction_cost, get(trade, CVT_STR("transaction_cost")));
    // The new lot goes to the front of today's list and, as a 4-tuple, to the history list.
    insert_front(field(self, opened.today_list),
                 pair(get(trade, CVT_STR("last_price")), trade_quantity));
    // Each history entry is (fill price, quantity, trading datetime, commission per contract).
    insert_front(field(self, opened.history),
                 py::make_tuple(get(trade, CVT_STR("last_price")), trade_quantity,
                                get(env(), CVT_STR("trading_dt")), avg_commission));
    py::object margin =
        invoke_method(self, CVT_STR("_margin_of"), trade_quantity, get(trade, CVT_STR("last_price")));
    // Opening returns minus the new lot's value as computed by `_margin_of`.
    return mul(steal(PyLong_FromLong(-1)), margin);
}

py::object close_lots(py::object self, py::object trade, const Side &closed, py::handle realized) {
    // Margin is read before the lots are consumed, because it is computed from the lists that
    // `_close_holding` shortens.
    py::object old_margin = get(self, CVT_STR("margin"));
    add_to(self, closed.transaction_cost, get(trade, CVT_STR("transaction_cost")));
    py::object delta_realized_pnl = invoke_method(self, CVT_STR("_close_holding"), trade);
    add_to(self, realized, delta_realized_pnl);
    // Margin released by the close is before minus after. For example, 500.0 − 200.0 = 300.0.
    return sub(old_margin, get(self, CVT_STR("margin")));
}

py::object apply_trade(py::object self, py::object trade) {
    py::object trade_quantity = get(trade, CVT_STR("last_quantity"));
    // Commission per contract is worked out before the branch, so a zero quantity raises the
    // host's division error before any field changes.
    py::object avg_commission = truediv(get(trade, CVT_STR("commission")), trade_quantity);
    const bool is_buy = eq(get(trade, CVT_STR("side")), side_member(CVT_STR("BUY")));
    const Side &own = is_buy ? buy() : sell();
    const Side &other = is_buy ? sell() : buy();
    py::object effect = get(trade, CVT_STR("position_effect"));
    // Opening adds to the trade's own side.
    if (eq(effect, get(global(CVT_STR("POSITION_EFFECT")), CVT_STR("OPEN"))))
        return open_lot(self, trade, trade_quantity, avg_commission, own);
    // Anything that is not OPEN closes the opposite side, and the profit is booked to that side's
    // realized field.
    return close_lots(self, trade, other, other.realized);
}

py::object cal_close_today_amount(py::object self, py::object trade_amount, py::object trade_side) {
    // A SELL trade closes the buyer's lots, and a BUY trade closes the writer's lots.
    const Side &closed = eq(trade_side, side_member(CVT_STR("SELL"))) ? buy() : sell();
    py::object amount = sub(trade_amount, get(self, closed.old_quantity));
    // The part of the trade beyond the old quantity, floored at 0. For example, old 3 with trade 5
    // gives 2, while trade 2 gives −1 and so 0.
    return cvt::compare(zero(), amount, Py_GT) ? zero() : amount;
}

void apply_settlement(py::object self) {
    set(self, buy().realized_before, field(self, buy().realized));
    set(self, sell().realized_before, field(self, sell().realized));
    // The day's profit is folded in before the realized fields are zeroed and the lots rebuilt,
    // because daily_pnl reads both.
    add_to(self, buy().old_pnl, get(self, buy().daily_pnl));
    add_to(self, sell().old_pnl, get(self, sell().daily_pnl));
    py::object e = env();
    py::object data_proxy = get(e, CVT_STR("data_proxy"));
    py::object trading_date = get(e, CVT_STR("calendar_dt"));
    // The settle price comes from the data proxy for the instrument at the current calendar
    // datetime.
    py::object settle_price = invoke_method(data_proxy, CVT_STR("get_settle_price"),
                                   get(self, CVT_STR("order_book_id")), trading_date);
    // Each side collapses to one old lot at the settle price with its full quantity; a flat side
    // gets (settle, 0). Each quantity is read before its side's lists are replaced.
    for (const Side *s : {&buy(), &sell()}) {
        py::list lots;
        lots.append(pair(settle_price, get(self, s->quantity)));
        set(self, s->old_list, lots);
    }
    set(self, buy().today_list, py::list());
    set(self, sell().today_list, py::list());
    set(self, buy().realized, py::float_(0.0));
    set(self, sell().realized, py::float_(0.0));
}

// ---------------------------------------------------------------------------------------
// Construction, persisted state and result rows.

// The fields in the order the constructor sets them, with their starting values.
enum class Start { Lots, Zero, False, NaN };

// One field set by the constructor, with the kind of starting value it gets.
struct Field {
    const char *name;
    Start start;
};

// Every list field starts as its own empty list, and every number starts at 0.0. `_settle_price`
// starts as the class's NaN, so last_price fetches a price until one is stored.
const Field kFields[] = {
    {"_buy_old_holding_list", Start::Lots},
    {"_sell_old_holding_list", Start::Lots},
    {"_buy_today_holding_list", Start::Lots},
    {"_sell_today_holding_list", Start::Lots},
    {"_buy_avg_open_price", Start::Zero},
    {"_sell_avg_open_price", Start::Zero},
    {"_buy_transaction_cost", Start::Zero},
    {"_sell_transaction_cost", Start::Zero},
    {"_history_buy_holding_list", Start::Lots},
    {"_history_sell_holding_list", Start::Lots},
    {"_is_settled", Start::False},
    {"_is_pre_before_trading", Start::False},
    {"_is_before_trading", Start::False},
    {"_settle_price", Start::NaN},
    {"_buy_realized_pnl_before_settle", Start::Zero},
    {"_sell_realized_pnl_before_settle", Start::Zero},
    {"_buy_realized_pnl", Start::Zero},
    {"_sell_realized_pnl", Start::Zero},
    {"_buy_avg_holding_price_before_settle", Start::Zero},
    {"_sell_avg_holding_price_before_settle", Start::Zero},
    {"_old_buy_pnl", Start::Zero},
    {"_old_sell_pnl", Start::Zero},
};

void init(py::object self, py::object order_book_id) {
    // Runs `super(OptionHolding, self).__init__(order_book_id)` first, so the base class sets up
    // its own state before these fields are written.
    py::handle super(reinterpret_cast<PyObject *>(&PySuper_Type));
    get(super(global(CVT_STR("OptionHolding")), self), CVT_STR("__init__"))(order_book_id);
    for (const Field &f : kFields) {
        py::object value;
        switch (f.start) {
        case Start::Lots:
            // A new list is made each time, so no two fields or instances share one.
            value = py::list();
            break;
        case Start::Zero:
            value = py::float_(0.0);
            break;
        case Start::False:
            value = py::bool_(false);
            break;
        case Start::NaN:
            // NaN is read from the instance, so a value set on a subclass is the one stored.
            value = get(self, CVT_STR("NaN"));
            break;
        }
        set(self, py::str(f.name), value);
    }
}

// The state keys after "order_book_id", in order; each restores the field of the same name
// with a leading underscore, except "last_price", which holds the value of the property and
// restores `_last_price`.
const char *const kStateKeys[] = {"last_price",
                                  "buy_old_holding_list",
                                  "sell_old_holding_list",
                                  "buy_today_holding_list",
                                  "sell_today_holding_list",
                                  "buy_avg_open_price",
                                  "sell_avg_open_price",
                                  "buy_transaction_cost",
                                  "sell_transaction_cost",
                                  "history_buy_holding_list",
                                  "history_sell_holding_list",
                                  "is_settled",
                                  "is_pre_before_trading",
                                  "is_before_trading",
                                  "buy_realized_pnl_before_settle",
                                  "sell_realized_pnl_before_settle",
                                  "buy_realized_pnl",
                                  "sell_realized_pnl",
                                  "buy_avg_holding_price_before_settle",
                                  "sell_avg_holding_price_before_settle",
                                  "old_buy_pnl",
                                  "old_sell_pnl"};

// `key` is the state key, `field` is that key with a leading underscore, and `lots` marks a list
// that get_state copies.
struct StateEntry {
    py::str key, field;
    bool lots;
};

const std::vector<StateEntry> &state_entries() {
    static cvt::Once<std::vector<StateEntry>> storage;
    return storage.get([] {
        std::vector<StateEntry> entries;
        for (const char *key : kStateKeys) {
            const std::string k(key);
            // A key ending in "_list" marks a lot list. "buy_old_holding_list" is one;
            // "is_settled" is not.
            const bool lots = k.size() > 5 && k.compare(k.size() - 5, 5, "_list") == 0;
            entries.push_back({cvt::interned(key), cvt::interned(("_" + k).c_str()), lots});
        }
        return entries;
    });
}

// Stores into the dict directly; a failure surfaces as the pending Python error.
void put(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

// "order_book_id" comes first, read from the `_order_book_id` field.
py::dict get_state(py::object self) {
    py::dict state;
    put(state, CVT_STR("order_book_id"), field(self, CVT_STR("_order_book_id")));
    const std::vector<StateEntry> &entries = state_entries();
    // "last_price" comes first and is the one value that calls out.
    put(state, entries[0].key, get(self, CVT_STR("last_price")));
    const Fields fields(self);
    // The remaining values are read from the instance fields, without running properties.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        py::object value = fields(entries[i].field);
        // A copy: the holding goes on changing its own lists after the state is taken.
        put(state, entries[i].key, entries[i].lots ? steal(PySequence_List(value.ptr())) : value);
    }
    return state;
}

// Every key is read before any field is written, so a state that lacks one changes nothing.
void set_state(py::object self, py::object state) {
    // The id check is an assertion: skipped, with its key unread, when they are disabled.
    if (!cvt::truthy(get(cvt::lookup(CVT_STR("sys"), CVT_STR("flags")), CVT_STR("optimize")))) {
        // The saved id must equal the holding's own; a mismatch raises AssertionError before
        // anything is read or written.
        py::object saved_id = steal(PyObject_GetItem(state.ptr(), CVT_STR("order_book_id").ptr()));
        if (!eq(field(self, CVT_STR("_order_book_id")), saved_id)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
    }
    const std::vector<StateEntry> &entries = state_entries();
    std::vector<py::object> values;
    values.reserve(entries.size());
    // A missing key raises from here, before any field is set.
    for (const StateEntry &entry : entries)
        values.push_back(steal(PyObject_GetItem(state.ptr(), entry.key.ptr())));
    // Restored lists are stored as the state's own objects, not as copies.
    for (std::size_t i = 0; i < entries.size(); ++i)
        set(self, entries[i].field, values[i]);
}

// One result row for one side. pos_value is quantity × last price × multiplier, and margin is that
// side's holding cost.
py::dict position_row(py::object self, const Side &s, py::handle markup_value,
                      const char *direction) {
    py::dict row;
    row[CVT_STR("symbol_ty")] = py::str("CUSTOM");
    row[CVT_STR("asset_code")] = get(self, CVT_STR("order_book_id"));
    row[CVT_STR("profit_and_loss")] = get(self, s.pnl);
    row[CVT_STR("avg_price")] = get(self, s.avg_open_price);
    row[CVT_STR("close_price")] = get(self, CVT_STR("last_price"));
    row[CVT_STR("pos_amount")] = get(self, s.quantity);
    // Uses the same left-to-right order as market_value.
    row[CVT_STR("pos_value")] = valued(self, get(self, s.quantity));
    row[CVT_STR("pos_type")] = py::str("OPTION");
    row[CVT_STR("pos_direction")] = py::str(direction);
    row[CVT_STR("margin")] = get(self, s.margin);
    row[CVT_STR("markup")] = markup_value;
    return row;
}

py::list output_json(py::object self) {
    // markup asks the data source, so it is read once and shared by both rows.
    py::object markup_value = get(self, CVT_STR("markup"));
    py::dict buyer = position_row(self, buy(), markup_value, "LONG");
    py::dict writer = position_row(self, sell(), markup_value, "SHORT");
    py::list rows;
    // Only sides with a non-zero quantity are kept, buyer first; when both sides are flat, the
    // list is empty.
    for (py::dict row : {buyer, writer})
        if (cvt::compare(row[py::str("pos_amount")], zero(), Py_NE))
            rows.append(row);
    return rows;
}

// ---------------------------------------------------------------------------------------

template <typename G>
void prop(cvt::ClassBuilder &cls, const char *name, G getter, const char *doc = nullptr) {
    // Every property here is read-only; the fields behind them are plain attributes that callers
    // set directly.
    cls.def_property_readonly(name, std::move(getter), doc);
}

// The same measure for both sides, with the buyer's and the writer's documentation texts.
void side_props(cvt::ClassBuilder &cls, const char *buy_name, const char *sell_name,
                py::object (*measure)(py::object, const Side &), const char *buy_doc,
                const char *sell_doc) {
    // Each lambda captures the measure function and binds its own side, so the pair differs only
    // in which names are read.
    prop(cls, buy_name, [measure](py::object self) { return measure(self, buy()); }, buy_doc);
    prop(cls, sell_name, [measure](py::object self) { return measure(self, sell()); }, sell_doc);
}

void define_option_holding(py::module_ &m) {
    // The class derives from the BasePosition global, which must be bound before this runs.
    cvt::ClassBuilder cls(m, "OptionHolding", py::make_tuple(global(CVT_STR("BasePosition"))));
    // An empty `__abandon_properties__` list, and `__repr__` taken from the host's property_repr.
    cls.attr("__abandon_properties__", py::list());
    cls.attr("__repr__", global(CVT_STR("property_repr")));
    cls.def("__init__", &init, py::arg("self"), py::arg("order_book_id"));
    cls.def("get_state", &get_state, py::arg("self"));
    cls.def("set_state", &set_state, py::arg("self"), py::arg("state"));

    // Read from the instance field, the same value the order_book_id lookups use.
    prop(cls, "symbol", [](py::object self) { return field(self, CVT_STR("_order_book_id")); });
    prop(cls, "type", [](py::object self) {
        return get(get(global(CVT_STR("DEFAULT_ACCOUNT_TYPE")), CVT_STR("OPTION")),
                   CVT_STR("name"));
    });
    prop(cls, "option_type",
         [](py::object self) { return get(instrument_of(env(), self), CVT_STR("option_type")); });
    prop(cls, "datetime", [](py::object self) { return get(env(), CVT_STR("calendar_dt")); });
    // The multiplier property is what every cost, margin and profit measure reads back.
    prop(cls, "contract_multiplier", &contract_multiplier);
    prop(cls, "strike_price",
         [](py::object self) { return get(instrument_of(env(), self), CVT_STR("strike_price")); });
    prop(
        cls, "transaction_cost",
        [](py::object self) {
            // Adds the two sides' accumulated transaction costs from the fields.
            return add(field(self, buy().transaction_cost), field(self, sell().transaction_cost));
        },
        "手续费");
    prop(
        cls, "open_orders",
        [](py::object self) {
            return invoke_method(get(env(), CVT_STR("broker")), CVT_STR("get_open_orders"),
                        get(self, CVT_STR("order_book_id")));
        },
        "获取未成交的订单");
    side_props(
        cls, "buy_holding_list", "sell_holding_list",
        [](py::object self, const Side &s) {
            // Old lots followed by today's lots, as a new concatenated sequence. Callers that
            // change this result do not change the fields.
            return add(field(self, s.old_list), field(self, s.today_list));
        },
        "所有买方向的持仓列表", "所有卖方向的持仓列表");
    side_props(cls, "_buy_holding_cost", "_sell_holding_cost", &holding_cost,
               "买方向持仓总值（只在买入和结算时更新）", "卖方向持仓总值（只在卖出和结算时更新）");
    // A side's margin is its holding cost: the full value of its lots at their own prices.
    side_props(
        cls, "buy_margin", "sell_margin",
        [](py::object self, const Side &s) { return get(self, s.holding_cost); },
        "买方向持仓保证金", "卖方向持仓保证金");
    prop(
        cls, "margin",
        [](py::object self) { return add(get(self, buy().margin), get(self, sell().margin)); },
        "保证金");
    side_props(
        cls, "buy_old_quantity", "sell_old_quantity",
        [](py::object self, const Side &s) { return lots_quantity(field(self, s.old_list)); },
        "买方向昨仓", "卖方向昨仓");
    side_props(
        cls, "buy_today_quantity", "sell_today_quantity",
        [](py::object self, const Side &s) { return lots_quantity(field(self, s.today_list)); },
        "买方向今仓", "卖方向今仓");
    // Built from the old and today quantity properties, which re-sum the lists.
    side_props(cls, "buy_quantity", "sell_quantity", &quantity, "买方向持仓", "卖方向持仓");
    prop(
        cls, "buy_close_order_quantity",
        [](py::object self) { return close_order_quantity(self, CVT_STR("BUY")); },
        "买方向平仓挂单量");
    prop(
        cls, "sell_close_order_quantity",
        [](py::object self) { return close_order_quantity(self, CVT_STR("SELL")); },
        "卖方向平仓挂单量");
    prop(
        cls, "closable_buy_quantity",
        [](py::object self) {
            // The buyer's closable quantity subtracts the unfilled sell-side close orders, because
            // selling is what closes a buy. The writer's figure mirrors this.
            return sub(get(self, buy().quantity), get(self, sell().close_order_quantity));
        },
        "可平买方向持仓");
    prop(
        cls, "closable_sell_quantity",
        [](py::object self) {
            return sub(get(self, sell().quantity), get(self, buy().close_order_quantity));
        },
        "可平卖方向持仓");
    side_props(cls, "buy_avg_holding_price", "sell_avg_holding_price", &avg_holding_price,
               "买方向持仓均价：买方向持仓总值 / 合约乘数 / 买方向持仓",
               "卖方向持仓均价：卖方向持仓总值 / 合约乘数 / 卖方向持仓");
    side_props(cls, "buy_realized_pnl", "sell_realized_pnl", &realized_pnl, "当日买方向平仓盈亏",
               "当日卖方向平仓盈亏");
    prop(cls, "realtime_daily_pnl", &realtime_daily_pnl, "与daily_pnl不同，结算后会清零");
    side_props(cls, "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle",
               &avg_holding_price_before_settle, "用于结算时计算的结算前的买方向开仓均价",
               "用于结算时计算的结算前的卖方向开仓均价");
    prop(
        cls, "buy_holding_pnl", [](py::object self) { return holding_pnl(self, buy(), false); },
        "当日买方向持仓盈亏：(最新价 - 当日买方向持仓均价) * 买方向持仓 * 合约乘数");
    prop(
        cls, "sell_holding_pnl", [](py::object self) { return holding_pnl(self, sell(), true); },
        "当日卖方向持仓总盈亏：(当日卖方向持仓均价 - 最新价) * 卖方向持仓 * 合约乘数");
    side_props(cls, "buy_daily_pnl", "sell_daily_pnl", &daily_pnl, "当日买方向盈亏",
               "当日卖方向盈亏");
    side_props(cls, "buy_pnl", "sell_pnl", &cumulative_pnl, "买方向累计盈亏", "卖方向累计盈亏");
    prop(
        cls, "pnl",
        [](py::object self) { return add(get(self, buy().pnl), get(self, sell().pnl)); },
        "[float] 累计盈亏");
    side_props(
        cls, "buy_avg_open_price", "sell_avg_open_price",
        [](py::object self, const Side &s) { return field(self, s.avg_open); },
        "买方向开仓累计平均价格", "卖方向开仓累计平均价格");
    prop(
        cls, "market_value",
        [](py::object self) {
            // Values the net quantity, buyer minus writer. For example, 5 − 2 = 3 contracts at 1.0
            // with multiplier 100 give 300.0.
            return valued(self, sub(get(self, buy().quantity), get(self, sell().quantity)));
        },
        "仓位市值");
    side_props(
        cls, "buy_market_value", "sell_market_value",
        [](py::object self, const Side &s) { return valued(self, get(self, s.quantity)); },
        "买方向持仓市值", "卖方向持仓市值");
    prop(cls, "last_price", &last_price,
         "最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价\n"
         ":return: float");
    prop(cls, "prev_settle_price", &prev_settle_price, "昨日结算价");
    prop(cls, "markup", &markup, "当日涨跌幅");

    cls.def("is_expired", &is_expired, py::arg("self"), py::doc("判断合约是否到行权日"));
    cls.def("cal_close_today_amount", &cal_close_today_amount, py::arg("self"),
            py::arg("trade_amount"), py::arg("trade_side"),
            py::doc("计算今日的交易补了昨仓后的差"));
    cls.def("_margin_of", &margin_of, py::arg("self"), py::arg("quantity"), py::arg("price"),
            py::doc("获取持仓中合约指定数量金额时的保证金"));

    struct Hook {
        const char *name, *field;
        bool value;
        const char *doc;
    };
    // Each hook only sets one phase flag to true or false; last_price and the settled measures
    // switch on these flags.
    static const Hook hooks[] = {
        {"start_settlement", "_is_settled", true, "开始结算时就要按结算价计算holding_pnl了"},
        {"end_settlement", "_is_settled", false, "每天开始交易前将持仓的结算状态重置"},
        {"start_pre_before_trading", "_is_pre_before_trading", true,
         "用于在pre_before_trading时获取的最新价为上一交易日的结算价"},
        {"end_pre_before_trading", "_is_pre_before_trading", false,
         "pre_before_trading过后恢复状态"},
        {"start_before_trading", "_is_before_trading", true,
         "用于在before_trading时获取的最新价为上一日的结算价"},
        {"end_before_trading", "_is_before_trading", false, "before_trading结束后恢复状态"},
    };
    for (const Hook &hook : hooks) {
        // The flag name is interned once and captured with its value, so each bound method writes
        // one fixed field.
        py::str name = cvt::interned(hook.field);
        const bool value = hook.value;
        cls.def(
            hook.name, [name, value](py::object self) { set(self, name, py::bool_(value)); },
            py::arg("self"), py::doc(hook.doc));
    }

    cls.def("record_holding_price", &record_holding_price, py::arg("self"),
            py::doc("结算前将holding price记录到avg_holding_price_before_settle中"));
    cls.def("update_last_price", &update_last_price, py::arg("self"), py::doc("更新最新价"));
    cls.def("update_settle_price", &update_settle_price, py::arg("self"), py::doc("更新结算价"));
    cls.def("_cal_realized_pnl", &cal_realized_pnl, py::arg("self"), py::arg("cost_price"),
            py::arg("trade_price"), py::arg("side"), py::arg("consumed_quantity"),
            py::doc("计算该交易用于平仓的部分的收益"));
    cls.def("_close_holding", &close_holding, py::arg("self"), py::arg("trade"),
            py::doc("根据交易平仓"));
    cls.def("apply_trade", &apply_trade, py::arg("self"), py::arg("trade"),
            py::doc("实现交易后账户资金等变动，并返回保证金的变动"));
    cls.def("apply_settlement", &apply_settlement, py::arg("self"),
            py::doc("每个交易日结束执行结算，整理并初始化一些持仓，盈亏等数据"));
    // Exercise changes nothing and returns None.
    cls.def("apply_exercise", [](py::object self) {}, py::arg("self"), py::doc("行权"));
    cls.def("output_json", &output_json, py::arg("self"));
    // Completes the class once every member has been added.
    cls.finish();
}

} // namespace

// Binds the module globals that the functions above read through `global`, then builds the class.
// The imports must come first, since the class needs BasePosition.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("SIDE")) = cvt::import_from("zmquant.const", "SIDE");
    m.attr(CVT_STR("DEFAULT_ACCOUNT_TYPE")) =
        cvt::import_from("zmquant.const", "DEFAULT_ACCOUNT_TYPE");
    m.attr(CVT_STR("BasePosition")) =
        cvt::import_from("zmquant.model.base_position", "BasePosition");
    m.attr(CVT_STR("Environment")) = cvt::import_from("zmquant.environment", "Environment");
    m.attr(CVT_STR("property_repr")) = cvt::import_from("zmquant.utils.repr", "property_repr");
    m.attr(CVT_STR("POSITION_EFFECT")) =
        cvt::import_from("corvane.mod.stock.utils.const", "POSITION_EFFECT");
    // Runs after every global is bound, since the class and its members look them up by name.
    define_option_holding(m);
}
