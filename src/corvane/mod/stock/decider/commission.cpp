// Commission models of the stock, futures and option accounts.
#include "cvt/abc.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/pynum.hpp"

namespace py = pybind11;

namespace {

// The module's globals, read on every call like a Python module's.
using cvt::global;
using cvt::Num;

// super(<class named cls_name>, self).__init__()
void base_init(py::handle cls_name, py::handle self) {
    // Calling the super type with a class and an instance is the two-argument `super(cls, self)`.
    // The class is read from the globals by name, so it must be published before any instance is
    // built.
    py::handle super_type(reinterpret_cast<PyObject *>(&PySuper_Type));
    cvt::get_attr(super_type(global(cls_name), self), CVT_STR("__init__"))();
}

// `a == b` as the interpreter answers it, without an identity shortcut.
bool eq(py::handle a, py::handle b) { return cvt::compare(a, b, Py_EQ); }

bool is_instance(py::handle obj, const py::object &cls) {
    // PyObject_IsInstance returns -1 with a Python error set; that error is raised as an exception
    // rather than read as false.
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

// Called without a symbol, this reads the style stored under "default", creating a PerShare style
// there if none exists.
py::object account_style(py::handle self) {
    return cvt::invoke_method(self, CVT_STR("get_symbol_cal_style"));
}

void define_base(py::module_ &m) {
    cvt::ClassBuilder cls(m, "BaseCommission", py::make_tuple(cvt::abc_base()));
    cls.def(
        "__init__",
        [](py::object self) {
            // An absent key reads as a new default style, stored under that key.
            cvt::set_attr(self, CVT_STR("cal_styles"),
                          global(CVT_STR("defaultdict"))(global(CVT_STR("PerShare"))));
        },
        py::arg("self"));
    // get_commission is left abstract, so only the subclasses below can be instantiated.
    cls.attr("get_commission", cvt::abstract_method("get_commission", py::arg("trade")));
    cls.def(
        "set_symbol_cal_style",
        [](py::object self, py::object cal_style) {
            // Styles are keyed by the style's own `symbol`, and a later style for the same symbol
            // replaces the earlier one.
            cvt::get_attr(self,
                          CVT_STR("cal_styles"))[cvt::get_attr(cal_style, CVT_STR("symbol"))] =
                cal_style;
        },
        py::arg("self"), py::arg("cal_style"));
    cls.def(
        "get_symbol_cal_style",
        [](py::object self, py::object symbol) -> py::object {
            return cvt::get_attr(self, CVT_STR("cal_styles"))[symbol];
        },
        py::arg("self"), py::arg("symbol") = "default");
    cls.finish();
}

// Public funds pay the data's rate with no style and no minimum; a buy's rate r is taken on
// the amount paid including the fee, r / (1 + r).
py::object public_fund_commission(py::handle self, py::handle trade, py::object proxy,
                                  py::object order_book_id) {
    py::object rate;
    py::object side = cvt::get_attr(trade, CVT_STR("side"));
    // Only a buy adjusts the rate: with r = 0.015 the rate used is 0.015 / 1.015 ≈ 0.014778. Sells
    // use the data's rate as it stands. No minimum is applied on either side.
    if (eq(side, cvt::get_attr(global(CVT_STR("SIDE")), CVT_STR("BUY")))) {
        py::object r =
            cvt::invoke_method(proxy, CVT_STR("public_fund_commission"), order_book_id, true);
        rate = r / (py::int_(1) + r);
    } else {
        rate = cvt::invoke_method(proxy, CVT_STR("public_fund_commission"), order_book_id, false);
    }
    return py::object(cvt::get_attr(trade, CVT_STR("last_price"))) *
           cvt::get_attr(trade, CVT_STR("last_quantity")) * rate *
           cvt::get_attr(self, CVT_STR("multiplier"));
}

// The account-wide PerShare style's `key`, falling back to the model's own field.
py::object per_share_setting(py::handle self, py::handle key, py::handle field) {
    // The fallback `self.attr(field)` is read before `get` runs, so the model's field must exist
    // even when the style holds the key.
    py::object style = account_style(self);
    if (is_instance(style, global(CVT_STR("PerShare"))))
        return cvt::get_attr(cvt::get_attr(style, CVT_STR("values")),
                             CVT_STR("get"))(key, self.attr(field));
    return self.attr(field);
}

void define_stock(py::module_ &m, const py::tuple &bases) {
    cvt::ClassBuilder cls(m, "StockCommission", bases);
    cls.def(
        "__init__",
        [](py::object self, py::object multiplier, py::object min_commission) {
            base_init(CVT_STR("StockCommission"), self);
            // Rate starts at 0.00025 and the minimum at 5 unless given. get_commission may
            // overwrite both from a PerShare style.
            cvt::set_attr(self, CVT_STR("rate"), py::float_(0.00025));
            cvt::set_attr(self, CVT_STR("multiplier"), multiplier);
            // The default is the argument itself: later changes of min_commission miss it.
            self.attr(CVT_STR("commission_map")) = global(CVT_STR("defaultdict"))(
                cvt::function("<lambda>", [min_commission]() { return min_commission; }));
            cvt::set_attr(self, CVT_STR("min_commission"), min_commission);
        },
        py::arg("self"), py::arg("multiplier"), py::arg("min_commission") = py::int_(5));
    cls.def(
        "get_per_trade_cost",
        [](py::object self) -> py::object {
            // A PerTrade style's cost, or the model's minimum when the style has none, is made a
            // numpy float64 and scaled by the multiplier. Any other style returns the minimum
            // unscaled.
            py::object style = account_style(self);
            if (is_instance(style, global(CVT_STR("PerTrade")))) {
                py::object cost = cvt::get_attr(style, CVT_STR("values"))
                                      .attr(CVT_STR("get"))(
                                          "cost", cvt::get_attr(self, CVT_STR("min_commission")));
                return cvt::invoke_method(global(CVT_STR("np")), CVT_STR("float64"), cost) *
                       cvt::get_attr(self, CVT_STR("multiplier"));
            }
            return cvt::get_attr(self, CVT_STR("min_commission"));
        },
        py::arg("self"));
    cls.def(
        "get_rate",
        [](py::object self) { return per_share_setting(self, CVT_STR("cost"), CVT_STR("rate")); },
        py::arg("self"));
    cls.def(
        "get_min_commission",
        [](py::object self) {
            return per_share_setting(self, CVT_STR("min_trade_cost"), CVT_STR("min_commission"));
        },
        py::arg("self"));
    cls.def(
        "get_commission",
        [](py::object self, py::object trade) -> py::object {
            py::object order_book_id = cvt::get_attr(trade, CVT_STR("order_book_id"));
            py::object env = cvt::current_env();
            py::object style = account_style(self);
            py::object proxy = cvt::get_attr(env, CVT_STR("data_proxy"));
            py::object kind = cvt::invoke_method(proxy, CVT_STR("instruments"), order_book_id)
                                  .attr(CVT_STR("type"));
            // Public funds are checked first, so account styles and the minimum never reach them.
            if (eq(kind, CVT_STR("PublicFund")))
                return public_fund_commission(self, trade, proxy, order_book_id);

            // An empty style leaves the model's own settings; a PerShare style's settings
            // stay in the model for later fills.
            if (py::len(cvt::get_attr(style, CVT_STR("values"))) >= 1) {
                // A non-empty PerTrade style returns its flat cost at once and skips the rate
                // product and the minimum.
                if (is_instance(style, global(CVT_STR("PerTrade"))))
                    return cvt::invoke_method(self, CVT_STR("get_per_trade_cost"));
                if (is_instance(style, global(CVT_STR("PerShare")))) {
                    cvt::set_attr(self, CVT_STR("min_commission"),
                                  cvt::invoke_method(self, CVT_STR("get_min_commission")));
                    cvt::set_attr(self, CVT_STR("rate"),
                                  cvt::invoke_method(self, CVT_STR("get_rate")));
                }
            }
            // Read and multiplied left to right, as the expression reads them.
            Num cost = Num::of(cvt::get_attr(trade, CVT_STR("last_price")));
            cost = cost * Num::of(cvt::get_attr(trade, CVT_STR("last_quantity")));
            cost = cost * Num::of(cvt::get_attr(self, CVT_STR("rate")));
            cost = cost * Num::of(cvt::get_attr(self, CVT_STR("multiplier")));
            py::object minimum = cvt::get_attr(self, CVT_STR("min_commission"));
            // When the product is below the minimum, the minimum object itself is returned rather
            // than a converted number.
            if (cvt::compare(cost, Num::of(minimum), Py_LT))
                return minimum;
            return cost.object();
        },
        py::arg("self"), py::arg("trade"));
    cls.finish();
}

// The fees of the futures instrument copy, replaced by those of a style of its variety.
void apply_future_style(py::object instrument, py::object style) {
    // The short fee keys are copied under the instrument's field names inside the style's own
    // `values` dict, so the added entries stay in the stored style for later fills.
    py::object values = cvt::get_attr(style, CVT_STR("values"));
    static const char *const aliases[][2] = {{"open_cost", "open_position_fee"},
                                             {"close_cost", "close_position_fee"},
                                             {"close_today_cost", "close_today_position_fee"}};
    for (const auto &alias : aliases) {
        py::str from(alias[0]);
        if (values.contains(from)) {
            py::dict one;
            one[py::str(alias[1])] = values[from];
            cvt::invoke_method(values, CVT_STR("update"), one);
        }
    }
    // A style whose symbol differs from the instrument's variety code, or that has no symbol,
    // leaves the copy unchanged.
    py::object target = cvt::get_attr(values, CVT_STR("get"))("symbol", "IGNORESYMBOLE");
    py::object variety = cvt::get_attr(instrument, CVT_STR("futures_variety_code"));
    if (!eq(target, variety))
        return;
    py::object style_type =
        cvt::invoke_method(cvt::get_attr(style, CVT_STR("type")), CVT_STR("upper"));
    // The style must also be of the futures account type, compared after upper-casing.
    if (!eq(style_type,
            cvt::get_attr(cvt::get_attr(global(CVT_STR("DEFAULT_ACCOUNT_TYPE")), CVT_STR("FUTURE")),
                          CVT_STR("name"))))
        return;
    // Only keys the instrument already has in its `__dict__` are set, and each value is read by
    // subscripting the style, not its `values`.
    py::set own(cvt::invoke_method(values, CVT_STR("keys")));
    py::set fields(
        cvt::invoke_method(cvt::get_attr(instrument, CVT_STR("__dict__")), CVT_STR("keys")));
    py::object shared = cvt::steal(PyNumber_And(own.ptr(), fields.ptr()));
    for (py::handle key : shared)
        py::setattr(instrument, key, style[key]);
}

// The host's float(): a numpy fee becomes a plain float, as does any float subclass.
py::object fee(const py::object &instrument, py::handle name) {
    return cvt::steal(PyNumber_Float(py::object(instrument.attr(name)).ptr()));
}

// Commission starts as integer 0 and adds one term for an open, one for a by-money close-today, or
// two for any other close.
py::object future_commission(py::object self, py::object trade) {
    py::object env = cvt::current_env();
    py::object commission = py::int_(0);
    // Styles change fields of a copy only, never the engine's instrument.
    py::object instrument =
        global(CVT_STR("copy"))
            .attr(CVT_STR("deepcopy"))(cvt::get_attr(env, CVT_STR("get_instrument"))(
                cvt::get_attr(trade, CVT_STR("order_book_id"))));
    py::object style = cvt::get_attr(self, CVT_STR("get_symbol_cal_style"))(
        cvt::get_attr(instrument, CVT_STR("futures_variety_code")));
    apply_future_style(instrument, style);

    py::object account_type = cvt::get_attr(instrument, CVT_STR("account_type"));
    // By-money pricing is chosen by either the literal account-type string or
    // COMMISSION_TYPE.BY_MONEY; otherwise fees are charged per contract.
    const bool by_money =
        eq(account_type, py::str("按成交额")) ||
        eq(account_type, cvt::get_attr(global(CVT_STR("COMMISSION_TYPE")), CVT_STR("BY_MONEY")));
    py::object effects = global(CVT_STR("POSITION_EFFECT"));
    py::object effect = cvt::get_attr(trade, CVT_STR("position_effect"));
    const bool open = eq(effect, cvt::get_attr(effects, CVT_STR("OPEN")));
    // Each term is formed left to right: price, lots, multiplier, fee (on value), or lots,
    // fee (per contract). `lots` reads the trade when the term is formed.
    auto charge = [&](auto lots, py::handle fee_name) {
        py::object amount;
        if (by_money) {
            py::object price = cvt::get_attr(trade, CVT_STR("last_price"));
            py::object value = price * lots();
            amount = value * cvt::get_attr(instrument, CVT_STR("contract_multiplier"));
        } else {
            amount = lots();
        }
        commission += amount * fee(instrument, fee_name);
    };
    auto quantity = [&]() { return py::object(cvt::get_attr(trade, CVT_STR("last_quantity"))); };
    auto today = [&]() { return py::object(cvt::get_attr(trade, CVT_STR("close_today_amount"))); };
    if (open) {
        charge(quantity, CVT_STR("open_position_fee"));
    } else if (by_money && eq(effect, cvt::get_attr(effects, CVT_STR("CLOSE_ONLY_TODAY")))) {
        // Only the close-today part is charged here.
        charge(today, CVT_STR("close_today_position_fee"));
    } else {
        // A plain close splits the quantity. With 10 lots, 4 of them closed today, a close fee of
        // 2 and a close-today fee of 3 per contract, this gives 6 × 2 + 4 × 3 = 24.
        charge(
            [&]() {
                // The quantity is read before the close-today amount, keeping the order in which
                // the subtraction reads them.
                py::object q = quantity();
                return py::object(q - today());
            },
            CVT_STR("close_position_fee"));
        charge(today, CVT_STR("close_today_position_fee"));
    }
    return commission;
}

void define_future(py::module_ &m, const py::tuple &bases) {
    cvt::ClassBuilder cls(m, "FutureCommission", bases);
    cls.def(
        "__init__",
        [](py::object self, py::object multiplier, py::object hedge_type) {
            base_init(CVT_STR("FutureCommission"), self);
            cvt::set_attr(self, CVT_STR("multiplier"), multiplier);
            cvt::set_attr(self, CVT_STR("hedge_type"), hedge_type);
        },
        py::arg("self"), py::arg("multiplier"),
        py::arg("hedge_type") =
            cvt::get_attr(global(CVT_STR("HEDGE_TYPE")), CVT_STR("SPECULATION")));
    cls.def(
        "get_commission",
        [](py::object self, py::object trade) { return future_commission(self, trade); },
        py::arg("self"), py::arg("trade"));
    cls.finish();
}

void define_option(py::module_ &m, const py::tuple &bases) {
    cvt::ClassBuilder cls(m, "OptionCommission", bases);
    cls.def(
        "__init__",
        [](py::object self) {
            base_init(CVT_STR("OptionCommission"), self);
            // Options are charged a flat 5 per contract unless `cost` is changed on the instance.
            cvt::set_attr(self, CVT_STR("cost"), py::int_(5));
        },
        py::arg("self"));
    cls.def(
        "get_commission",
        [](py::object self, py::object trade) -> py::object {
            // Selling to open is free.
            py::object side = cvt::get_attr(trade, CVT_STR("side"));
            if (eq(side, cvt::get_attr(global(CVT_STR("SIDE")), CVT_STR("SELL")))) {
                py::object effect = cvt::get_attr(trade, CVT_STR("position_effect"));
                if (eq(effect, cvt::get_attr(global(CVT_STR("POSITION_EFFECT")), CVT_STR("OPEN"))))
                    return py::int_(0);
            }
            // Example: buying 3 contracts costs 3 × 5 = 15. Selling 3 to close also costs 15.
            return py::object(cvt::get_attr(trade, CVT_STR("last_quantity"))) *
                   cvt::get_attr(self, CVT_STR("cost"));
        },
        py::arg("self"), py::arg("trade"));
    cls.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    cvt::set_attr(m, CVT_STR("abc"), py::module_::import("abc"));
    cvt::set_attr(m, CVT_STR("copy"), py::module_::import("copy"));
    cvt::set_attr(m, CVT_STR("with_metaclass"), cvt::import_from("six", "with_metaclass"));
    cvt::set_attr(m, CVT_STR("defaultdict"), cvt::import_from("collections", "defaultdict"));
    // The constants are stored as module globals before any class is defined, since every method
    // looks them up by name when it runs.
    for (const char *name : {"HEDGE_TYPE", "COMMISSION_TYPE", "SIDE", "DEFAULT_ACCOUNT_TYPE"})
        m.attr(name) = cvt::import_from("zmquant.const", name);
    cvt::set_attr(m, CVT_STR("POSITION_EFFECT"),
                  cvt::import_from("corvane.mod.stock.utils.const", "POSITION_EFFECT"));
    cvt::set_attr(m, CVT_STR("Environment"),
                  cvt::import_from("zmquant.environment", "Environment"));
    cvt::set_attr(m, CVT_STR("PerShare"), cvt::import_from("corvane.mod.stock.model", "PerShare"));
    cvt::set_attr(m, CVT_STR("PerTrade"), cvt::import_from("corvane.mod.stock.model", "PerTrade"));
    cvt::set_attr(m, CVT_STR("np"), py::module_::import("numpy"));

    // define_base must run before the other three, because their bases tuple reads BaseCommission
    // from the module globals.
    define_base(m);
    py::tuple bases = py::make_tuple(global(CVT_STR("BaseCommission")));
    define_stock(m, bases);
    define_future(m, bases);
    define_option(m, bases);
}
