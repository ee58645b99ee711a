// The benchmark's account: its cash goes once into whole shares of the benchmark, at the first
// valid price of a bar or a tick, without fees; then it only holds them.
#include <string>

#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/instance.hpp"

namespace py = pybind11;

namespace {

using cvt::global;
using cvt::steal;

using cvt::get_attr;
using cvt::current_env;
using cvt::set_attr;

// The arguments after the account, by position or keyword, with the wording of this system's
// compiled accounts: "takes at least / at most / exactly N positional arguments (M given)".
bool parse(const char *name, const char *const *params, int count, int required,
           PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    auto fail_count = [&](Py_ssize_t given) {
        const char *bound = required == count  ? "exactly"
                            : given < required ? "at least"
                                               : "at most";
        const int n = given < required ? required : count;
        PyErr_Format(PyExc_TypeError, "%s() takes %s %d positional argument%s (%zd given)", name,
                     bound, n, n == 1 ? "" : "s", given);
        return false;
    };
    if (nargs > count)
        return fail_count(nargs);
    for (int i = 0; i < count; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int at = -1;
        for (int i = 0; i < count && at < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0)
                at = i;
        if (at < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name,
                         key);
            return false;
        }
        if (out[at]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         name, key);
            return false;
        }
        out[at] = args[nargs + k];
    }
    Py_ssize_t given = nargs;
    for (int i = static_cast<int>(nargs); i < count; ++i)
        given += out[i] != nullptr;
    for (int i = 0; i < required; ++i)
        if (!out[i])
            return fail_count(given);
    return true;
}

// The account a method is called on (the first argument), then its own arguments sorted into
// `out` by `parse`.
py::handle sort_method_args(const char *name, const char *const *params, int count,
                            int required, const cvt::Arguments &call, PyObject **out) {
    if (call.nargs < 1) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' of 'BenchmarkBook' object needs an argument",
                     name);
        throw py::error_already_set();
    }
    if (!parse(name, params, count, required, call.args + 1, call.nargs - 1, call.kwnames, out))
        throw py::error_already_set();
    return call.args[0];
}

// ---- construction and events ----

void init(const cvt::Arguments &call) {
    static const char *const params[] = {"total_cash", "positions", "backward_trade_set",
                                         "dividend_receivable"};
    PyObject *a[4];
    py::handle self = sort_method_args("__init__", params, 4, 2, call, a);
    // A set of its own for each book that is given none.
    py::object backward =
        a[2] ? py::reinterpret_borrow<py::object>(a[2]) : py::object(steal(PySet_New(nullptr)));
    py::object dividend = a[3] ? py::reinterpret_borrow<py::object>(a[3]) : py::none();
    py::object base = cvt::lookup(CVT_STR("builtins"), CVT_STR("super"))(
        global(CVT_STR("BenchmarkBook")), self);
    get_attr(base, CVT_STR("__init__"))(py::handle(a[0]), py::handle(a[1]), backward, dividend);
    py::object config = get_attr(current_env(), CVT_STR("config"));
    set_attr(self, CVT_STR("benchmark"),
             get_attr(get_attr(config, CVT_STR("base")), CVT_STR("benchmark")));
}

void register_event(py::object self) {
    py::object bus = get_attr(current_env(), CVT_STR("event_bus"));
    py::object prepend = get_attr(bus, CVT_STR("prepend_listener"));
    py::object events = global(CVT_STR("EVENT"));
    prepend(get_attr(events, CVT_STR("SETTLEMENT")), get_attr(self, CVT_STR("_on_settlement")));
    prepend(get_attr(events, CVT_STR("PRE_BEFORE_TRADING")),
            get_attr(self, CVT_STR("_before_trading")));
    prepend(get_attr(events, CVT_STR("PRE_BAR")), get_attr(self, CVT_STR("_on_bar")));
    prepend(get_attr(events, CVT_STR("TICK")), get_attr(self, CVT_STR("_on_tick")));
}

bool holds_anything(py::handle self) {
    Py_ssize_t n = PyObject_Length(get_attr(self, CVT_STR("_positions")).ptr());
    if (n < 0)
        throw py::error_already_set();
    return n != 0;
}

// The one purchase, at `price`: the quantity is worked out before the holding is made, so a
// price that gives none leaves the book waiting.
void buy(py::handle self, py::handle price) {
    if (!cvt::truthy(global(CVT_STR("is_valid_price"))(price)))
        return;
    py::object cash = get_attr(self, CVT_STR("_total_cash"));
    py::object quantity =
        steal(PyNumber_Long(steal(PyNumber_TrueDivide(cash.ptr(), price.ptr())).ptr()));
    py::object benchmark = get_attr(self, CVT_STR("benchmark"));
    py::object position =
        get_attr(get_attr(self, CVT_STR("_positions")), CVT_STR("get_or_create"))(benchmark);
    set_attr(position, CVT_STR("_quantity"), quantity);
    set_attr(position, CVT_STR("_avg_price"), price);
    py::object cost = steal(PyNumber_Multiply(quantity.ptr(), price.ptr()));
    set_attr(
        self, CVT_STR("_total_cash"),
        steal(PyNumber_InPlaceSubtract(get_attr(self, CVT_STR("_total_cash")).ptr(), cost.ptr())));
}

void on_bar(py::handle self, py::handle event) {
    if (holds_anything(self))
        return;
    py::object bar = get_attr(event, CVT_STR("bar_dict"))[get_attr(self, CVT_STR("benchmark"))];
    buy(self, get_attr(bar, CVT_STR("close")));
}

// A tick's price is tested like a bar's close.
void on_tick(py::handle self, py::handle event) {
    if (holds_anything(self))
        return;
    py::object tick = get_attr(event, CVT_STR("tick"));
    if (cvt::compare(get_attr(tick, CVT_STR("order_book_id")), get_attr(self, CVT_STR("benchmark")),
                     Py_NE))
        return;
    buy(self, get_attr(tick, CVT_STR("last")));
}

// The event handlers keep the argument wording of the class's other compiled methods.
template <void (*Handler)(py::handle, py::handle)> void handler(const cvt::Arguments &call) {
    static const char *const params[] = {"event"};
    PyObject *a[1];
    py::handle self =
        sort_method_args(Handler == on_bar ? "_on_bar" : "_on_tick", params, 1, 1, call, a);
    Handler(self, a[0]);
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("Environment")) = cvt::import_from("zmquant.environment", "Environment");
    m.attr(CVT_STR("EVENT")) = cvt::import_from("zmquant.events", "EVENT");
    m.attr(CVT_STR("is_valid_price")) = cvt::import_from("zmquant.utils", "is_valid_price");
    m.attr(CVT_STR("StockAccount")) =
        cvt::import_from("corvane.mod.stock.account_model.stock_account", "StockAccount");

    cvt::ClassBuilder cls(m, "BenchmarkBook", py::make_tuple(global(CVT_STR("StockAccount"))));
    // __init__ and the event handlers sort their arguments themselves, with the wording of
    // the engine's compiled accounts.
    // The default shown for backward_trade_set only: each book omitting it gets a set of its own.
    cls.def("__init__", &init, py::arg("self"), py::arg("total_cash"), py::arg("positions"),
            py::arg("backward_trade_set") = py::set(), py::arg("dividend_receivable") = py::none());
    cls.def("register_event", &register_event, py::arg("self"));
    cls.def("_on_bar", &handler<on_bar>, py::arg("self"), py::arg("event"));
    cls.def("_on_tick", &handler<on_tick>, py::arg("self"), py::arg("event"));
    cls.finish();
}
