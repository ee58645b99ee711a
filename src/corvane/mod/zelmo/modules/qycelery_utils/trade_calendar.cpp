// Trading-day questions over the platform's trading calendar, read once per market key.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

#include <string>

namespace py = pybind11;

namespace {

using cvt::steal;

// The calendar table, the clock and the memoised functions, as the module holds them now.
using cvt::global;

// A false time stands for the current local wall-clock time.
py::object time_or_now(py::object t) {
    if (cvt::truthy(t))
        return t;
    return cvt::get_attr(cvt::get_attr(global(CVT_STR("datetime")), CVT_STR("datetime")),
                         CVT_STR("now"))();
}

// Used as strftime gives it, without a text conversion of its own.
py::object day_text(py::handle t) { return cvt::get_attr(t, CVT_STR("strftime"))("%Y%m%d"); }

py::object calendar_of(py::handle market) {
    return global(CVT_STR("Market_Calendar_API"))[market]();
}

// The lists below are each caller's own copy: they may be appended to and sorted.
py::list trade_days(py::handle market) { return global(CVT_STR("getAllTradeDays"))(market); }

bool contains(py::handle list, py::handle item) {
    int r = PySequence_Contains(list.ptr(), item.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r != 0;
}

Py_ssize_t position(py::handle list, py::handle item) {
    Py_ssize_t i = PySequence_Index(list.ptr(), item.ptr());
    if (i < 0)
        throw py::error_already_set();
    return i;
}

void sort(py::list &list) {
    if (PyList_Sort(list.ptr()) < 0)
        throw py::error_already_set();
}

py::list slice(const py::list &list, Py_ssize_t lo, Py_ssize_t hi) {
    return steal(PyList_GetSlice(list.ptr(), lo, hi));
}

py::object raw_trade_days(py::object market) { return calendar_of(market); }

py::list all_trade_days(py::object market) {
    return cvt::get_attr(cvt::get_attr(calendar_of(market), CVT_STR("strftime"))("%Y%m%d"),
                         CVT_STR("tolist"))();
}

py::object prev_trade_day(py::object myTime, py::object market) {
    py::object t = time_or_now(myTime);
    py::object days = global(CVT_STR("getRawTradeDays"))(market);
    // max(i - 1, 0) on the search's own result.
    py::object before = cvt::invoke_method(days, CVT_STR("searchsorted"), t) - py::int_(1);
    py::int_ zero(0);
    return days[cvt::compare(zero, before, Py_GT) ? py::object(zero) : before];
}

py::object next_trade_day(py::object myTime, py::object market) {
    py::object t = time_or_now(myTime);
    py::object days = global(CVT_STR("getRawTradeDays"))(market);
    return days[cvt::get_attr(days, CVT_STR("searchsorted"))(t, py::arg("side") = "right")];
}

py::bool_ judge_trade_day(py::object myTime, py::object market) {
    py::object day = day_text(time_or_now(myTime));
    return py::bool_(contains(trade_days(market), day));
}

py::object is_market_open(py::object myTime, py::object market) {
    py::object t = time_or_now(myTime);
    py::object trading = global(CVT_STR("judgeTradeDay"))(t, market);
    if (!cvt::truthy(trading))
        return trading;
    // No closing time: from 09:30 on, a trading day counts as open.
    py::object hhmm = steal(PyNumber_Long(cvt::get_attr(t, CVT_STR("strftime"))("%H%M").ptr()));
    return steal(PyObject_RichCompare(hhmm.ptr(), py::int_(930).ptr(), Py_GE));
}

py::object last_trade_day(py::object myTime, py::object market) {
    py::object day = day_text(time_or_now(myTime));
    py::list days = trade_days(market);
    if (!contains(days, day))
        days.append(day);
    sort(days);
    Py_ssize_t i = position(days, day);
    if (i == 0)
        throw py::value_error("no trading day before " + std::string(py::str(day)));
    return days[i - 1];
}

py::list date_range(py::object startTime, py::object endTime, py::object market) {
    py::object start = day_text(startTime);
    py::list days = trade_days(market);
    // Appended ends mark where the range starts and stops but are never part of it.
    Py_ssize_t start_offset = 0;
    if (!contains(days, start)) {
        days.append(start);
        start_offset = 1;
    }
    py::object end = day_text(endTime);
    Py_ssize_t end_offset = 1;
    if (!contains(days, end)) {
        days.append(end);
        end_offset = 0;
    }
    sort(days);
    // The start's position is found before the end's.
    const Py_ssize_t from = position(days, start) + start_offset;
    const Py_ssize_t to = position(days, end) + end_offset;
    return slice(days, from, to);
}

py::list date_count(py::object startTime, py::object count, py::object market) {
    py::object start = day_text(startTime);
    // An integer; far-out values saturate, as slicing clamps them.
    const Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred())
        throw py::error_already_set();
    py::list days = trade_days(market);
    Py_ssize_t offset = n < 0 ? 1 : 0;
    if (!contains(days, start)) {
        days.append(start);
        offset += n == 0 ? 0 : (n < 0 ? -1 : 1);
    }
    sort(days);
    const Py_ssize_t at = position(days, start) + offset;
    if (n < 0)
        // Fewer days than asked for before the start: those that exist.
        return slice(days, n < -at ? 0 : at + n, at);
    const Py_ssize_t size = PyList_GET_SIZE(days.ptr());
    return slice(days, at, n >= size - at ? size : at + n);
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);

    cvt::set_attr(m, CVT_STR("datetime"), py::module_::import("datetime"));
    cvt::set_attr(m, CVT_STR("lru_cache"),
                  cvt::get_attr(py::module_::import("cachetools.func"), CVT_STR("lru_cache")));
    cvt::set_attr(m, CVT_STR("copy_val"),
                  cvt::get_attr(py::module_::import("corvane.mod.zelmo.utils.cache_decorators"),
                                CVT_STR("copy_val")));
    py::object source = py::module_::import("corvane.mod.zelmo.research.research_data")
                            .attr(CVT_STR("get_all_trade_days"));
    cvt::set_attr(m, CVT_STR("get_all_trade_days"), source);

    // Every market shares the one calendar; the None key counts towards the memo size.
    py::dict table;
    for (py::object key :
         {py::object(py::none()), py::object(py::str("A")), py::object(py::str("STOCK")),
          py::object(py::str("FUTURES")), py::object(py::str("STKFUS")),
          py::object(py::str("METAL")), py::object(py::str("FUND"))})
        table[key] = source;
    cvt::set_attr(m, CVT_STR("Market_Calendar_API"), table);

    // Each function has its own memo, keyed by the market as the caller passed it; every
    // caller gets a fresh copy of the memoised value.
    const size_t memo_size = py::len(table);
    auto memoised = [&](py::object fn) {
        py::object memo = cvt::get_attr(m, CVT_STR("lru_cache"))(py::arg("maxsize") = memo_size);
        return cvt::get_attr(m, CVT_STR("copy_val"))(memo(fn));
    };
    const auto market = py::arg("market") = "A";
    const auto my_time = py::arg("myTime") = py::none();

    cvt::set_attr(
        m, CVT_STR("getRawTradeDays"),
        memoised(cvt::function("getRawTradeDays", &raw_trade_days, py::scope(m), market)));
    cvt::def(m, "prev_trade_day", &prev_trade_day, my_time, market);
    cvt::def(m, "next_trade_day", &next_trade_day, my_time, market);
    cvt::set_attr(
        m, CVT_STR("getAllTradeDays"),
        memoised(cvt::function("getAllTradeDays", &all_trade_days, py::scope(m), market)));
    cvt::def(m, "judgeTradeDay", &judge_trade_day, my_time, market);
    cvt::def(m, "isMarketOpen", &is_market_open, my_time, market);
    cvt::def(m, "getLastTradeDay", &last_trade_day, my_time, market);
    cvt::def(m, "getDateRange", &date_range, py::arg("startTime"), py::arg("endTime"), market);
    cvt::def(m, "getDateCount", &date_count, py::arg("startTime"), py::arg("count"), market);
}
