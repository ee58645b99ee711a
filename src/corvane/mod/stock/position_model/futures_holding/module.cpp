// The module: FuturesHolding's class body in its members' order, construction, persisted
// state, the day-end settlement and the position rows.
#include "cvt/imports.hpp"
#include "holding.hpp"

#include <cstring>
#include <iterator>
#include <stdexcept>

namespace futures {
namespace {

// Each docstring line is wrapped in a newline plus eight spaces, as an indented triple-quoted
// docstring would be laid out: DOC1("x") gives "\n        x\n        ", and DOC2 does the same for
// two lines.
#define DOC1(a) "\n        " a "\n        "
#define DOC2(a, b) "\n        " a "\n        " b "\n        "

// Keys of the state after "order_book_id", in order, each the field of its name with a
// leading underscore; then the optional keys: the holding start, the best profit rate and
// the day's realised profit (states written without the last two still load).
const char *const REQUIRED[] = {"buy_old_holding_list",  "sell_old_holding_list",
                                "buy_today_holding_list", "sell_today_holding_list",
                                "buy_transaction_cost",  "sell_transaction_cost",
                                "buy_avg_open_price",    "sell_avg_open_price",
                                "settle_price",          "is_settled",
                                "is_trading"};
// Each pair is a state key and the attribute it fills. The state key "positions_days" and the
// field "_position_days" differ by more than the leading underscore, so these keys are paired by
// hand rather than passed through field_of.
const char *const OPTIONAL[][2] = {{"positions_days", "_position_days"},
                                   {"max_profit_rate", "_max_profit_rate"},
                                   {"buy_realized_pnl", "_buy_realized_pnl"},
                                   {"sell_realized_pnl", "_sell_realized_pnl"}};
// The first LISTS keys of REQUIRED are the tranche lists. Only these are copied with
// PySequence_List, on save and on load. Any reordering of REQUIRED must keep the four lists first.
constexpr int LISTS = 4;

// Maps a state key to its field, e.g. "settle_price" to "_settle_price".
std::string field_of(const char *key) { return std::string("_") + key; }

// The base initializer runs first, then every field this class reads is given a value. Each side
// gets its own fresh lists, so no list object is shared between sides. _position_days starts as
// None, so position_days answers 0 until it is set.
void init(py::object self, py::object order_book_id) {
    // The base class is looked up through the module global at each construction.
    global(CVT_STR("BasePosition")).attr(CVT_STR("__init__"))(self, order_book_id);
    for (Side s : {LONG, SHORT})
        set(self, old_list(s), py::list());
    for (Side s : {LONG, SHORT})
        set(self, today_list(s), py::list());
    // Seven float fields start at 0.0: both costs, both realised profits, both average open prices
    // and the settle price.
    for (py::handle field : {cost_field(LONG), cost_field(SHORT), realized_field(LONG),
                             realized_field(SHORT), open_price_field(LONG),
                             open_price_field(SHORT), py::handle(CVT_STR("_settle_price"))})
        set(self, field, py::float_(0.0));
    set(self, CVT_STR("_is_settled"), py::bool_(false));
    set(self, CVT_STR("_is_trading"), py::bool_(false));
    set(self, CVT_STR("_position_days"), py::none());
    set(self, CVT_STR("_max_profit_rate"), py::int_(0));
}

// The tranche lists go out as copies: a saved state does not follow later fills.
py::dict get_state(py::object self) {
    py::dict state;
    state[CVT_STR("order_book_id")] = order_book_id(self);
    // i counts the REQUIRED keys, so only the first LISTS values are copied.
    int i = 0;
    for (const char *key : REQUIRED) {
        py::object value = self.attr(field_of(key).c_str());
        state[key] = i++ < LISTS ? cvt::steal(PySequence_List(value.ptr())) : value;
    }
    // All four optional keys are always written, so a state saved here carries every key that
    // set_state accepts.
    for (const auto &entry : OPTIONAL)
        state[entry[0]] = self.attr(entry[1]);
    return state;
}

// Everything is read and checked before any field changes; the holding takes copies of the
// lists, so two holdings restored from one state never share tranches.
void set_state(py::object self, py::object state) {
    // The saved id must compare equal to this holding's own. Otherwise an AssertionError with no
    // message is raised before any field is touched.
    py::object id = cvt::steal(PyObject_GetItem(state.ptr(), py::str("order_book_id").ptr()));
    if (!cvt::compare(order_book_id(self), id, Py_EQ)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    // Values are gathered in REQUIRED order and assigned in the same order at the end, so index i
    // pairs each value with its key.
    py::object values[std::size(REQUIRED)];
    int i = 0;
    for (const char *key : REQUIRED) {
        py::object value = cvt::steal(PyObject_GetItem(state.ptr(), py::str(key).ptr()));
        values[i] = i < LISTS ? cvt::steal(PySequence_List(value.ptr())) : value;
        ++i;
    }
    // An absent optional key leaves its slot as an empty handle. The test further down then skips
    // that field, so it keeps its current value, e.g. _max_profit_rate stays 0 after __init__.
    py::object optional[std::size(OPTIONAL)];
    i = 0;
    for (const auto &entry : OPTIONAL) {
        py::str key(entry[0]);
        if (cvt::contains(state, key))
            optional[i] = cvt::steal(PyObject_GetItem(state.ptr(), key.ptr()));
        ++i;
    }
    i = 0;
    for (const char *key : REQUIRED)
        self.attr(field_of(key).c_str()) = values[i++];
    i = 0;
    for (const auto &entry : OPTIONAL) {
        if (optional[i])
            self.attr(entry[1]) = optional[i];
        ++i;
    }
}

// The flag is set before the Ctx exists and before the price is updated. The profit rate below
// therefore reads last_price through the settle branch, after _settle_price holds the day's price.
void apply_settlement(py::object self) {
    set(self, CVT_STR("_is_settled"), py::bool_(true));
    Ctx c(self);
    // No price is read before this call, so the Ctx has not yet cached a last price that the new
    // settle price would make stale.
    update_settle_price(c);
    // The best profit rate stays only while it is strictly above today's.
    if (!cvt::compare(get(self, CVT_STR("_max_profit_rate")), profit_rate(c), Py_GT))
        set(self, CVT_STR("_max_profit_rate"), profit_rate(c));
}

// Each key is read as an attribute, so every value comes through its property, including the
// update_invalid_nan getters.
const char *const REPR_KEYS[] = {
    "symbol",          "pnl",           "daily_pnl",              "transaction_cost",
    "margin",          "market_value",  "long_transaction_cost",  "long_margin",
    "long_today_amount", "long_amount", "long_cost_basis",        "short_transaction_cost",
    "short_margin",    "short_today_amount", "short_amount",      "short_cost_basis",
    "last_price",      "datetime",      "position_days",          "profit_rate",
    "draw_down",       "markup"};

// The dict is rendered with str.format, giving "FuturesHolding({...})" with the dict's repr
// inside. A property that raises makes repr raise too.
py::str repr(py::object self) {
    py::dict d;
    for (const char *key : REPR_KEYS)
        d[key] = self.attr(key);
    return py::str("FuturesHolding({})").format(d);
}

// Every value is read through the public properties. pos_value is amount × last price × multiplier
// in host arithmetic, e.g. 3 contracts at 4000 with multiplier 10 give 120000.
py::dict position_row(py::object self, Side s) {
    const bool is_long = s == LONG;
    py::dict row;
    row[CVT_STR("symbol_ty")] = "CUSTOM";
    row[CVT_STR("asset_code")] = self.attr(CVT_STR("order_book_id"));
    row[CVT_STR("profit_and_loss")] = self.attr(is_long ? "buy_pnl" : "sell_pnl");
    row[CVT_STR("avg_price")] = self.attr(is_long ? "long_cost_basis" : "short_cost_basis");
    row[CVT_STR("close_price")] = self.attr(CVT_STR("last_price"));
    row[CVT_STR("pos_amount")] = self.attr(is_long ? "long_amount" : "short_amount");
    py::object amount = self.attr(is_long ? "long_amount" : "short_amount");
    py::object value = amount * self.attr(CVT_STR("last_price"));
    row[CVT_STR("pos_value")] = value * self.attr(CVT_STR("contract_multiplier"));
    row[CVT_STR("pos_type")] = "FUTURE";
    row[CVT_STR("pos_direction")] = is_long ? "LONG" : "SHORT";
    row[CVT_STR("margin")] = self.attr(is_long ? "long_margin" : "short_margin");
    row[CVT_STR("markup")] = self.attr(CVT_STR("markup"));
    return row;
}

// Both rows are read in full before the flat ones are dropped.
py::list output_json(py::object self) {
    // Only rows whose pos_amount is above 0 are kept. Long 2 and short 0 yield a list holding just
    // the long row; a flat holding yields an empty list.
    py::dict rows[] = {position_row(self, LONG), position_row(self, SHORT)};
    py::list out;
    for (auto &row : rows) {
        if (cvt::compare(row[CVT_STR("pos_amount")], py::int_(0), Py_GT))
            out.append(row);
    }
    return out;
}

// Getters of the properties whose values pass update_invalid_nan; the doc is the getter's
// own, for the decorator to pass on.
template <py::object (*F)(Ctx &)> py::object getter_entry(py::object self) {
    // One Ctx per property read, so the environment, instrument and price it caches live only for
    // this read.
    Ctx c(self);
    return F(c);
}

// These adapters give each measure the signature py::object(Ctx &) that getter_entry takes as its
// template argument.
py::object buy_market_value(Ctx &c) { return side_market_value(c, LONG); }
py::object sell_market_value(Ctx &c) { return side_market_value(c, SHORT); }
py::object buy_holding_pnl(Ctx &c) { return holding_pnl_of(c, LONG).object(); }
py::object sell_holding_pnl(Ctx &c) { return holding_pnl_of(c, SHORT).object(); }
py::object buy_pnl(Ctx &c) { return pnl_of(c, LONG).object(); }
py::object sell_pnl(Ctx &c) { return pnl_of(c, SHORT).object(); }

// Ties a property name to its getter and the docstring handed to update_invalid_nan.
struct WrappedGetter {
    const char *name;
    py::object (*getter)(py::object);
    const char *doc;
};

// The name is the stringized C++ function name. That is why the last_price entry is written out by
// hand: its function is last_price_raw.
#define WRAPPED(name, doc) {#name, &getter_entry<&name>, doc}
const WrappedGetter wrapped_getters[] = {
    WRAPPED(market_value, nullptr),
    WRAPPED(buy_market_value, nullptr),
    WRAPPED(sell_market_value, nullptr),
    WRAPPED(buy_holding_pnl, DOC1("[float] 买方向当日持仓盈亏")),
    WRAPPED(sell_holding_pnl, DOC1("[float] 卖方向当日持仓盈亏")),
    WRAPPED(buy_pnl, DOC1("[float] 买方向累计盈亏")),
    WRAPPED(sell_pnl, DOC1("[float] 卖方向累计盈亏")),
    WRAPPED(markup, DOC2("当日涨跌幅", ":return: float")),
    {"last_price", &getter_entry<&last_price_raw>,
     DOC2("最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价",
          ":return: float")},
};
#undef WRAPPED

// property(update_invalid_nan(getter)).
void wrapped(cvt::ClassBuilder &cls, const char *name) {
    // A linear search by name. A name missing from the table throws logic_error while the class is
    // being built, not on a later read.
    for (const WrappedGetter &w : wrapped_getters) {
        if (std::strcmp(w.name, name) == 0) {
            py::object getter = cvt::function(w.name, w.getter, py::arg("self"), w.doc);
            cvt::set_qualname(getter, "FuturesHolding." + std::string(w.name));
            // The decorator is read from the module globals, so the module setup must bind
            // update_invalid_nan before define_holding runs. The decorated function becomes a
            // getter-only property.
            py::object checked = global(CVT_STR("update_invalid_nan"))(getter);
            cls.attr(name, cvt::make_property(checked, py::none(), py::none()));
            return;
        }
    }
    throw std::logic_error(name);
}

template <typename G>
void prop(cvt::ClassBuilder &cls, const char *name, G getter, const char *doc = nullptr) {
    cls.def_property_readonly(name, std::move(getter), doc);
}

// A property computed in one call of the holding.
template <typename F>
void measure(cvt::ClassBuilder &cls, const char *name, F f, const char *doc = nullptr) {
    // Each read builds its own Ctx and passes it to f, whose result is turned into a Python
    // object.
    prop(
        cls, name,
        [f](py::object self) {
            Ctx c(self);
            return py::object(f(c));
        },
        doc);
}

// A property over a field.
void field(cvt::ClassBuilder &cls, const char *name, py::handle field_name,
           const char *doc = nullptr) {
    // The name handle is held as an owned object so that the lambda keeps it alive for the
    // property's lifetime.
    py::object f = py::reinterpret_borrow<py::object>(field_name);
    prop(cls, name, [f](py::object self) { return get(self, f); }, doc);
}

py::object num(const Num &n) { return n.object(); }

Num realized(py::handle self, Side s) { return get_num(self, realized_field(s)); }
// Each side goes through guarded_holding_pnl, so the sum equals buy_holding_pnl plus
// sell_holding_pnl as those properties answer them.
Num holding_pnl(Ctx &c) { return guarded_holding_pnl(c, LONG) + guarded_holding_pnl(c, SHORT); }
Num realized_pnl(py::handle self) { return realized(self, LONG) + realized(self, SHORT); }
// The count of contracts opened today on both sides: the sum of the two today lists.
Num today_quantity(py::handle self) {
    Num buy = list_quantity(get(self, today_list(LONG)));
    return buy + list_quantity(get(self, today_list(SHORT)));
}

// Members are defined in class-body order. A later definition under the same name replaces an
// earlier one, which is how the apply_trade placeholder is overwritten near the end.
void define_holding(py::module_ &m) {
    cvt::ClassBuilder cls(m, "FuturesHolding", py::make_tuple(global(CVT_STR("BasePosition"))));
    cls.attr("__abandon_properties__", py::list());
    cls.def("__init__", &init, py::arg("self"), py::arg("order_book_id"));
    cls.def("__repr__", &repr);
    cls.def("get_state", &get_state);
    cls.def("set_state", &set_state, py::arg("self"), py::arg("state"));
    // Ignores self: every holding answers the name of the FUTURE member of DEFAULT_ACCOUNT_TYPE.
    prop(cls, "type", [](py::object) {
        return get(get(global(CVT_STR("DEFAULT_ACCOUNT_TYPE")), CVT_STR("FUTURE")),
                   CVT_STR("name"));
    });
    measure(cls, "long_margin_rate", [](Ctx &c) { return c.margin_rate(LONG); });
    measure(cls, "short_margin_rate", [](Ctx &c) { return c.margin_rate(SHORT); });
    measure(cls, "underlying_symbol",
            [](Ctx &c) { return get(c.instrument(), CVT_STR("underlying_symbol")); });
    field(cls, "symbol", CVT_STR("_order_book_id"));
    wrapped(cls, "market_value");
    wrapped(cls, "buy_market_value");
    wrapped(cls, "sell_market_value");
    measure(cls, "contract_multiplier",
            [](Ctx &c) { return get(c.instrument(), CVT_STR("contract_multiplier")); });
    measure(cls, "open_orders", &open_orders);
    wrapped(cls, "buy_holding_pnl");
    wrapped(cls, "sell_holding_pnl");
    field(cls, "buy_realized_pnl", realized_field(LONG), DOC1("[float] 买方向平仓盈亏"));
    field(cls, "sell_realized_pnl", realized_field(SHORT), DOC1("[float] 卖方向平仓盈亏"));
    measure(cls, "holding_pnl", [](Ctx &c) { return num(holding_pnl(c)); },
            DOC1("[float] 当日持仓盈亏"));
    measure(cls, "realized_pnl", [](Ctx &c) { return num(realized_pnl(c.self)); },
            DOC1("[float] 当日平仓盈亏"));
    // Today's holding profit plus the side's realised profit, e.g. holding 150 and realised -50
    // give 100.
    measure(cls, "buy_daily_pnl",
            [](Ctx &c) { return num(guarded_holding_pnl(c, LONG) + realized(c.self, LONG)); },
            DOC1("[float] 当日买方向盈亏"));
    measure(cls, "sell_daily_pnl",
            [](Ctx &c) { return num(guarded_holding_pnl(c, SHORT) + realized(c.self, SHORT)); },
            DOC1("[float] 当日卖方向盈亏"));
    measure(cls, "daily_pnl", [](Ctx &c) { return num(holding_pnl(c) + realized_pnl(c.self)); },
            DOC1("[float] 当日盈亏"));
    wrapped(cls, "buy_pnl");
    wrapped(cls, "sell_pnl");
    measure(cls, "pnl", [](Ctx &c) { return num(guarded_pnl(c, LONG) + guarded_pnl(c, SHORT)); },
            DOC1("[float] 累计盈亏"));
    measure(cls, "position_days", &position_days);
    measure(cls, "avg_price", &avg_price);
    measure(cls, "profit_rate", &profit_rate);
    measure(cls, "cost", &cost);
    // The same sum that totalamt answers below.
    prop(cls, "quantity", [](py::object self) {
        return num(side_quantity(self, LONG) + side_quantity(self, SHORT));
    });
    field(cls, "max_profit_rate", CVT_STR("_max_profit_rate"));
    measure(cls, "draw_down", &draw_down);
    // Counts the unfilled quantity of this order side's orders whose offset flag is OPEN. The
    // close variants further down count CLOSE, CLOSE_TODAY and CLOSE_ONLY_TODAY instead.
    measure(cls, "buy_open_order_quantity", [](Ctx &c) { return order_quantity(c, LONG, true); },
            DOC1("[int] 买方向挂单量"));
    measure(cls, "sell_open_order_quantity",
            [](Ctx &c) { return order_quantity(c, SHORT, true); }, DOC1("[int] 卖方向挂单量"));
    measure(cls, "buy_close_order_quantity",
            [](Ctx &c) { return order_quantity(c, LONG, false); }, DOC1("[int] 买方向挂单量"));
    measure(cls, "sell_close_order_quantity",
            [](Ctx &c) { return order_quantity(c, SHORT, false); }, DOC1("[int] 卖方向挂单量"));
    prop(cls, "buy_old_quantity",
         [](py::object self) { return num(list_quantity(get(self, old_list(LONG)))); },
         DOC1("[int] 买方向昨仓"));
    prop(cls, "sell_old_quantity",
         [](py::object self) { return num(list_quantity(get(self, old_list(SHORT)))); },
         DOC1("[int] 卖方向昨仓"));
    prop(cls, "long_today_amount",
         [](py::object self) { return num(list_quantity(get(self, today_list(LONG)))); },
         DOC1("[int] 买方向今仓"));
    prop(cls, "short_today_amount",
         [](py::object self) { return num(list_quantity(get(self, today_list(SHORT)))); },
         DOC1("[int] 卖方向今仓"));
    prop(cls, "long_amount", [](py::object self) { return num(side_quantity(self, LONG)); },
         DOC1("[int] 买方向持仓"));
    prop(cls, "short_amount", [](py::object self) { return num(side_quantity(self, SHORT)); },
         DOC1("[int] 卖方向持仓"));
    // Held minus the pending closes of the opposite order side, e.g. long 5 with sell closes of 2
    // pending gives 3. The result is not clamped at zero.
    measure(cls, "closable_buy_quantity", [](Ctx &c) { return closable_quantity(c, LONG); },
            DOC1("[float] 可平买方向持仓"));
    measure(cls, "closable_sell_quantity", [](Ctx &c) { return closable_quantity(c, SHORT); },
            DOC1("[float] 可平卖方向持仓"));
    measure(cls, "long_margin", [](Ctx &c) { return num(side_margin(c, LONG)); },
            DOC1("[float] 买方向持仓保证金"));
    measure(cls, "short_margin", [](Ctx &c) { return num(side_margin(c, SHORT)); },
            DOC1("[float] 卖方向持仓保证金"));
    measure(cls, "margin", [](Ctx &c) { return num(margin(c)); }, DOC1("[float] 保证金"));
    measure(cls, "buy_avg_holding_price", [](Ctx &c) { return num(avg_holding_price(c, LONG)); },
            DOC1("[float] 买方向持仓均价"));
    measure(cls, "sell_avg_holding_price",
            [](Ctx &c) { return num(avg_holding_price(c, SHORT)); },
            DOC1("[float] 卖方向持仓均价"));
    // These are read-only properties despite the leading underscore. Each values a side's tranches
    // at their carrying prices.
    measure(cls, "_buy_holding_cost", [](Ctx &c) { return num(holding_cost(c, LONG)); });
    measure(cls, "_sell_holding_cost", [](Ctx &c) { return num(holding_cost(c, SHORT)); });
    // PyNumber_Add builds a new sequence with the old tranches before today's. Changing the result
    // does not change the holding's lists.
    prop(cls, "buy_holding_list", [](py::object self) {
        return cvt::steal(PyNumber_Add(get(self, old_list(LONG)).ptr(),
                                       get(self, today_list(LONG)).ptr()));
    });
    prop(cls, "sell_holding_list", [](py::object self) {
        return cvt::steal(PyNumber_Add(get(self, old_list(SHORT)).ptr(),
                                       get(self, today_list(SHORT)).ptr()));
    });
    // The cost basis is the side's average open price field, not the average holding price.
    field(cls, "long_cost_basis", open_price_field(LONG));
    field(cls, "short_cost_basis", open_price_field(SHORT));
    field(cls, "long_transaction_cost", cost_field(LONG));
    field(cls, "short_transaction_cost", cost_field(SHORT));
    prop(cls, "transaction_cost", [](py::object self) { return num(transaction_cost(self)); });
    measure(cls, "prev_settle_price", &prev_settle_price, DOC2("昨日结算价", ":return: float"));
    wrapped(cls, "markup");
    // The Python parameter names trade_amount and trade_side differ from the C++ names.
    cls.def("cal_close_today_amount",
            [](py::object self, py::object amount, py::object side) {
                return cal_close_today_amount(self, amount, side);
            },
            py::arg("self"), py::arg("trade_amount"), py::arg("trade_side"));
    // A sell fill closes long tranches, so a sell reads the long today list; any other side reads
    // the short one.
    cls.def("get_close_today_amount",
            [](py::object self, py::object side) {
                return num(list_quantity(get(self, today_list(is_sell(side) ? LONG : SHORT))));
            },
            py::arg("self"), py::arg("trade_side"));
    cls.def("apply_settlement", &apply_settlement, DOC2("开始结算时执行的方法", ":return:"));
    // _init_position and init_position_state both roll the tranches into a new day through
    // init_position.
    cls.def("_init_position", [](py::object self) { init_position(self); },
            DOC1(":return: 结算完成，在after_trading以后，需要对position初始化，今日的仓变为昨日的"
                 "仓,准备进入下一个交易日"));
    cls.def("_margin_of",
            [](py::object self, py::object quantity, py::object price) {
                Ctx c(self);
                return margin_of(c, quantity, price);
            },
            py::arg("self"), py::arg("quantity"), py::arg("price"));
    // Called for every fill: a method descriptor put in its place once the class exists.
    cls.attr("apply_trade", py::none());
    // The three close methods share one lambda, told apart by the captured order. Each call reads
    // the fill once with read_fill.
    const std::pair<const char *, CloseOrder> closes[] = {
        {"_close_today_holding", CloseOrder::TODAY_ONLY},
        {"_close_today_first", CloseOrder::TODAY_FIRST},
        {"_close_holding", CloseOrder::BY_TYPE}};
    for (const auto &entry : closes) {
        CloseOrder order = entry.second;
        cls.def(entry.first,
                [order](py::object self, py::object trade) {
                    Ctx c(self);
                    Fill fill = read_fill(trade);
                    return num(close(c, fill, order));
                },
                py::arg("self"), py::arg("trade"));
    }
    cls.def("_cal_realized_pnl",
            [](py::object self, py::object cost_price, py::object trade_price, py::object side,
               py::object consumed) {
                Ctx c(self);
                return num(realized_pnl(c, cost_price, trade_price, side, consumed));
            },
            py::arg("self"), py::arg("cost_price"), py::arg("trade_price"), py::arg("side"),
            py::arg("consumed_quantity"));
    // Tries the day's settle price, then the board price. If neither is found, a warning is logged
    // and the old settle price is kept; _settle_price_missing records the outcome.
    cls.def("update_settle_price",
            [](py::object self) {
                Ctx c(self);
                update_settle_price(c);
            },
            DOC1("更新结算价"));
    // While _is_settled is true this answers _settle_price, otherwise the board's last price.
    wrapped(cls, "last_price");
    measure(cls, "datetime", [](Ctx &c) { return get(c.env(), CVT_STR("calendar_dt")); });
    // Only flips the flag. apply_settlement also sets it and then updates the price.
    cls.def("start_settlement",
            [](py::object self) { set(self, CVT_STR("_is_settled"), py::bool_(true)); },
            DOC2("开始结算时就要按结算价计算holding_pnl了", "同时更新结算价格，否则价格为昨日的"));
    cls.def("end_settlement",
            [](py::object self) { set(self, CVT_STR("_is_settled"), py::bool_(false)); },
            DOC1("每天开始交易前将持仓的结算状态重置"));
    cls.def("init_position_state", [](py::object self) { init_position(self); });
    // Toggles the flag, so two calls restore the starting state.
    cls.def("update_trading_state", [](py::object self) {
        const bool trading = cvt::truthy(get(self, CVT_STR("_is_trading")));
        set(self, CVT_STR("_is_trading"), py::bool_(!trading));
    });
    prop(cls, "totalamt",
         [](py::object self) { return num(side_quantity(self, LONG) + side_quantity(self, SHORT)); },
         DOC1("总持仓手数：多头持仓 + 空头持仓"));
    prop(cls, "todayamt", [](py::object self) { return num(today_quantity(self)); },
         DOC1("今开仓总数：多头今仓 + 空头今仓"));
    // The sum of both closable quantities, which can be negative when pending closes exceed the
    // holdings.
    measure(cls, "closeablemat",
            [](Ctx &c) {
                Num buy = Num::of(closable_quantity(c, LONG));
                return num(buy + Num::of(closable_quantity(c, SHORT)));
            },
            DOC1("可平仓数量: 可平多头仓 + 可平空头仓"));
    // date comes from trading_dt, while datetime above comes from calendar_dt.
    measure(cls, "date", [](Ctx &c) { return get(c.env(), CVT_STR("trading_dt")); });
    cls.def("output_json", &output_json,
            DOC2("输出到web展示的字段", "symbol_ty: 'CUSTOM'代表定制直接字段展示"));
    // This definition replaces the None set earlier under the same name.
    cls.def(
        "apply_trade",
        [](py::object self, py::object trade) {
            Ctx c(self);
            return apply_trade(c, trade);
        },
        py::arg("self"), py::arg("trade"));
    // Builds the class from the collected members, after which every name above is in place.
    cls.finish();
}

} // namespace
} // namespace futures

// The names the holding reads through global() are bound as module attributes first.
// define_holding runs last because it already reads BasePosition and update_invalid_nan.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("BasePosition")) =
        cvt::import_from("zmquant.model.base_position", "BasePosition");
    m.attr(CVT_STR("Environment")) = cvt::import_from("zmquant.environment", "Environment");
    m.attr(CVT_STR("SIDE")) = cvt::import_from("zmquant.const", "SIDE");
    m.attr(CVT_STR("DEFAULT_ACCOUNT_TYPE")) =
        cvt::import_from("zmquant.const", "DEFAULT_ACCOUNT_TYPE");
    m.attr(CVT_STR("POSITION_EFFECT")) =
        cvt::import_from("corvane.mod.stock.utils.const", "POSITION_EFFECT");
    m.attr(CVT_STR("INSTRUMENT_TYPE")) =
        cvt::import_from("corvane.mod.stock.model", "INSTRUMENT_TYPE");
    m.attr(CVT_STR("update_invalid_nan")) =
        cvt::import_from("corvane.mod.stock.utils", "update_invalid_nan");
    // The warnings of over-closing fills and of settlements without a price.
    m.attr(CVT_STR("user_system_log")) =
        cvt::import_from("zmquant.utils.logger", "user_system_log");
    futures::define_holding(m);
}
