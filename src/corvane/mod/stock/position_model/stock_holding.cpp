// The stock account's position in one instrument: T+1 and frozen quantities, fees folded into
// the average price, splits and dividends, the cached last price and the position rows.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/field_property.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/instance.hpp"
#include "cvt/model_state.hpp"
#include "cvt/pynum.hpp"

namespace py = pybind11;

namespace {

using cvt::global;
using cvt::Num;
using cvt::steal;

using cvt::get_attr;
using cvt::current_env;
using cvt::set_attr;

// Unwraps a Num to its Python object so arithmetic results can be stored as attributes directly,
// as frozen_hook does.
void set_attr(py::handle obj, py::handle name, const Num &value) {
    set_attr(obj, name, value.object());
}

// Rich equality through cvt::compare; since a NaN never equals itself, equal(x, x) is also the NaN
// test used for cached prices.
bool equal(py::handle a, py::handle b) { return cvt::compare(a, b, Py_EQ); }

// A fresh Python float NaN, used to mark _last_price as having no cached value and as markup's
// result when there is no previous close.
py::object nan_object() {
    return steal(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
}

// ---- fills ----

// SIDE.BUY / SIDE.SELL and INSTRUMENT_TYPE.CBOND.value, kept while the module's global is the
// same enumeration (its members cannot change).
py::handle side_member(py::handle name) {
    // Two caches, one per side. The name is matched by identity against the interned "BUY" string
    // and every other name uses the sell cache, so the only callers pass BUY or SELL.
    static auto *buy = new cvt::ByIdentity;
    static auto *sell = new cvt::ByIdentity;
    cvt::ByIdentity *cache = name.is(CVT_STR("BUY")) ? buy : sell;
    return cache->get(global(CVT_STR("SIDE")), [&](py::handle e) { return get_attr(e, name); });
}

// Caches the raw value of INSTRUMENT_TYPE.CBOND, which apply_trade compares with the instrument's
// type to exempt convertible bonds from T+1.
py::handle cbond_type() {
    static auto *cache = new cvt::ByIdentity;
    return cache->get(global(CVT_STR("INSTRUMENT_TYPE")), [](py::handle e) {
        return get_attr(get_attr(e, CVT_STR("CBOND")), CVT_STR("value"));
    });
}

// Folds one fill into the holding. Fees are accumulated on every side; a buy reweights the average
// price and may lock shares as non-closable; a sell shrinks the quantity, spreads the fee and
// releases frozen shares.
void apply_trade(py::handle self, py::handle trade) {
    const cvt::Fields f(self);
    // Only the first fill after init (which sets None) stamps the opening datetime, so
    // position_days counts from when the position was opened rather than from the latest fill.
    if (f.peek(CVT_STR("_position_days")).is_none())
        f.set(CVT_STR("_position_days"), get_attr(self, CVT_STR("datetime")));
    // The fee is added to the running total on buys and sells alike; the transaction_cost property
    // and cost both read this total.
    const Num cost = Num::of(get_attr(trade, CVT_STR("transaction_cost")));
    f.set(CVT_STR("_transaction_cost"),
          (Num::of(f.peek(CVT_STR("_transaction_cost"))) + cost).object());

    // Any side other than SIDE.BUY takes the sell branch.
    const bool buy = equal(get_attr(trade, CVT_STR("side")), side_member(CVT_STR("BUY")));
    const Num fill_quantity = Num::of(get_attr(trade, CVT_STR("last_quantity")));
    if (buy) {
        const Num fill_price = Num::of(get_attr(trade, CVT_STR("last_price")));
        const Num avg = Num::of(f.peek(CVT_STR("_avg_price")));
        const Num quantity = Num::of(f.peek(CVT_STR("_quantity")));
        // Example: avg 10 on 100 shares, buying 100 at 12 with a fee of 5 gives total 1000 + 1200
        // + 5 = 2205, and a new avg of 2205 / 200 = 11.025.
        const Num total = avg * quantity + fill_quantity * fill_price + cost;
        f.set(CVT_STR("_avg_price"), (total / (quantity + fill_quantity)).object());
        f.set(CVT_STR("_quantity"), (quantity + fill_quantity).object());
        // T+1: today's shares are not sellable before the next settlement; convertible bonds are.
        if (cvt::truthy(get_attr(self, CVT_STR("stock_t1"))) &&
            cvt::compare(get_attr(f.get(CVT_STR("_instrument")), CVT_STR("type")), cbond_type(),
                         Py_NE))
            f.set(CVT_STR("_non_closable"),
                  (Num::of(f.peek(CVT_STR("_non_closable"))) + fill_quantity).object());
    } else {
        // Example: 200 shares at avg 11.025, selling 100 with a fee of 3 leaves 100 shares at avg
        // 11.025 + 3/100 = 11.055; selling all 200 resets avg to 0.
        const Num quantity = Num::of(f.peek(CVT_STR("_quantity"))) - fill_quantity;
        f.set(CVT_STR("_quantity"), quantity.object());
        // The fee of a sale is spread over the shares that remain.
        if (quantity.truthy())
            f.set(CVT_STR("_avg_price"),
                  (Num::of(f.peek(CVT_STR("_avg_price"))) + cost / quantity).object());
        else
            f.set(CVT_STR("_avg_price"), py::int_(0));
        // A sell order froze its full quantity when it went pending, so each fill releases its
        // share of the frozen amount; the unfilled rest is released by on_order_cancel_.
        f.set(CVT_STR("_frozen"), (Num::of(f.peek(CVT_STR("_frozen"))) - fill_quantity).object());
    }
}

// ---- the cached last price ----

void update_last_price(py::handle self, py::handle event) {
    // The price board of the current environment, not the holding's own.
    auto board = [&](py::handle operation) {
        // The board is looked up anew on every call, so a holding always reads the environment
        // that is current at call time.
        py::object price_board = get_attr(current_env(), CVT_STR("price_board"));
        return get_attr(price_board, operation)(get_attr(self, CVT_STR("_order_book_id")));
    };
    py::object price;
    // No event means a plain refresh from the live last price.
    if (event.is_none()) {
        price = board(CVT_STR("get_last_price"));
    } else {
        py::object events = global(CVT_STR("EVENT"));
        auto is = [&](py::handle member) {
            return equal(get_attr(event, CVT_STR("event_type")), get_attr(events, member));
        };
        // At settlement and before trading the cached price becomes the day's close.
        if (is(CVT_STR("SETTLEMENT")) || is(CVT_STR("BEFORE_TRADING"))) {
            price = board(CVT_STR("get_close_price"));
        } else if (is(CVT_STR("POST_BEFORE_TRADING"))) {
            // NaN is written directly because the check below skips NaN; last_price then falls
            // back to the live board until a later event caches a real price.
            price = nan_object();
            set_attr(self, CVT_STR("_last_price"), price);
        } else {
            price = board(CVT_STR("get_last_price"));
        }
    }
    // A NaN from the board is never cached, so the previous price is kept.
    if (equal(price, price))
        set_attr(self, CVT_STR("_last_price"), price);
}

// ---- properties ----

py::object p_symbol(py::handle self) { return get_attr(self, CVT_STR("_order_book_id")); }
py::object p_amount(py::handle self) { return get_attr(self, CVT_STR("_quantity")); }
py::object p_available_amount(py::handle self) { return get_attr(self, CVT_STR("sellable")); }
py::object p_cost_basis(py::handle self) { return get_attr(self, CVT_STR("avg_price")); }
// The holding's datetime is the environment's calendar time, not a stored field.
py::object p_datetime(py::handle) { return get_attr(current_env(), CVT_STR("calendar_dt")); }

// Example: first fill on the 3rd and calendar on the 10th gives elapsed.days = 7. With no fill yet
// the result is 0.
py::object p_position_days(py::handle self) {
    if (!cvt::truthy(get_attr(self, CVT_STR("_position_days"))))
        return py::int_(0);
    py::object now = get_attr(self, CVT_STR("datetime"));
    py::object elapsed =
        steal(PyNumber_Subtract(now.ptr(), get_attr(self, CVT_STR("_position_days")).ptr()));
    return get_attr(elapsed, CVT_STR("days"));
}

// Example: avg 11.025 on 200 shares with accumulated fees of 5 gives 2205 + 5 = 2210.
py::object p_cost(py::handle self) {
    const Num avg = Num::of(get_attr(self, CVT_STR("avg_price")));
    const Num quantity = Num::of(cvt::Fields(self).peek(CVT_STR("_quantity")));
    const Num fees = Num::of(get_attr(self, CVT_STR("transaction_cost")));
    return (avg * quantity + fees).object();
}

// A cost equal to 0 (e.g. a fresh, empty holding) yields 0 instead of dividing.
py::object p_profit_rate(py::handle self) {
    if (equal(get_attr(self, CVT_STR("cost")), py::int_(0)))
        return py::int_(0);
    const Num pnl = Num::of(get_attr(self, CVT_STR("pnl")));
    return (pnl / Num::of(get_attr(self, CVT_STR("cost")))).object();
}

py::object p_max_profit_rate(py::handle self) { return get_attr(self, CVT_STR("_max_profit_rate")); }

// Example: profit_rate 0.05 against a best of 0.2 gives |1.05 / 1.2 - 1| = 0.125; the best rate is
// only raised at settlement.
py::object p_draw_down(py::handle self) {
    const Num one = Num::of_int(1);
    const Num rate = Num::of(get_attr(self, CVT_STR("profit_rate"))) + one;
    const Num best = Num::of(get_attr(self, CVT_STR("_max_profit_rate"))) + one;
    return steal(PyNumber_Absolute((rate / best - one).object().ptr()));
}

// The stock account type's name is also the key that value_percent looks up in the portfolio's
// accounts.
py::object p_type(py::handle) {
    return get_attr(get_attr(global(CVT_STR("DEFAULT_ACCOUNT_TYPE")), CVT_STR("STOCK")),
                   CVT_STR("name"));
}

py::object p_quantity(py::handle self) { return cvt::Fields(self).get(CVT_STR("_quantity")); }

// A NaN or infinite stored average is reported as 0, while the field itself is left unchanged.
py::object p_avg_price(py::handle self) {
    const cvt::Fields f(self);
    if (Num::of(f.peek(CVT_STR("_avg_price"))).isnan() ||
        Num::of(f.peek(CVT_STR("_avg_price"))).isinf())
        return py::int_(0);
    return f.get(CVT_STR("_avg_price"));
}

// Uses the raw _avg_price field rather than the guarded property; a NaN or infinite product is
// reported as 0.
py::object p_pnl(py::handle self) {
    const cvt::Fields f(self);
    const Num quantity = Num::of(f.peek(CVT_STR("_quantity")));
    const Num last = Num::of(get_attr(self, CVT_STR("last_price")));
    const Num res = quantity * (last - Num::of(f.peek(CVT_STR("_avg_price"))));
    if (res.isnan() || res.isinf())
        return py::int_(0);
    return res.object();
}

// Example: 300 held, 100 bought today under T+1 and 50 in open sell orders gives 300 - 100 - 50 =
// 150 sellable.
py::object p_sellable(py::handle self) {
    return (Num::of(get_attr(self, CVT_STR("_quantity"))) -
            Num::of(get_attr(self, CVT_STR("_non_closable"))) -
            Num::of(get_attr(self, CVT_STR("_frozen"))))
        .object();
}

// Reads the last_price property, so a NaN cache falls back to the live board price.
py::object p_market_value(py::handle self) {
    const Num quantity = Num::of(cvt::Fields(self).peek(CVT_STR("_quantity")));
    return (quantity * Num::of(get_attr(self, CVT_STR("last_price")))).object();
}

py::object p_transaction_cost(py::handle self) {
    return cvt::Fields(self).get(CVT_STR("_transaction_cost"));
}

// The result is 0 when the portfolio has no account under the stock type's name, or when that
// account's total value equals 0.
py::object p_value_percent(py::handle self) {
    py::object accounts =
        get_attr(get_attr(current_env(), CVT_STR("portfolio")), CVT_STR("accounts"));
    py::object key = p_type(self);
    if (!cvt::contains(accounts, key))
        return py::int_(0);
    py::object total_value = get_attr(py::object(accounts[key]), CVT_STR("total_value"));
    if (equal(total_value, py::int_(0)))
        return py::int_(0);
    return (Num::of(get_attr(self, CVT_STR("market_value"))) / Num::of(total_value)).object();
}

// The data source's pre-close is adjusted for a dividend and a split on today's date. Example:
// pre-close 10, dividend amount 0.5 and split 2 give (10 - 0.5) / 2 = 4.75.
py::object p_prev_close_price(py::handle self) {
    py::object env = get_attr(self, CVT_STR("_env"));
    py::object order_book_id = get_attr(self, CVT_STR("_order_book_id"));
    py::object instrument = get_attr(env, CVT_STR("get_instrument"))(order_book_id);
    py::object prev_close =
        get_attr(get_attr(env, CVT_STR("data_source")),
                CVT_STR("get_pre_close_price"))(instrument, get_attr(env, CVT_STR("calendar_dt")));
    py::object calendar_date = get_attr(get_attr(env, CVT_STR("calendar_dt")), CVT_STR("date"))();
    py::object proxy = get_attr(env, CVT_STR("data_proxy"));
    py::object dividend = get_attr(proxy, CVT_STR("get_dividend_by_book_date"))(
        get_attr(self, CVT_STR("_order_book_id")), calendar_date);
    // A dividend object without an amount attribute (an AttributeError) leaves amount empty, and 0
    // is subtracted instead.
    py::object amount = cvt::or_missing(PyObject_GetAttr(dividend.ptr(), CVT_STR("amount").ptr()),
                                        PyExc_AttributeError);
    prev_close = steal(
        PyNumber_InPlaceSubtract(prev_close.ptr(), amount ? amount.ptr() : py::int_(0).ptr()));
    py::object split = get_attr(proxy, CVT_STR("get_split_by_ex_date"))(
        get_attr(self, CVT_STR("_order_book_id")), calendar_date);
    // A falsy split result, such as None, divides by 1 and leaves the price unchanged.
    py::object divisor = cvt::truthy(split) ? split : py::object(py::int_(1));
    return steal(PyNumber_InPlaceTrueDivide(prev_close.ptr(), divisor.ptr()));
}

// A previous close of 0 has no change ratio: NaN, which the invalid-number guard shows.
py::object p_markup(py::handle self) {
    // Example: last 10.5 and previous close 10 give 0.5 / 10 = 0.05. The previous close is fetched
    // twice, so each read repeats its data lookups.
    const Num last = Num::of(get_attr(self, CVT_STR("last_price")));
    const Num change = last - Num::of(get_attr(self, CVT_STR("prev_close_price")));
    const Num prev = Num::of(get_attr(self, CVT_STR("prev_close_price")));
    if (!prev.truthy())
        return nan_object();
    return (change / prev).object();
}

// The cached price is returned unless it is NaN, in which case the live last price is read without
// being cached.
py::object p_last_price(py::handle self) {
    py::object cached = cvt::Fields(self).get(CVT_STR("_last_price"));
    if (equal(cached, cached))
        return cached;
    return get_attr(get_attr(current_env(), CVT_STR("price_board")),
                   CVT_STR("get_last_price"))(get_attr(self, CVT_STR("_order_book_id")));
}

// The template goes through gettext before the property name is filled in; every read of a retired
// property logs one warning.
void warn_abandoned(const char *name) {
    py::object message = global(CVT_STR("_"))(py::str("[abandon] {} is no longer valid."));
    get_attr(global(CVT_STR("user_system_log")),
            CVT_STR("warn"))(get_attr(message, CVT_STR("format"))(py::str(name)));
}

// Retired: reports the current quantity.
py::object p_bought_quantity(py::handle self) {
    warn_abandoned("stock_holding.bought_quantity");
    return get_attr(self, CVT_STR("_quantity"));
}
// Retired: always 0.
py::object p_sold_quantity(py::handle) {
    warn_abandoned("stock_holding.sold_quantity");
    return py::int_(0);
}
// Retired: quantity times the raw stored average.
py::object p_bought_value(py::handle self) {
    warn_abandoned("stock_holding.bought_value");
    return (Num::of(get_attr(self, CVT_STR("_quantity"))) *
            Num::of(get_attr(self, CVT_STR("_avg_price"))))
        .object();
}
// Retired: always 0.
py::object p_sold_value(py::handle) {
    warn_abandoned("stock_holding.sold_value");
    return py::int_(0);
}
// Retired: the raw average, without avg_price's NaN/inf guard.
py::object p_average_cost(py::handle self) {
    warn_abandoned("stock_holding.average_cost");
    return get_attr(self, CVT_STR("_avg_price"));
}

// Builds a Getter initializer from a name, a getter function and an optional docstring.
#define CVT_GETTER(name, fn, doc) {name, &fn, doc}
#define DOC1(a) "\n        " a "\n        "
#define DOC2(a, b) "\n        " a "\n        " b "\n        "

// Plain registers a simple read-only property; Guarded also routes the getter through the
// update_invalid_nan decorator.
enum Wrap { Plain, Guarded };

// One property getter: its Python name, the C++ function that computes it, and a docstring or
// null.
struct Getter {
    const char *name;
    py::object (*fn)(py::handle);
    const char *doc;
};

// Pairs a getter with how add_property wraps it.
struct PropertySpec {
    Getter def;
    Wrap wrap;
};

// The properties of the class body, in order; the guarded ones go through the invalid-number
// decorator under the property.
const PropertySpec first_properties[] = {
    {CVT_GETTER("symbol", p_symbol, nullptr), Plain},
    {CVT_GETTER("amount", p_amount, nullptr), Plain},
    {CVT_GETTER("available_amount", p_available_amount, nullptr), Plain},
    {CVT_GETTER("cost_basis", p_cost_basis, nullptr), Plain},
    {CVT_GETTER("datetime", p_datetime, nullptr), Plain},
    {CVT_GETTER("position_days", p_position_days, nullptr), Plain},
    {CVT_GETTER("profit_rate", p_profit_rate, nullptr), Plain},
    {CVT_GETTER("cost", p_cost, nullptr), Plain},
    {CVT_GETTER("max_profit_rate", p_max_profit_rate, nullptr), Plain},
    {CVT_GETTER("draw_down", p_draw_down, nullptr), Plain},
};
// Kept apart from the arrays because type is registered between methods, at its own place in the
// class order.
const PropertySpec type_property = {CVT_GETTER("type", p_type, nullptr), Plain};
// avg_price, pnl, market_value, markup and last_price are Guarded; the rest are Plain.
const PropertySpec value_properties[] = {
    {CVT_GETTER("quantity", p_quantity, DOC1("[int] 当前持仓股数")), Plain},
    {CVT_GETTER("avg_price", p_avg_price,
                DOC1("[float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均")),
     Guarded},
    {CVT_GETTER("pnl", p_pnl, nullptr), Guarded},
    {CVT_GETTER(
         "sellable", p_sellable,
         DOC1("[int] 该仓位可卖出股数。T＋1的市场中sellable = 所有持仓 - 今日买入的仓位 - 已冻结")),
     Plain},
    {CVT_GETTER("market_value", p_market_value, nullptr), Guarded},
    {CVT_GETTER("transaction_cost", p_transaction_cost, nullptr), Plain},
    {CVT_GETTER(
         "value_percent", p_value_percent,
         DOC1("[float] 获得该持仓的实时市场价值在股票投资组合价值中所占比例，取值范围[0, 1]")),
     Plain},
    {CVT_GETTER("prev_close_price", p_prev_close_price, DOC2("昨日结算价", ":return: float")),
     Plain},
    {CVT_GETTER("markup", p_markup, DOC2("当日涨跌幅", ":return: float")), Guarded},
    {CVT_GETTER("last_price", p_last_price, nullptr), Guarded},
};
// The names in this array are also listed in __abandon_properties__.
const PropertySpec retired_properties[] = {
    {CVT_GETTER("bought_quantity", p_bought_quantity, DOC1("[已弃用]")), Plain},
    {CVT_GETTER("sold_quantity", p_sold_quantity, DOC1("[已弃用]")), Plain},
    {CVT_GETTER("bought_value", p_bought_value, DOC1("[已弃用]")), Plain},
    {CVT_GETTER("sold_value", p_sold_value, DOC1("[已弃用]")), Plain},
    {CVT_GETTER("average_cost", p_average_cost, DOC1("[已弃用] 请使用 avg_price 获取持仓买入均价")),
     Plain},
};

// Each getter becomes a named function whose qualified name is StockHolding.<name>. Guarded
// getters get the decorated function together with the raw one; Plain getters get a property with
// no setter or deleter.
void add_property(cvt::ClassBuilder &cls, const PropertySpec &spec) {
    py::object fget = cvt::function(spec.def.name, spec.def.fn, spec.def.doc);
    cvt::set_qualname(fget, std::string("StockHolding.") + spec.def.name);
    if (spec.wrap == Guarded) {
        // Read by the account's value and the analyser's rows for every holding and day.
        py::object guarded = global(CVT_STR("update_invalid_nan"))(fget);
        cls.attr(spec.def.name, cvt::checked_property(guarded, fget));
        return;
    }
    cls.attr(spec.def.name, cvt::make_property(fget, py::none(), py::none()));
}

// The array length is deduced, so adding an entry to a spec array needs no count kept elsewhere.
template <size_t N> void add_properties(cvt::ClassBuilder &cls, const PropertySpec (&specs)[N]) {
    for (const PropertySpec &spec : specs)
        add_property(cls, spec);
}

// ---- methods ----

void init(py::object self, py::object order_book_id) {
    // The base initializer runs first; every counter then starts at 0 and _position_days at None,
    // so the first fill stamps the opening time.
    get_attr(global(CVT_STR("BasePosition")), CVT_STR("__init__"))(self, order_book_id);
    set_attr(self, CVT_STR("_quantity"), py::int_(0));
    set_attr(self, CVT_STR("_avg_price"), py::int_(0));
    set_attr(self, CVT_STR("_non_closable"), py::int_(0));
    set_attr(self, CVT_STR("_frozen"), py::int_(0));
    set_attr(self, CVT_STR("_transaction_cost"), py::int_(0));
    set_attr(self, CVT_STR("_position_days"), py::none());
    set_attr(self, CVT_STR("_max_profit_rate"), py::int_(0));
}

// Builds the text from properties, so each repr reads prices and the data proxy; the previous
// close appears under the key pre_price.
py::object repr(py::object self) {
    py::dict d;
    d[CVT_STR("symbol")] = get_attr(self, CVT_STR("_order_book_id"));
    d[CVT_STR("amount")] = get_attr(self, CVT_STR("_quantity"));
    d[CVT_STR("available_amount")] = get_attr(self, CVT_STR("sellable"));
    d[CVT_STR("pnl")] = get_attr(self, CVT_STR("pnl"));
    d[CVT_STR("market_value")] = get_attr(self, CVT_STR("market_value"));
    d[CVT_STR("cost_basis")] = get_attr(self, CVT_STR("cost_basis"));
    d[CVT_STR("last_price")] = get_attr(self, CVT_STR("last_price"));
    d[CVT_STR("datetime")] = get_attr(self, CVT_STR("datetime"));
    d[CVT_STR("position_days")] = get_attr(self, CVT_STR("position_days"));
    d[CVT_STR("profit_rate")] = get_attr(self, CVT_STR("profit_rate"));
    d[CVT_STR("draw_down")] = get_attr(self, CVT_STR("draw_down"));
    d[CVT_STR("markup")] = get_attr(self, CVT_STR("markup"));
    d[CVT_STR("pre_price")] = get_attr(self, CVT_STR("prev_close_price"));
    return py::str("StockHolding({})").format(d);
}

// Loads a holding from a plain mapping. Missing numbers default to 0 and a missing id to None;
// _position_days and _max_profit_rate are left as they were.
void set_stock_holding(py::object self, py::object symbol_dict) {
    py::object get_ = get_attr(symbol_dict, CVT_STR("get"));
    py::int_ zero(0);
    set_attr(self, CVT_STR("_order_book_id"), get_(py::str("order_book_id"), py::none()));
    set_attr(self, CVT_STR("_transaction_cost"), get_(py::str("transaction_cost"), zero));
    set_attr(self, CVT_STR("_last_price"), get_(py::str("last_price"), zero));
    set_attr(self, CVT_STR("_quantity"), get_(py::str("quantity"), zero));
    // Callers have written the frozen quantity under "forzen"; the plain key is read when the
    // old one is absent.
    py::object absent = py::reinterpret_steal<py::object>(
        PyBaseObject_Type.tp_new(&PyBaseObject_Type, py::tuple().ptr(), nullptr));
    py::object frozen = get_(py::str("forzen"), absent);
    if (frozen.is(absent))
        frozen = get_(py::str("frozen"), zero);
    set_attr(self, CVT_STR("_frozen"), frozen);
    set_attr(self, CVT_STR("_non_closable"), get_(py::str("non_closable"), zero));
    set_attr(self, CVT_STR("_avg_price"), get_(py::str("avg_price"), zero));
}

// The position days are written under "positions_days", the same key set_state reads. last_price
// goes through the property, so a NaN cache is saved as the live board price.
py::dict get_state(py::object self) {
    py::dict d;
    d[CVT_STR("order_book_id")] = get_attr(self, CVT_STR("_order_book_id"));
    d[CVT_STR("quantity")] = get_attr(self, CVT_STR("_quantity"));
    d[CVT_STR("avg_price")] = get_attr(self, CVT_STR("_avg_price"));
    d[CVT_STR("non_closable")] = get_attr(self, CVT_STR("_non_closable"));
    d[CVT_STR("frozen")] = get_attr(self, CVT_STR("_frozen"));
    d[CVT_STR("transaction_cost")] = get_attr(self, CVT_STR("_transaction_cost"));
    d[CVT_STR("positions_days")] = get_attr(self, CVT_STR("_position_days"));
    d[CVT_STR("max_profit_rate")] = get_attr(self, CVT_STR("_max_profit_rate"));
    d[CVT_STR("last_price")] = get_attr(self, CVT_STR("last_price"));
    return d;
}

// Every key is read and the id checked before anything is assigned, whatever the interpreter's
// assertion setting: a bad state leaves the holding as it was.
void set_state(py::object self, py::object state) {
    // An id mismatch raises a bare AssertionError before any field is touched.
    if (!equal(get_attr(self, CVT_STR("_order_book_id")), state[py::str("order_book_id")])) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    static const char *const required[][2] = {{"quantity", "_quantity"},
                                              {"avg_price", "_avg_price"},
                                              {"non_closable", "_non_closable"},
                                              {"frozen", "_frozen"},
                                              {"transaction_cost", "_transaction_cost"}};
    static const char *const optional[][2] = {{"positions_days", "_position_days"},
                                              {"max_profit_rate", "_max_profit_rate"},
                                              {"last_price", "_last_price"}};
    // Five required and three optional keys make the eight slots. A missing required key fails on
    // indexing, before the writes begin.
    py::object values[8];
    int n = 0;
    for (const auto &kv : required)
        values[n++] = state[py::str(kv[0])];
    for (const auto &kv : optional) {
        py::str key(kv[0]);
        // An absent optional key leaves a null object, so its field keeps its current value.
        values[n++] = cvt::contains(state, key) ? py::object(state[key]) : py::object();
    }
    n = 0;
    for (const auto &kv : required)
        set_attr(self, py::str(kv[1]), values[n++]);
    for (const auto &kv : optional) {
        // Only a null object is skipped; a key that is present is written even when its value is
        // None.
        if (values[n])
            set_attr(self, py::str(kv[1]), values[n]);
        ++n;
    }
}

// Today's buys become sellable. The best profit rate only ratchets upward: with a best of 0.1, a
// rate of 0.15 replaces it and a rate of 0.05 does not.
void apply_settlement(py::handle self) {
    const cvt::Fields f(self);
    f.set(CVT_STR("_non_closable"), py::int_(0));
    if (!cvt::compare(f.get(CVT_STR("_max_profit_rate")), get_attr(self, CVT_STR("profit_rate")),
                      Py_GT))
        f.set(CVT_STR("_max_profit_rate"), get_attr(self, CVT_STR("profit_rate")));
}

// Only the quantity is rounded, with Python's round, which takes halves to the even integer.
// Example: 101 shares at ratio 1.5 gives 151.5, stored as 152, and an average of 10 becomes about
// 6.667.
void split(py::object self, py::object ratio) {
    py::object round = cvt::lookup(CVT_STR("builtins"), CVT_STR("round"));
    py::object quantity =
        round(steal(PyNumber_Multiply(get_attr(self, CVT_STR("_quantity")).ptr(), ratio.ptr())));
    set_attr(self, CVT_STR("_quantity"), quantity);
    // Frozen and non-closable counts are scaled by the same ratio but left unrounded.
    for (py::handle field : {CVT_STR("_frozen"), CVT_STR("_non_closable")})
        set_attr(self, field, steal(PyNumber_Multiply(get_attr(self, field).ptr(), ratio.ptr())));
    for (py::handle field : {CVT_STR("_avg_price"), CVT_STR("_last_price")})
        set_attr(self, field, steal(PyNumber_TrueDivide(get_attr(self, field).ptr(), ratio.ptr())));
}

// A cash dividend lowers the average and the cached price by the per-share amount; the quantity is
// unchanged.
void dividend(py::object self, py::object dividend_per_share) {
    for (py::handle field : {CVT_STR("_avg_price"), CVT_STR("_last_price")})
        set_attr(self, field,
                 steal(PyNumber_Subtract(get_attr(self, field).ptr(), dividend_per_share.ptr())));
}

// A sell order's hook moves the frozen quantity by the order's `field`, times `sign`.
void frozen_hook(py::handle self, py::handle order, py::handle field, int sign) {
    // Only sell orders move frozen shares.
    if (!equal(get_attr(order, CVT_STR("side")), side_member(CVT_STR("SELL"))))
        return;
    py::object frozen = get_attr(self, CVT_STR("_frozen"));
    py::object amount = get_attr(order, field);
    // A new pending order adds its quantity and a creation reject removes it; a cancel removes
    // only the unfilled part, because apply_trade already released each fill.
    set_attr(self, CVT_STR("_frozen"),
             sign > 0 ? Num::of(frozen) + Num::of(amount) : Num::of(frozen) - Num::of(amount));
}

// Returns a one-row list for the display, or an empty list when the quantity is not above 0.
py::list output_json(py::object self) {
    py::dict row;
    row[CVT_STR("symbol_ty")] = py::str("CUSTOM");
    row[CVT_STR("asset_code")] = get_attr(self, CVT_STR("order_book_id"));
    row[CVT_STR("profit_and_loss")] = get_attr(self, CVT_STR("pnl"));
    row[CVT_STR("avg_price")] = get_attr(self, CVT_STR("avg_price"));
    row[CVT_STR("close_price")] = get_attr(self, CVT_STR("last_price"));
    row[CVT_STR("pos_amount")] = get_attr(self, CVT_STR("quantity"));
    row[CVT_STR("pos_value")] = get_attr(self, CVT_STR("market_value"));
    row[CVT_STR("pos_type")] = py::str("STOCK");
    row[CVT_STR("markup")] = get_attr(self, CVT_STR("markup"));
    py::list rows;
    // A zero or negative quantity yields no row.
    if (cvt::compare(row[CVT_STR("pos_amount")], py::int_(0), Py_GT))
        rows.append(row);
    return rows;
}

// Members are registered in this order, so class attributes appear in it. stock_t1 defaults to
// True on the class and is read by apply_trade.
void define_stock_holding(py::module_ &m) {
    py::object base = global(CVT_STR("BasePosition"));
    cvt::ClassBuilder cls(m, "StockHolding", py::make_tuple(base));
    py::list abandoned;
    for (const PropertySpec &spec : retired_properties)
        abandoned.append(py::str(spec.def.name));
    cls.attr("__abandon_properties__", abandoned);
    cls.attr("stock_t1", py::bool_(true));
    cls.attr("cash_return_by_stock_delisted", py::bool_(true));

    cls.def("__init__", &init, py::arg("self"), py::arg("order_book_id"));
    cls.def("__repr__", &repr, py::arg("self"));
    cls.def("set_stock_holding", &set_stock_holding, py::arg("self"), py::arg("symbol_dict"));
    add_properties(cls, first_properties);
    cls.def("get_state", &get_state, py::arg("self"));
    cls.def("set_state", &set_state, py::arg("self"), py::arg("state"));
    cls.def(
        "apply_trade", [](py::object self, py::object trade) { apply_trade(self, trade); },
        py::arg("self"), py::arg("trade"));
    cls.def(
        "apply_settlement", [](py::object self) { apply_settlement(self); }, py::arg("self"));
    cls.def(
        "reset_frozen",
        [](py::object self, py::object frozen) { set_attr(self, CVT_STR("_frozen"), frozen); },
        py::arg("self"), py::arg("frozen"));
    // Accepts and ignores any extra positional arguments and always reports 0.
    cls.def(
        "cal_close_today_amount", [](py::object, py::args) { return py::int_(0); },
        py::arg("self"));
    add_property(cls, type_property);
    cls.def("split_", &split, py::arg("self"), py::arg("ratio"));
    cls.def("dividend_", &dividend, py::arg("self"), py::arg("dividend_per_share"));
    cls.def(
        "on_order_pending_new_",
        [](py::object self, py::object order) { frozen_hook(self, order, CVT_STR("quantity"), 1); },
        py::arg("self"), py::arg("order"));
    cls.def(
        "on_order_creation_reject_",
        [](py::object self, py::object order) {
            frozen_hook(self, order, CVT_STR("quantity"), -1);
        },
        py::arg("self"), py::arg("order"));
    cls.def(
        "on_order_cancel_",
        [](py::object self, py::object order) {
            frozen_hook(self, order, CVT_STR("unfilled_quantity"), -1);
        },
        py::arg("self"), py::arg("order"));
    add_properties(cls, value_properties);
    // event defaults to None, which refreshes from the live last price.
    cls.def(
        "update_last_price",
        [](py::object self, py::object event) { update_last_price(self, event); },
        py::arg("self"), py::arg("event") = py::none());
    cls.def("output_json", &output_json, py::arg("self"),
            py::doc(DOC2("输出到web展示的字段", "symbol_ty: 'CUSTOM'代表定制直接字段展示")));
    add_properties(cls, retired_properties);
    cls.finish();
}

} // namespace

// The globals read through global() are bound first, because defining the class reads
// BasePosition, SIDE, EVENT and the decorator from them.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("math")) = py::module_::import("math");
    m.attr(CVT_STR("BasePosition")) =
        cvt::import_from("zmquant.model.base_position", "BasePosition");
    m.attr(CVT_STR("DEFAULT_ACCOUNT_TYPE")) =
        cvt::import_from("zmquant.const", "DEFAULT_ACCOUNT_TYPE");
    m.attr(CVT_STR("SIDE")) = cvt::import_from("zmquant.const", "SIDE");
    m.attr(CVT_STR("Environment")) = cvt::import_from("zmquant.environment", "Environment");
    m.attr(CVT_STR("_")) = cvt::import_from("corvane.mod.stock.utils.i18n", "gettext");
    m.attr(CVT_STR("user_system_log")) =
        cvt::import_from("zmquant.utils.logger", "user_system_log");
    m.attr(CVT_STR("EVENT")) = cvt::import_from("zmquant.events", "EVENT");
    m.attr(CVT_STR("update_invalid_nan")) =
        cvt::import_from("corvane.mod.stock.utils", "update_invalid_nan");
    m.attr(CVT_STR("INSTRUMENT_TYPE")) =
        cvt::import_from("corvane.mod.stock.model", "INSTRUMENT_TYPE");

    // Runs last, once every imported global it needs is in place.
    define_stock_holding(m);
}
