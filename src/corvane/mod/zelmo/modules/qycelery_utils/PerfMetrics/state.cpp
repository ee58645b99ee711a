// The benchmark state: loading closes and ratios per index code, selecting a code, counting
// trading days, the simulated benchmark account and the back-test value text.
#include "parts.hpp"

#include <cctype>
#include <string>

namespace pm {

namespace {

// Each name receives a newly created empty dict instead of having its old one cleared, so objects
// already filed elsewhere under a code keep their contents.
void new_dicts(py::handle self, std::initializer_list<py::handle> names) {
    for (py::handle n : names)
        set_field(self, n, py::dict());
}

// PySequence_Contains runs the container's own `in` test. That means list items, set members, dict
// keys or a pandas Series' index labels, depending on what is passed. A result of -1 means Python
// raised, and that error is rethrown.
bool list_contains(py::handle list, py::handle item) {
    int r = PySequence_Contains(list.ptr(), item.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r != 0;
}

// Negative indexes count from the end for lists, which simulateBenchMark relies on with -1. An
// out-of-range index raises IndexError, for example index 0 of an empty date list.
py::object item(py::handle seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq.ptr(), i)); }

// "load" and "raw_load": a false code is the default one; a list is the very list of codes.
py::object code_list(py::handle self, py::object index_code) {
    // None, an empty string or an empty list all fall back to default_index.
    if (!cvt::truthy(index_code))
        index_code = field(self, CVT_STR("default_index"));
    py::object codes = index_code;
    // Only an actual list is used as it is. Any other value, a tuple included, becomes the single
    // entry of a new list, so a code c turns into [c].
    if (!PyList_Check(index_code.ptr())) {
        py::list one;
        one.append(index_code);
        codes = one;
    }
    // The list is stored before the registries are reset. The reset goes through method dispatch,
    // so a subclass's init_allIndexData is the one that runs.
    set_field(self, CVT_STR("index_code_list"), codes);
    call(self, CVT_STR("init_allIndexData"));
    return codes;
}

} // namespace

// The registries map each code to the working objects filled for it. Replacing them here means a
// new load or raw_load starts with no code registered.
py::object init_allIndexData(py::object self) {
    new_dicts(self, {CVT_STR("market_ratio_dict_dict"), CVT_STR("market_price_dict_dict"),
                     CVT_STR("market_price_list_dict"), CVT_STR("market_value_list_dict"),
                     CVT_STR("market_ratio_list_dict"), CVT_STR("date_list_dict")});
    return py::none();
}

// Must run before each code is read, so that its dates, prices and ratios do not pile onto the
// previous code's lists. market_value_list is reset here, but only simulateBenchMark fills it.
py::object init_oneIndexData(py::object self) {
    new_dicts(self, {CVT_STR("market_ratio_dict"), CVT_STR("market_price_dict")});
    for (py::handle n : {CVT_STR("market_price_list"), CVT_STR("market_value_list"),
                         CVT_STR("market_ratio_list"), CVT_STR("date_list")})
        set_field(self, n, py::list());
    return py::none();
}

// Files references, not copies: the registries share the current working objects, which is why
// init_oneIndexData has to bind new ones before the next code. market_value_list is not filed
// here.
py::object init_codeIndexData(py::object self, py::object index_code) {
    static const char *const pairs[][2] = {{"market_price_dict_dict", "market_price_dict"},
                                           {"market_ratio_dict_dict", "market_ratio_dict"},
                                           {"market_price_list_dict", "market_price_list"},
                                           {"market_ratio_list_dict", "market_ratio_list"},
                                           {"date_list_dict", "date_list"}};
    for (auto &p : pairs)
        self.attr(p[0])[index_code] = self.attr(p[1]);
    return py::none();
}

// Asks hq_api for the close column only, using the instance's current fq, which load may have set
// to None. An empty frame becomes an empty Series so that the caller's length check rejects the
// code.
py::object get_index_price(py::object self, py::object symbol, py::object start_date,
                           py::object end_date) {
    py::list fields;
    fields.append("close");
    py::object frame = field(self, CVT_STR("hq_api"))(
        symbol, py::arg("start_date") = start_date, py::arg("end_date") = end_date,
        py::arg("fields") = fields, py::arg("fq") = field(self, CVT_STR("fq")));
    if (cvt::truthy(frame.attr(CVT_STR("empty"))))
        return global(CVT_STR("pd")).attr(CVT_STR("Series"))();
    return frame[py::str("close")];
}

// The base calendar takes no market. Subclasses replace this method, and load reaches it through
// method dispatch.
py::object get_all_trade_days(py::object) { return global(CVT_STR("getAllTradeDays"))(); }

py::object load(py::object self, py::object start_date_str, py::object end_date_str,
                py::object index_code) {
    return guarded(
        [&]() -> py::object {
            py::object codes = code_list(self, index_code);
            forget_aligned(self);
            // Every load measures its own period: no count, alignment mode or price adjustment
            // is carried over from an earlier one.
            set_field(self, CVT_STR("calendarDays"), py::none());
            set_field(self, CVT_STR("calculate_no_index"), py::bool_(false));
            // `_load_fq` holds the mode a load replaced by None; only that None is undone, never
            // one the caller set.
            py::object fq = field(self, CVT_STR("fq"));
            // Example: with fq "pre", a load ending today stores "pre" in _load_fq and sets fq to
            // None. A later load ending last year finds fq None with _load_fq present, so it
            // restores "pre" and drops _load_fq. Had the caller set fq to "post" in between, that
            // value stays and _load_fq is still dropped.
            const bool undone_by_load = fq.is_none() && py::hasattr(self, "_load_fq");
            py::object pd = global(CVT_STR("pd"));
            py::object end = pd.attr(CVT_STR("Timestamp"))(end_date_str).attr(CVT_STR("date"))();
            py::object today =
                pd.attr(CVT_STR("Timestamp")).attr(CVT_STR("now"))().attr(CVT_STR("date"))();
            // Periods that reach today or later are priced unadjusted. The comparison is between
            // plain dates, so the time of day plays no part.
            if (cvt::compare(end, today, Py_GE)) {
                // Guarded so that a second load ending today, with fq already None, keeps the
                // saved mode instead of overwriting it with None.
                if (!fq.is_none())
                    set_field(self, CVT_STR("_load_fq"), fq);
                set_field(self, CVT_STR("fq"), py::none());
            } else {
                if (undone_by_load)
                    set_field(self, CVT_STR("fq"), field(self, CVT_STR("_load_fq")));
                if (py::hasattr(self, "_load_fq"))
                    py::delattr(self, "_load_fq");
            }

            for (py::handle code : codes) {
                py::object frame = call(self, CVT_STR("get_index_price"), code,
                                        py::arg("start_date") = start_date_str,
                                        py::arg("end_date") = end_date_str);
                // A failing code ends the whole load at once: later codes are never read, while
                // codes already filed stay in the registries.
                if (length(frame) == 0 || list_contains(frame, py::str("error_msg")))
                    return answer(false, format("getTargetIndexDateData wrong code:%s", code));
                // The calendar is fetched again for each code and turned into a set for membership
                // tests.
                py::object trade_days = call(self, CVT_STR("get_all_trade_days"));
                py::object known = steal(PySet_New(trade_days.ptr()));
                call(self, CVT_STR("init_oneIndexData"));
                py::list dates = field(self, CVT_STR("date_list"));
                py::object prices = field(self, CVT_STR("market_price_dict"));
                py::list price_list = field(self, CVT_STR("market_price_list"));
                for (py::handle pair : frame.attr(CVT_STR("items"))()) {
                    Reply lv = unpack(pair);
                    // Days are compared as YYYYMMDD text, so the calendar has to hold days in that
                    // same form. Closes on days outside it are dropped.
                    py::object day = lv.flag.attr(CVT_STR("strftime"))("%Y%m%d");
                    if (!list_contains(known, day))
                        continue;
                    dates.append(day);
                    prices[day] = lv.value;
                    price_list.append(py::make_tuple(day, lv.value));
                }
                // A code without one trading day in the period has nothing to measure against.
                if (py::len(dates) == 0)
                    return answer(false, format("getTargetIndexDateData wrong code:%s", code));
                py::object ratios = field(self, CVT_STR("market_ratio_dict"));
                py::list ratio_list = field(self, CVT_STR("market_ratio_list"));
                // The ratios as doubles in day order, kept for the batches while they are floats.
                std::vector<double> native;
                bool floats = true;
                for (size_t i = 1; i < py::len(dates); ++i) {
                    py::object prev = dates[i - 1], day = dates[i];
                    py::object p0 = prices[prev], p1 = prices[day];
                    // Multiplying by 1.0 before dividing forces float arithmetic even for integer
                    // closes. Example: closes 100 then 102 give (2*1.0)/100 = 0.02, filed under
                    // the second day. The first day gets no ratio, so the ratio list is one entry
                    // shorter than dates.
                    py::object ratio = (p1 - p0) * py::float_(1.0) / p0;
                    ratios[day] = ratio;
                    ratio_list.append(py::make_tuple(day, ratio));
                    // Only exact Python floats count. A float subclass or any other number stops
                    // the collecting, and the doubles gathered so far are then not used.
                    if (floats && PyFloat_CheckExact(ratio.ptr()))
                        native.push_back(PyFloat_AS_DOUBLE(ratio.ptr()));
                    else
                        floats = false;
                }
                // Aligned data is kept only when every ratio became a double, so the vector
                // matches the ratio dict entry for entry.
                if (floats)
                    keep_aligned(self, ratios, dates, std::move(native));
                // Filed after filling, under the code exactly as it was passed in.
                call(self, CVT_STR("init_codeIndexData"), code);
            }
            // Asked once for the whole period, after all codes. A failure only warns and leaves
            // the previous risk_free_rate in place; the base getRiskFreeRate just echoes the
            // stored value.
            Reply rate =
                unpack(call(self, CVT_STR("getRiskFreeRate"), start_date_str, end_date_str));
            if (rate.failed())
                warn(self, "getRiskFreeRate error");
            else
                set_field(self, CVT_STR("risk_free_rate"), rate.value);
            return ok(py::str("load ok"));
        },
        false, self);
}

// Registers whatever the working fields hold right now under every code, without fetching
// anything. Because code_list has just reset the registries, all codes end up sharing the same
// objects.
py::object raw_load(py::object self, py::object index_code) {
    return guarded(
        [&]() -> py::object {
            py::object codes = code_list(self, index_code);
            for (py::handle code : codes)
                call(self, CVT_STR("init_codeIndexData"), code);
            // Marks the period as having no benchmark data of its own; load sets this back to
            // False.
            set_field(self, CVT_STR("calculate_no_index"), py::bool_(true));
            return ok(py::str("load ok"));
        },
        false, self);
}

py::object getRiskFreeRate(py::object self, py::object, py::object) {
    return guarded([&]() -> py::object { return ok(field(self, CVT_STR("risk_free_rate"))); });
}

py::object getAllBenchMarkValueList(py::object self) {
    return field(self, CVT_STR("market_value_list_dict"));
}
py::object getBenchMarkValueList(py::object self) {
    return field(self, CVT_STR("market_value_list"));
}
py::object getBenchMarkPriceList(py::object self) {
    return field(self, CVT_STR("market_price_list"));
}
py::object getBenchMarkRatioList(py::object self) {
    return field(self, CVT_STR("market_ratio_list"));
}

// For a dict registry the membership test checks keys. A code missing from any of the five
// registries leaves the working fields untouched.
py::object checkAndPreIndexOk(py::object self, py::object index_code) {
    static const char *const order[][2] = {{"date_list_dict", "date_list"},
                                           {"market_price_dict_dict", "market_price_dict"},
                                           {"market_ratio_dict_dict", "market_ratio_dict"},
                                           {"market_price_list_dict", "market_price_list"},
                                           {"market_ratio_list_dict", "market_ratio_list"}};
    for (auto &o : order)
        if (!list_contains(self.attr(o[0]), index_code))
            return py::bool_(false);
    static const char *const rebind[] = {"market_price_dict", "market_ratio_dict",
                                         "market_price_list", "market_ratio_list", "date_list"};
    // Each working field is rebound to the object filed for the code, e.g. market_price_dict from
    // market_price_dict_dict[code], so later reads see that code's data.
    for (const char *name : rebind) {
        std::string registry = std::string(name) + "_dict";
        self.attr(name) = self.attr(registry.c_str())[index_code];
    }
    return py::bool_(true);
}

py::object countCalendarDays(py::object self, py::object start_date, py::object end_date) {
    return guarded([&]() -> py::object {
        // The first count is returned for any later dates as well, until load resets calendarDays
        // to None.
        py::object kept = field(self, CVT_STR("calendarDays"));
        if (!kept.is_none())
            return ok(kept);
        // The class's own calendar is called directly: no caller's code runs.
        py::list days = own(self, CVT_STR("get_all_trade_days"))
                            ? py::list(get_all_trade_days(self))
                            : py::list(call(self, CVT_STR("get_all_trade_days")));
        // Missing ends are appended so that both have positions in the sorted copy. Example: with
        // calendar d1 < d2 < d3, start d1 and end d3 give lo 0 and hi 2, a count of 2. A start s
        // between d1 and d2 sorts to [d1, s, d2, d3], giving lo 1 and hi 3, again 2.
        if (!list_contains(days, start_date))
            days.append(start_date);
        if (!list_contains(days, end_date))
            days.append(end_date);
        py::list sorted = steal(PySequence_List(days.ptr()));
        if (PyList_Sort(sorted.ptr()) < 0)
            throw py::error_already_set();
        const Py_ssize_t lo = PySequence_Index(sorted.ptr(), start_date.ptr());
        if (lo < 0)
            throw py::error_already_set();
        const Py_ssize_t hi = PySequence_Index(sorted.ptr(), end_date.ptr());
        if (hi < 0)
            throw py::error_already_set();
        // Equal dates, or an end before the start, give no count and cache nothing.
        if (hi <= lo)
            return fail("no trading days");
        py::int_ count(hi - lo);
        set_field(self, CVT_STR("calendarDays"), count);
        return ok(count);
    });
}

py::object simulateBenchMark(py::object self, py::object cache, py::object buy_commission,
                             py::object sell_commission) {
    return guarded([&]() -> py::object {
        py::object start_cache = cache;
        py::dict all;
        // A new registry replaces the old one before any code is checked, so codes that fail the
        // check are absent from the result.
        set_field(self, CVT_STR("market_value_list_dict"), all);
        for (py::handle code : field(self, CVT_STR("index_code_list"))) {
            // Preparing a code rebinds the working fields to it, so the date and ratio lists read
            // below are that code's.
            if (!cvt::truthy(call(self, CVT_STR("checkAndPreIndexOk"), code))) {
                info(self, format("prepare index not ok,code:%s", code));
                continue;
            }
            py::list values;
            // After the loop, market_value_list is left bound to the last prepared code's values.
            set_field(self, CVT_STR("market_value_list"), values);
            // Every code starts from the same amount.
            cache = start_cache;
            // The first date is recorded at the full starting amount, before the buy commission.
            // An empty date list raises IndexError here.
            values.append(py::make_tuple(item(field(self, CVT_STR("date_list")), 0), cache));
            // Example: cache 1000, buy commission 0.001, ratios 0.02 then -0.01 and sell
            // commission 0.001 give (d0, 1000), then 999*1.02 = 1018.98, then 1018.98*0.99 =
            // 1008.7902. The last entry then becomes 1008.7902*0.999 = 1007.7814098.
            cache = cache * (py::int_(1) - buy_commission);
            for (py::handle pair : field(self, CVT_STR("market_ratio_list"))) {
                Reply dv = unpack(pair);
                cache = cache * (py::int_(1) + dv.value);
                values.append(py::make_tuple(dv.flag, cache));
            }
            // With no ratios the last entry is the starting one, so 1000 becomes 1000*(1-sell) and
            // the buy commission never shows.
            Reply last = unpack(item(values, -1));
            values[py::len(values) - 1] =
                py::make_tuple(last.flag, last.value * (py::int_(1) - sell_commission));
            all[code] = values;
        }
        return ok(all);
    });
}

namespace {
// A decimal number: optional sign, digits with an optional fraction, optional exponent,
// blanks around it. Nothing else (no "nan", "inf" or digit separators) is a value.
bool decimal(const std::string &s) {
    size_t i = 0, n = s.size();
    while (i < n && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    while (n > i && std::isspace(static_cast<unsigned char>(s[n - 1])))
        --n;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        ++i;
    // Integer and fraction digits count together, so "5." and ".5" pass while a lone "." or a bare
    // sign does not.
    size_t digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i, ++digits;
    }
    if (!digits)
        return false;
    // An exponent needs at least one digit of its own: "1e-3" passes, while "1e" and "1e+" fail.
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        size_t exp = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i, ++exp;
        if (!exp)
            return false;
    }
    // Anything left over after trimming fails, as in "1.2.3" or "1,5".
    return i == n;
}
} // namespace

py::object getValueListFromBackTestJson(py::object, py::object backtest_json) {
    return guarded([&]() -> py::object {
        // everydayIncomeStr holds comma-separated pieces of the form first;value. For example,
        // "a;1.5,b;2," gives [("a", 1.5), ("b", 2.0)], and the empty piece after the trailing
        // comma is skipped.
        py::object data = backtest_json[py::str("everydayIncomeStr")];
        py::list out;
        for (py::handle text : data.attr(CVT_STR("split"))(",")) {
            if (length(text) == 0)
                continue;
            Reply dv = unpack(text.attr(CVT_STR("split"))(";"));
            // Values are screened before conversion, so text that float() itself would accept,
            // such as "nan", "inf" or "1_000", still raises the ValueError message float() gives
            // for bad text.
            if (!PyUnicode_Check(dv.value.ptr()) || !decimal(dv.value.cast<std::string>())) {
                PyErr_Format(PyExc_ValueError, "could not convert string to float: %R",
                             dv.value.ptr());
                throw py::error_already_set();
            }
            out.append(py::make_tuple(dv.flag, steal(PyNumber_Float(dv.value.ptr()))));
        }
        return ok(out);
    });
}

} // namespace pm
