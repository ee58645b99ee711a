// The strategy's money over its accounts in fund units, its persisted state, and the merged
// view of all accounts' positions.
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/instance.hpp"
#include "cvt/model_state.hpp"

namespace py = pybind11;

namespace {

using cvt::global;
using cvt::steal;

using cvt::get_attr;
using cvt::current_env;
using cvt::set_attr;

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

py::object accounts_of(py::handle self) { return get_attr(self, CVT_STR("_accounts")); }

py::object account_values(py::handle self) {
    return get_attr(accounts_of(self), CVT_STR("values"))();
}

// The host's sum of one attribute over the accounts, in their order, from the integer 0.
py::object sum_of(py::handle self, py::handle name) {
    py::object total = py::int_(0);
    for (py::handle account : account_values(self))
        total = add(total, get_attr(account, name));
    return total;
}

py::object account_key(const char *member) {
    return get_attr(get_attr(global(CVT_STR("DEFAULT_ACCOUNT_TYPE")), py::str(member)),
                   CVT_STR("name"));
}

// ---- the merged positions view ----

py::object positions_of(py::handle account) { return get_attr(account, CVT_STR("positions")); }

py::list sorted_ids(py::handle self) {
    py::list ids;
    for (py::handle account : account_values(self))
        for (py::handle key : get_attr(positions_of(account), CVT_STR("keys"))())
            ids.append(key);
    if (PyList_Sort(ids.ptr()) < 0)
        throw py::error_already_set();
    return ids;
}

// The accounts' positions merged by `merge_dicts`, one entry per id.
py::object merged_positions(py::handle self) {
    py::list views;
    for (py::handle account : account_values(self))
        views.append(get_attr(positions_of(account), CVT_STR("items"))());
    return cvt::call(global(CVT_STR("merge_dicts")), py::tuple(views), py::dict());
}

// Lazily walks the merged mapping in id order; `pick` turns (id, mapping) into the item.
py::object merged_walk(py::object self, std::function<py::object(py::object, py::handle)> pick) {
    auto merged = std::make_shared<py::object>();
    return cvt::lazy_iterator(
        [self, merged]() {
            *merged = merged_positions(self);
            py::list ids = steal(PySequence_List(get_attr(*merged, CVT_STR("keys"))().ptr()));
            if (PyList_Sort(ids.ptr()) < 0)
                throw py::error_already_set();
            return py::object(ids);
        },
        [merged, pick](py::object id) { return pick(id, *merged); });
}

void define_mixed_positions(py::module_ &m) {
    cvt::ClassBuilder cls(m, "MixedPositions",
                          py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyDict_Type))));
    cls.def(
        "__init__",
        [](py::object self, py::object accounts) {
            if (PyDict_Type.tp_init(self.ptr(), py::tuple().ptr(), nullptr) < 0)
                throw py::error_already_set();
            set_attr(self, CVT_STR("_accounts"), accounts);
        },
        py::arg("self"), py::arg("accounts"));
    cls.def(
        "__missing__",
        [](py::object self, py::object key) -> py::object {
            py::object account_type = get_attr(current_env(), CVT_STR("get_account_type"))(key);
            py::object accounts = accounts_of(self);
            for (py::handle name : accounts)
                if (cvt::compare(name, account_type, Py_EQ))
                    return py::object(positions_of(py::object(accounts[name]))[key]);
            return py::none();
        },
        py::arg("self"), py::arg("key"));
    cls.def(
        "__contains__",
        [](py::object self, py::object item) { return cvt::contains(sorted_ids(self), item); },
        py::arg("self"), py::arg("item"));
    cls.def(
        "__repr__", [](py::object self) { return py::repr(sorted_ids(self)); }, py::arg("self"));
    cls.def(
        "__len__",
        [](py::object self) {
            py::object total = py::int_(0);
            for (py::handle account : account_values(self))
                total = add(total, py::int_(py::len(positions_of(account))));
            return total;
        },
        py::arg("self"));
    cls.def(
        "__iter__",
        [](py::object self) {
            return cvt::lazy_iterator([self]() { return py::object(sorted_ids(self)); },
                                      [](py::object id) { return id; });
        },
        py::arg("self"));
    cls.def(
        "items",
        [](py::object self) {
            return merged_walk(self, [](py::object id, py::handle merged) {
                return py::object(py::make_tuple(id, py::object(merged[id])));
            });
        },
        py::arg("self"));
    cls.def("keys", [](py::object self) { return sorted_ids(self); }, py::arg("self"));
    // A held id is found by get and values as by subscript and items.
    cls.def(
        "get",
        [](py::object self, py::object key, py::object default_) -> py::object {
            if (!cvt::contains(sorted_ids(self), key))
                return default_;
            return steal(PyObject_GetItem(self.ptr(), key.ptr()));
        },
        py::arg("self"), py::arg("key"), py::arg("default") = py::none());
    cls.def(
        "values",
        [](py::object self) {
            return merged_walk(
                self, [](py::object id, py::handle merged) { return py::object(merged[id]); });
        },
        py::arg("self"));
    cls.finish();
}

// ---- the state ----

// Names a stored state may give to jsonpickle to rebuild: dates and times, decimals, numpy
// scalars and the engine's enumerations. Any other class or function is refused, so a state
// file cannot make the decoder import or call arbitrary code.
const std::unordered_set<std::string> &allowed_names() {
    static const auto *names = new std::unordered_set<std::string>{
        "datetime.date",
        "datetime.datetime",
        "datetime.time",
        "datetime.timedelta",
        "datetime.timezone",
        "decimal.Decimal",
        "numpy.dtype",
        "numpy.core.multiarray.scalar",
        "numpy._core.multiarray.scalar",
        "zmquant.const.SIDE",
        "zmquant.const.POSITION_EFFECT",
        "zmquant.const.DEFAULT_ACCOUNT_TYPE",
        "corvane.mod.stock.utils.const.POSITION_EFFECT",
    };
    return *names;
}

[[noreturn]] void refuse(py::handle what) {
    cvt::raise(PyExc_ValueError,
               py::str("portfolio state refused: it names {}, which a state may not hold")
                   .format(py::repr(what)));
}

void check_decodable(py::handle value, int depth = 0) {
    if (depth > 1000)
        refuse(py::str("a structure nested too deep"));
    if (PyDict_Check(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::handle key = item.first, v = item.second;
            if (PyUnicode_Check(key.ptr())) {
                std::string k = py::cast<std::string>(key);
                if (k == "py/object" || k == "py/type" || k == "py/function") {
                    if (!PyUnicode_Check(v.ptr()) ||
                        !allowed_names().count(py::cast<std::string>(v)))
                        refuse(v);
                } else if (k == "py/mod" || k == "py/repr") {
                    refuse(key);
                } else if (k.rfind("json://", 0) == 0) {
                    check_decodable(cvt::lookup(CVT_STR("json"), CVT_STR("loads"))(py::str(k.substr(7))), depth + 1);
                }
            }
            check_decodable(v, depth + 1);
        }
    } else if (PyList_Check(value.ptr())) {
        for (py::handle item : value)
            check_decodable(item, depth + 1);
    }
}

py::bytes get_state(py::object self) {
    py::dict d;
    d[CVT_STR("start_date")] = get_attr(self, CVT_STR("_start_date"));
    d[CVT_STR("static_unit_net_value")] = get_attr(self, CVT_STR("_static_unit_net_value"));
    d[CVT_STR("units")] = get_attr(self, CVT_STR("_units"));
    py::dict accounts;
    for (py::handle pair :
         get_attr(global(CVT_STR("six")), CVT_STR("iteritems"))(accounts_of(self))) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        accounts[kv[0]] = get_attr(kv[1], CVT_STR("get_state"))();
    }
    d[CVT_STR("accounts")] = accounts;
    py::object text = get_attr(global(CVT_STR("jsonpickle")), CVT_STR("dumps"))(d);
    return get_attr(text, CVT_STR("encode"))(py::str("utf-8"));
}

// The state is checked whole before anything is assigned: a bad state changes nothing.
void set_state(py::object self, py::object state) {
    py::object text = get_attr(state, CVT_STR("decode"))(py::str("utf-8"));
    check_decodable(cvt::lookup(CVT_STR("json"), CVT_STR("loads"))(text));
    py::object value = get_attr(global(CVT_STR("jsonpickle")), CVT_STR("loads"))(text);
    py::object start_date = value[py::str("start_date")];
    py::object static_unit_net_value = value[py::str("static_unit_net_value")];
    py::object units = value[py::str("units")];
    py::object pairs = get_attr(global(CVT_STR("six")),
                               CVT_STR("iteritems"))(py::object(value[py::str("accounts")]));
    set_attr(self, CVT_STR("_start_date"), start_date);
    set_attr(self, CVT_STR("_static_unit_net_value"), static_unit_net_value);
    set_attr(self, CVT_STR("_units"), units);
    for (py::handle pair : pairs) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        py::object key = kv[0];
        py::object accounts = accounts_of(self);
        if (!cvt::contains(accounts, key)) {
            py::object position_model = get_attr(current_env(), CVT_STR("get_position_model"))(key);
            py::object positions = global(CVT_STR("Positions"))(position_model);
            py::object account_model = get_attr(current_env(), CVT_STR("get_account_model"))(key);
            accounts[key] = account_model(py::int_(0), positions);
        }
        get_attr(py::object(accounts[key]), CVT_STR("set_state"))(kv[1]);
    }
}

// ---- the portfolio ----

py::object total_value(py::handle self) { return get_attr(self, CVT_STR("total_value")); }
py::object unit_net_value(py::handle self) {
    return div(total_value(self), get_attr(self, CVT_STR("_units")));
}
py::object nan_object() {
    return steal(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
}

py::object annualized_returns(py::handle self) {
    py::object current_date =
        get_attr(get_attr(current_env(), CVT_STR("trading_dt")), CVT_STR("date"))();
    py::object u = get_attr(self, CVT_STR("unit_net_value"));
    py::object n = get_attr(global(CVT_STR("DAYS_CNT")), CVT_STR("DAYS_A_YEAR"));
    py::object elapsed = sub(current_date, get_attr(self, CVT_STR("start_date")));
    py::object d = py::float_(add(get_attr(elapsed, CVT_STR("days")), py::int_(1)));
    // No elapsed day, or a unit value below 0, has no annual rate (a fractional power of a
    // negative number would be complex); a value of 0 has lost everything, -1.
    py::int_ zero(0);
    if (cvt::compare(d, zero, Py_LE) || cvt::compare(u, zero, Py_LT))
        return nan_object();
    py::object power = steal(PyNumber_Power(u.ptr(), div(n, d).ptr(), Py_None));
    return sub(power, py::int_(1));
}

using Getter = py::object (*)(py::handle);

struct PropertyDef {
    const char *name;
    Getter getter;
};

#define CVT_SAME_AS(name, other)                                                                   \
    {name, [](py::handle self) { return get_attr(self, CVT_STR(other)); }}
#define CVT_SUM_OF(name) {name, [](py::handle self) { return sum_of(self, CVT_STR(name)); }}
#define CVT_ACCOUNT(name, member)                                                                  \
    {name, [](py::handle self) {                                                                   \
         return get_attr(accounts_of(self), CVT_STR("get"))(account_key(member), py::none());       \
     }}

const PropertyDef portfolio_properties[] = {
    CVT_SAME_AS("returns", "total_returns"),
    CVT_SAME_AS("starting_value", "units"),
    CVT_SAME_AS("portfolio_value", "total_value"),
    CVT_SAME_AS("available_cash", "cash"),
    {"accounts", [](py::handle self) { return accounts_of(self); }},
    {"datetime", [](py::handle) { return get_attr(current_env(), CVT_STR("calendar_dt")); }},
    CVT_ACCOUNT("stock_account", "STOCK"),
    CVT_ACCOUNT("future_account", "FUTURE"),
    CVT_ACCOUNT("option_account", "OPTION"),
    CVT_SAME_AS("start_date", "_start_date"),
    CVT_SAME_AS("units", "_units"),
    {"unit_net_value", &unit_net_value},
    CVT_SAME_AS("static_unit_net_value", "_static_unit_net_value"),
    {"daily_pnl",
     [](py::handle self) {
         py::object value = total_value(self);
         py::object snapshot = get_attr(self, CVT_STR("_static_unit_net_value"));
         return sub(value, mul(snapshot, get_attr(self, CVT_STR("units"))));
     }},
    {"daily_returns",
     [](py::handle self) -> py::object {
         if (cvt::compare(get_attr(self, CVT_STR("_static_unit_net_value")), py::int_(0), Py_EQ))
             return py::int_(0);
         py::object u = get_attr(self, CVT_STR("unit_net_value"));
         return sub(div(u, get_attr(self, CVT_STR("_static_unit_net_value"))), py::int_(1));
     }},
    {"total_returns",
     [](py::handle self) { return sub(get_attr(self, CVT_STR("unit_net_value")), py::int_(1)); }},
    {"annualized_returns", &annualized_returns},
    CVT_SUM_OF("total_value"),
    {"positions",
     [](py::handle self) {
         if (get_attr(self, CVT_STR("_mixed_positions")).is_none())
             set_attr(self, CVT_STR("_mixed_positions"),
                      global(CVT_STR("MixedPositions"))(accounts_of(self)));
         return get_attr(self, CVT_STR("_mixed_positions"));
     }},
    CVT_SUM_OF("cash"),
    {"dividend_receivable",
     [](py::handle self) {
         py::object total = py::int_(0);
         for (py::handle account : account_values(self)) {
             py::object v = cvt::or_missing(
                 PyObject_GetAttr(account.ptr(), CVT_STR("dividend_receivable").ptr()),
                 PyExc_AttributeError);
             total = add(total, v ? v : py::object(py::int_(0)));
         }
         return total;
     }},
    CVT_SUM_OF("transaction_cost"),
    CVT_SUM_OF("market_value"),
    {"pnl",
     [](py::handle self) {
         py::object gain = sub(get_attr(self, CVT_STR("unit_net_value")), py::int_(1));
         return mul(gain, get_attr(self, CVT_STR("units")));
     }},
    CVT_SAME_AS("starting_cash", "units"),
    CVT_SUM_OF("frozen_cash"),
};

py::object portfolio_repr(py::object self) {
    py::dict d;
    d[CVT_STR("available_cash")] = get_attr(self, CVT_STR("available_cash"));
    d[CVT_STR("frozen_cash")] = get_attr(self, CVT_STR("frozen_cash"));
    d[CVT_STR("returns")] = get_attr(self, CVT_STR("total_returns"));
    d[CVT_STR("market_value")] = get_attr(self, CVT_STR("market_value"));
    d[CVT_STR("portfolio_value")] = get_attr(self, CVT_STR("total_value"));
    d[CVT_STR("starting_value")] = get_attr(self, CVT_STR("starting_value"));
    d[CVT_STR("pnl")] = get_attr(self, CVT_STR("pnl"));
    d[CVT_STR("start_date")] = get_attr(self, CVT_STR("start_date"));
    d[CVT_STR("positions")] = get_attr(self, CVT_STR("positions"));
    d[CVT_STR("datetime")] = get_attr(self, CVT_STR("datetime"));
    return py::str("Portfolio({})").format(d);
}

void register_event(py::object self) {
    py::object bus = get_attr(current_env(), CVT_STR("event_bus"));
    get_attr(bus, CVT_STR("prepend_listener"))(
        get_attr(global(CVT_STR("EVENT")), CVT_STR("PRE_BEFORE_TRADING")),
        get_attr(self, CVT_STR("_pre_before_trading")));
}

void define_portfolio(py::module_ &m) {
    cvt::ClassBuilder cls(m, "Portfolio");
    cls.def(
        "__init__",
        [](py::object self, py::object start_date, py::object static_unit_net_value,
           py::object units, py::object accounts, py::object subscribe) {
            set_attr(self, CVT_STR("_start_date"), start_date);
            set_attr(self, CVT_STR("_static_unit_net_value"), static_unit_net_value);
            set_attr(self, CVT_STR("_units"), units);
            set_attr(self, CVT_STR("_accounts"), accounts);
            set_attr(self, CVT_STR("_mixed_positions"), py::none());
            if (cvt::truthy(subscribe))
                get_attr(self, CVT_STR("register_event"))();
        },
        py::arg("self"), py::arg("start_date"), py::arg("static_unit_net_value"), py::arg("units"),
        py::arg("accounts"), py::arg("register_event") = true);
    cls.def(
        "copy",
        [](py::object self, py::object target) {
            py::list names(get_attr(self, CVT_STR("__dict__")));
            for (py::handle name : names)
                set_attr(self, name, get_attr(target, name));
        },
        py::arg("self"), py::arg("target"));
    cls.def("register_event", &register_event, py::arg("self"));
    cls.def(
        "order",
        [](py::object self, py::object order_book_id, py::object quantity, py::object style,
           py::object target) {
            py::object account_type =
                get_attr(current_env(), CVT_STR("get_account_type"))(order_book_id);
            py::object account = get_attr(self, CVT_STR("accounts"))[account_type];
            return get_attr(account, CVT_STR("order"))(order_book_id, quantity, style, target);
        },
        py::arg("self"), py::arg("order_book_id"), py::arg("quantity"), py::arg("style"),
        py::arg("target") = false);
    cls.def("get_state", &get_state, py::arg("self"));
    cls.def("set_state", &set_state, py::arg("self"), py::arg("state"));
    cls.def(
        "_pre_before_trading",
        [](py::object self, py::object) {
            set_attr(self, CVT_STR("_static_unit_net_value"),
                     get_attr(self, CVT_STR("unit_net_value")));
        },
        py::arg("self"), py::arg("event"));
    cls.def("__repr__", &portfolio_repr, py::arg("self"));
    for (const PropertyDef &p : portfolio_properties)
        cls.def_property_readonly(p.name, p.getter);
    cls.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("six")) = py::module_::import("six");
    m.attr(CVT_STR("jsonpickle")) = py::module_::import("jsonpickle");
    m.attr(CVT_STR("Environment")) = cvt::import_from("zmquant.environment", "Environment");
    m.attr(CVT_STR("DAYS_CNT")) = cvt::import_from("zmquant.const", "DAYS_CNT");
    m.attr(CVT_STR("DEFAULT_ACCOUNT_TYPE")) =
        cvt::import_from("zmquant.const", "DEFAULT_ACCOUNT_TYPE");
    m.attr(CVT_STR("merge_dicts")) = cvt::import_from("zmquant.utils", "merge_dicts");
    m.attr(CVT_STR("EVENT")) = cvt::import_from("zmquant.events", "EVENT");
    m.attr(CVT_STR("Positions")) = cvt::import_from("zmquant.model.base_position", "Positions");

    define_portfolio(m);
    define_mixed_positions(m);
}
