// QuoteBoard: the run's price board, answering prices from the bar map of the current step.
// The two bars that open a day take their close from the local stores.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

namespace py = pybind11;

namespace {

using cvt::global;

// Reads the `_bar_dict` attribute of the board on every call, so each price getter sees the bar
// map of the step that is current when it is called.
py::object bar_dict(py::handle self) { return cvt::get_attr(self, CVT_STR("_bar_dict")); }
// The step time is the `dt` of the bar map; it is None before the first bar, and callers use that
// to return NaN early.
py::object bar_time(py::handle self) { return cvt::get_attr(bar_dict(self), CVT_STR("dt")); }

// The special-bar name of a step time: null when the time has no such attribute at all
// (only AttributeError means "absent", as with the host's getattr and hasattr).
py::object find_bar_name(py::handle dt) {
    return cvt::or_missing(PyObject_GetAttr(dt.ptr(), CVT_STR("bar_name").ptr()),
                           PyExc_AttributeError);
}

// Turns an absent bar name into None so callers can compare it with `.equal` without checking for
// null.
py::object bar_name(py::handle dt) {
    py::object name = find_bar_name(dt);
    return name ? name : py::none();
}

py::object data_source(py::handle self) {
    return cvt::get_attr(self, CVT_STR("_env"))
        .attr(CVT_STR("data_proxy"))
        .attr(CVT_STR("_data_source"));
}

py::object run_frequency(py::handle self) {
    return cvt::run_frequency(cvt::get_attr(self, CVT_STR("_env")));
}

// Wraps the time in a pandas Timestamp and reads its nanoseconds-since-epoch value, the form in
// which get_offset_bars is given times here.
py::object nanos(py::handle dt) {
    return cvt::invoke_method(global(CVT_STR("pd")), CVT_STR("Timestamp"), dt)
        .attr(CVT_STR("value"));
}

// The named property of the instrument's current bar; NaN before the first bar.
py::object bar_property(py::handle self, py::handle order_book_id, py::handle property) {
    // The None check on `dt` must come before indexing the bar map by instrument.
    py::object bars = bar_dict(self);
    if (cvt::get_attr(bars, CVT_STR("dt")).is_none())
        return cvt::nan();
    return bars[order_book_id].attr(property);
}

// The day's opening price from the day store: it stands in at the opening auction.
py::object auction_open(py::handle source, py::handle order_book_id, py::handle dt) {
    return cvt::get_attr(source, CVT_STR("get_offset_bars"))(order_book_id, nanos(dt),
                                                             "1d")[CVT_STR("open")];
}

// The checks run in a fixed order: no bar gives NaN, a daily run gives the current bar's open
// through get_open_price, an open_auction step gives the day store's open, and anything else reads
// the open of get_offset_bars at the run frequency with an offset of 1.
py::object get_next_open(py::object self, py::object order_book_id) {
    py::object dt = bar_time(self);
    if (dt.is_none())
        return cvt::nan();
    py::object source = data_source(self);
    py::object frequency = run_frequency(self);
    py::object name = bar_name(dt);
    // Frequency is checked before the bar name, so a daily run never takes the auction branch.
    if (frequency.equal(CVT_STR("1d")))
        return cvt::invoke_method(self, CVT_STR("get_open_price"), order_book_id);
    if (name.equal(CVT_STR("open_auction")))
        return auction_open(source, order_book_id, dt);
    return cvt::get_attr(source, CVT_STR("get_offset_bars"))(order_book_id, nanos(dt), frequency,
                                                             1)[CVT_STR("open")];
}

py::object get_close_price(py::object self, py::object order_book_id) {
    py::object dt = bar_time(self);
    if (dt.is_none())
        return cvt::nan();
    // A None name means an ordinary step, which skips both special cases and reads the current
    // bar's close.
    py::object name = bar_name(dt);
    if (!name.is_none()) {
        if (name.equal(CVT_STR("open_auction")))
            return auction_open(data_source(self), order_book_id, dt);
        // An open_bar step outside minute runs falls through to the current bar's close.
        if (name.equal(CVT_STR("open_bar")) && run_frequency(self).equal(CVT_STR("1m"))) {
            // The opening minute bar closes at one minute past the next half hour (the
            // current one when the minute is a multiple of 30).
            py::object r = cvt::steal(PyNumber_Remainder(
                py::object(cvt::get_attr(dt, CVT_STR("minute"))).ptr(), py::int_(-30).ptr()));
            py::object shift =
                global(CVT_STR("pd"))
                    .attr(CVT_STR("Timedelta"))(py::arg("minutes") = r - py::int_(1));
            py::object target =
                cvt::invoke_method(global(CVT_STR("pd")), CVT_STR("Timestamp"), dt) - shift;
            return cvt::get_attr(data_source(self), CVT_STR("get_offset_bars"))(
                order_book_id, cvt::get_attr(target, CVT_STR("value")), "1m")[CVT_STR("close")];
        }
    }
    return cvt::get_attr(bar_dict(self)[order_book_id], CVT_STR("close"));
}

// Best ask or bid of the current bar; 0 when there is none.
py::object best_quote(py::handle self, py::handle order_book_id, py::handle key) {
    // Price starts as integer 0, so with no bar yet the isnan check sees 0 and 0 is returned.
    py::object bars = bar_dict(self);
    py::object price = py::int_(0);
    if (!cvt::get_attr(bars, CVT_STR("dt")).is_none())
        price = cvt::get_attr(cvt::get_attr(bars[order_book_id], CVT_STR("_data")),
                              CVT_STR("get"))(key);
    // The `None` check must come first, because np.isnan raises on None; both None and NaN quotes
    // become 0.
    if (price.is_none() ||
        cvt::truthy(cvt::invoke_method(global(CVT_STR("np")), CVT_STR("isnan"), price)))
        return py::int_(0);
    return price;
}

// Decides from the step time and the instrument's bar datetime whether the instrument has a bar at
// this step.
bool is_exist_bar(py::object self, py::object order_book_id, py::object frequency) {
    py::object bars = bar_dict(self);
    py::object dt = cvt::get_attr(bars, CVT_STR("dt"));
    // Any step time that carries a `bar_name` attribute counts as having a bar, even when that
    // attribute's value is None, because only a null from find_bar_name is false here; a None `dt`
    // has no such attribute and goes on.
    if (find_bar_name(dt) || frequency.equal(CVT_STR("tick")))
        return true;
    py::object bar_dt = cvt::get_attr(bars[order_book_id], CVT_STR("datetime"));
    // For minute runs both times must be set and equal exactly.
    if (frequency.equal(CVT_STR("1m")))
        return cvt::truthy(dt) && cvt::truthy(bar_dt) && cvt::compare(dt, bar_dt, Py_EQ);
    if (!cvt::truthy(dt))
        return false;
    // Other runs compare the bar datetime with the step's day: a `dt` of 15:00 becomes 00:00 of
    // the same date. Only the hour and minute are zeroed.
    py::object day =
        cvt::get_attr(dt, CVT_STR("replace"))(py::arg("hour") = 0, py::arg("minute") = 0);
    return cvt::truthy(bar_dt) && cvt::compare(bar_dt, day, Py_EQ);
}

// Looks up QuoteBoard in the module globals when called, then runs the base class initializer with
// no arguments.
void init(py::object self) {
    py::module_::import("builtins")
        .attr(CVT_STR("super"))(global(CVT_STR("QuoteBoard")), self)
        .attr(CVT_STR("__init__"))();
}

} // namespace

CORVANE_MODULE(m) {
    // numpy and pandas are stored as module globals before the class is built, because the getters
    // read `np` and `pd` through `global` on every call.
    cvt::bind_globals(m);
    cvt::set_attr(m, CVT_STR("np"), py::module_::import("numpy"));
    cvt::set_attr(m, CVT_STR("pd"), py::module_::import("pandas"));
    py::object base =
        cvt::lookup(CVT_STR("zmquant.core.bar_dict_price_board"), CVT_STR("BarDictPriceBoard"));
    cvt::set_attr(m, CVT_STR("BarDictPriceBoard"), base);

    cvt::ClassBuilder cls(m, "QuoteBoard", py::make_tuple(base));
    cls.def("__init__", &init, py::arg("self"));

// Each plain getter only picks a property name and hands it to bar_property, so all of them return
// NaN before the first bar.
#define PLAIN_GETTER(name, property)                                                               \
    cls.def(                                                                                       \
        name,                                                                                      \
        [](py::object self, py::object order_book_id) {                                            \
            return bar_property(self, order_book_id, CVT_STR(property));                           \
        },                                                                                         \
        py::arg("self"), py::arg("order_book_id"))

    PLAIN_GETTER("get_last_price", "last");
    PLAIN_GETTER("get_open_price", "open");
    cls.def("get_next_open", &get_next_open, py::arg("self"), py::arg("order_book_id"));
    cls.def("get_close_price", &get_close_price, py::arg("self"), py::arg("order_book_id"));
    PLAIN_GETTER("get_prev_close_price", "prev_close");
    PLAIN_GETTER("get_settle_price", "settle");
    cls.def("is_exist_bar", &is_exist_bar, py::arg("self"), py::arg("order_book_id"),
            py::arg("frequency"));
    PLAIN_GETTER("get_limit_up", "high_limit");
    PLAIN_GETTER("get_limit_down", "low_limit");
#undef PLAIN_GETTER
    // get_a1 and get_b1 read the `a1_p` and `b1_p` keys of the bar's `_data`, falling back to 0 as
    // best_quote does.
    cls.def(
        "get_a1",
        [](py::object self, py::object order_book_id) {
            return best_quote(self, order_book_id, CVT_STR("a1_p"));
        },
        py::arg("self"), py::arg("order_book_id"));
    cls.def(
        "get_b1",
        [](py::object self, py::object order_book_id) {
            return best_quote(self, order_book_id, CVT_STR("b1_p"));
        },
        py::arg("self"), py::arg("order_book_id"));
    cls.finish();
}
