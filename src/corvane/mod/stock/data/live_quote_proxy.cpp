// The live supplement: today's bars of a stock, futures contract or option, fetched from the
// quotation service, repaired from the last stored bar (limits, factor, settlement fields) and
// appended below the stored rows. A failure gives the stored rows back, with one log record.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

#include <datetime.h>

#include <cmath>
#include <string>

namespace py = pybind11;

namespace {

using cvt::global;

// load_factors puts the day into the quoted literal with str.format, so the day must be "%Y-%m-%d"
// text from today_text.
constexpr const char *kFactorSql =
    "select symbol, factor from last_stock_factor where trade_date = '{}';";

py::object pd() { return global(CVT_STR("pd")); }
py::object timestamp(py::handle value) { return pd().attr(CVT_STR("Timestamp"))(value); }
// Matches Exception and its subclasses only. KeyboardInterrupt and SystemExit derive from
// BaseException alone, so the handlers that use this let them through.
bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// `mapping.get(key, default)`.
py::object get(py::handle mapping, py::handle key, py::handle fallback = py::none()) {
    // For an exact dict the key is looked up without calling get. A lookup error such as an
    // unhashable key is raised, and a missing key gives the fallback. Dict subclasses and other
    // mappings go through their own get, so any override of get takes effect.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value)
            return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred())
            throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return mapping.attr(CVT_STR("get"))(key, fallback);
}
// The fallback becomes a Python int. For example, get(ref, "close", 0) gives int 0 when the key is
// absent, and the arithmetic that follows stays integer until a float meets it.
py::object get(py::handle mapping, py::handle key, int fallback) {
    return get(mapping, key, py::int_(fallback));
}
// Uses the `in` protocol, so on a dict this tests keys. A comparison error raises instead of
// counting as absent.
bool has(py::handle mapping, py::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

// The repairs raise this to reject the current row. The message carries no detail about which
// check failed.
[[noreturn]] void useless() { cvt::raise(PyExc_Exception, "useless value."); }

// Only float and int pass the check. bool is an int subclass, so False counts as zero. Any other
// type, such as a Decimal, returns false, which leaves the division to Python's operator.
bool is_real_zero(py::handle value) {
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
        return false;
    return PyFloat_Check(value.ptr()) ? PyFloat_AS_DOUBLE(value.ptr()) == 0.0
                                      : PyObject_Not(value.ptr()) == 1;
}

// `a / b`, where a zero divisor gives an infinite or NaN value as floating point does, not a
// ZeroDivisionError, so that such a row is kept.
py::object divide(py::handle a, py::handle b) {
    // A zero divisor with a real numerator is computed in C doubles. For example, 5 / 0 gives inf
    // and 0 / 0.0 gives NaN. An int zero divisor becomes +0.0, but a float -0.0 keeps its sign, so
    // -3 / -0.0 gives +inf.
    if (is_real_zero(b) && (PyFloat_Check(a.ptr()) || PyLong_Check(a.ptr()))) {
        double numerator = py::cast<double>(a);
        double denominator = PyFloat_Check(b.ptr()) ? PyFloat_AS_DOUBLE(b.ptr()) : 0.0;
        return py::float_(numerator / denominator);
    }
    // Every other case uses Python's own true division, which can still raise for operand types it
    // cannot divide.
    return cvt::steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// The row's time as "%H%M". Timestamps and datetimes are read directly: strftime costs more
// than the rest of a repair. A missing time (NaT, a datetime unequal to itself) is left to
// strftime, which refuses it, so the repair fails and the row is dropped.
py::object hhmm(py::handle row) {
    // The row is indexed directly, so a row with no trade_date raises KeyError and the repair
    // fails.
    py::object when = row[CVT_STR("trade_date")];
    if (PyDateTime_Check(when.ptr()) && cvt::compare(when, when, Py_EQ)) {
        int hour = PyDateTime_DATE_GET_HOUR(when.ptr()), minute = PyDateTime_DATE_GET_MINUTE(when.ptr());
        // For example, 09:05 becomes the digits 0,9,0,5, which gives "0905". That text is compared
        // with the entries of rm_mins and with the opening times.
        char text[5] = {char('0' + hour / 10), char('0' + hour % 10), char('0' + minute / 10),
                        char('0' + minute % 10), 0};
        return py::str(text);
    }
    return cvt::steal(PyObject_CallMethodOneArg(when.ptr(), CVT_STR("strftime").ptr(),
                                                CVT_STR("%H%M").ptr()));
}

// row.update(values): the ten or more repaired fields, added in their order.
void update(py::handle row, py::handle values) {
    // An exact dict is merged in place. Any other mapping uses its own update. Either way a live
    // field that shares a name with a repaired field is overwritten.
    if (PyDict_CheckExact(row.ptr())) {
        if (PyDict_Update(row.ptr(), values.ptr()) < 0)
            throw py::error_already_set();
        return;
    }
    row.attr(CVT_STR("update"))(values);
}

// The function returns its argument unchanged. It is the default prev_close transform, and
// real_pre_field returns it when a symbol has no dividend record for today.
py::object identity() {
    // Made once and kept for the life of the process (never destroyed after finalisation).
    py::handle fn =
        CVT_ONCE(cvt::function("identity", [](py::object x) { return x; }, py::arg("x")));
    return py::reinterpret_borrow<py::object>(fn);
}

// --- row repairs ------------------------------------------------------------------------------

py::object round2(py::handle value) {
    // The value is converted to float first, so an int or Decimal close also rounds to two places.
    // For example, 10 * 1.1 = 11.000000000000002 rounds to 11.0.
    py::object number = cvt::steal(PyNumber_Float(value.ptr()));
    py::handle two = CVT_ONCE(py::int_(2));
    PyObject *args[] = {number.ptr(), two.ptr()};
    return cvt::steal(PyObject_Vectorcall(global(CVT_STR("round")).ptr(), args, 2, nullptr));
}

py::object data_fix(py::object symbol_dict, py::object last_data, py::object last_symbol_dict,
                    py::object rm_mins) {
    // A row whose "%H%M" time is listed in rm_mins is rejected before any field is computed.
    int removed = PySequence_Contains(rm_mins.ptr(), hhmm(symbol_dict).ptr());
    if (removed < 0)
        throw py::error_already_set();
    if (removed)
        useless();
    // An empty rm_mins marks daily data. stock_fetch binds ["0930"] only for minute bars, and
    // daily calls fall back to the empty default list.
    bool daily = !cvt::truthy(rm_mins);
    py::object &ref = last_data;
    py::object &prev = last_symbol_dict;
    py::object &row = symbol_dict;

    // The first matching rule sets the limit ratio, so order matters. A ".BJ" symbol gets 0.3 even
    // when is_st is set, and an ST ticker starting "30" gets 0.2, not 0.05. When the stored
    // high_limit is not truthy, the ratio is NaN and both limits come out NaN.
    py::object ratio;
    if (!cvt::truthy(get(ref, CVT_STR("high_limit"))))
        ratio = cvt::nan();
    else if (cvt::truthy(ref[CVT_STR("order_book_id")].attr(CVT_STR("endswith"))(".BJ")))
        ratio = py::float_(0.3);
    else if (cvt::truthy(row[CVT_STR("ticker")].attr(CVT_STR("startswith"))(
                 py::make_tuple("30", "688", "689"))))
        ratio = py::float_(0.2);
    else if (cvt::truthy(get(ref, CVT_STR("is_st"))))
        ratio = py::float_(0.05);
    else
        ratio = py::float_(0.1);

    py::object one = py::int_(1);
    // For example, a stored close of 10 with ratio 0.1 gives a high_limit of 11.0 and a low_limit
    // of 9.0. A missing close defaults to 0, which gives 0.0 for both limits.
    py::object ref_close = get(ref, CVT_STR("close"), 0);
    py::dict out;
    out[CVT_STR("high_limit")] = round2(ref_close * (one + ratio));
    out[CVT_STR("low_limit")] = round2(ref_close * (one - ratio));
    out[CVT_STR("factor")] = get(ref, CVT_STR("factor"));
    // For daily data, pre_field_fn (set by stock_fetch from today's dividend record) is applied to
    // the stored close. Without it, identity passes the stored close through unchanged.
    if (daily)
        out[CVT_STR("prev_close")] = get(ref, CVT_STR("pre_field_fn"), identity())(get(ref, CVT_STR("close")));
    else
        out[CVT_STR("prev_close")] = get(prev, CVT_STR("close"), get(ref, CVT_STR("close")));
    // Any volume on this row or on the previous one means trading, so is_paused is 0.0. Otherwise
    // the stored flag is converted with float(), which raises when the flag is None or absent.
    if (cvt::truthy(get(row, CVT_STR("volume"))) || cvt::truthy(get(prev, CVT_STR("volume"))))
        out[CVT_STR("is_paused")] = py::float_(0.0);
    else
        out[CVT_STR("is_paused")] = cvt::steal(PyNumber_Float(get(ref, CVT_STR("is_paused")).ptr()));
    out[CVT_STR("is_st")] = get(ref, CVT_STR("is_st"));
    // A missing volume defaults to 1, so that case takes the division branch: turnover / 1. For
    // example, turnover 1000 and volume 100 give 10.0. A zero volume carries avg_price forward
    // from the previous row, then the stored row, then 1.
    if (cvt::truthy(get(row, CVT_STR("volume"), 1)))
        out[CVT_STR("avg_price")] = divide(get(row, CVT_STR("turnover"), 0), get(row, CVT_STR("volume"), 1));
    else
        out[CVT_STR("avg_price")] = get(prev, CVT_STR("avg_price"), get(ref, CVT_STR("avg_price"), 1));
    // For example, a live close of 11 against a stored close of 10 gives (1.1 - 1) * 100 ≈ 10. A
    // stored close of 0 gives inf through divide.
    out[CVT_STR("quote_rate")] = (divide(get(row, CVT_STR("close"), 0), get(ref, CVT_STR("close"), 1)) - one) * py::int_(100);
    py::object prev_volume = get(prev, CVT_STR("volume"), get(ref, CVT_STR("volume"), 1));
    // The previous turnover_rate is scaled by the ratio of volumes. For example, volume 200,
    // previous rate 0.5 and previous volume 100 give 1.0. Otherwise the rate is carried from the
    // previous row, then the stored row, then 1.
    if (cvt::truthy(get(row, CVT_STR("volume"), 1)) && cvt::truthy(prev_volume))
        out[CVT_STR("turnover_rate")] = divide(
            get(row, CVT_STR("volume"), 0) * get(prev, CVT_STR("turnover_rate"), get(ref, CVT_STR("turnover_rate"), 0)),
            prev_volume);
    else
        out[CVT_STR("turnover_rate")] = get(prev, CVT_STR("turnover_rate"), get(ref, CVT_STR("turnover_rate"), 1));
    // For example, a high of 10.5 and a low of 9.5 against a previous close of 10 give 10.0.
    out[CVT_STR("amp_rate")] = divide(get(row, CVT_STR("high"), 0) - get(row, CVT_STR("low"), 0),
                             get(prev, CVT_STR("close"), get(ref, CVT_STR("close"), 1))) *
                      py::int_(100);
    // The row is changed in place, and the same object is returned.
    update(row, out);
    return row;
}

// The live settle when it is there and non-zero, else the live close.
py::object settle_or_close(py::handle row) {
    // A settle of 0 or None falls back to the close. A missing close gives 0.
    if (has(row, CVT_STR("settle")) && cvt::truthy(row[CVT_STR("settle")]))
        return row[CVT_STR("settle")];
    return get(row, CVT_STR("close"), 0);
}

py::object data_future_fix(py::object symbol_dict, py::object last_data) {
    // Only the first row at 0900, 0930 or 2100 is rejected, because the rejection marks last_data
    // with rm_before_dt. last_data is the reference dict bound into the partial, so the mark lasts
    // for one fetch; each fetch builds a new dict through reference_row.
    py::object time = hhmm(symbol_dict);
    bool opening = false;
    for (const char *t : {"0900", "0930", "2100"})
        opening = opening || cvt::compare(time, py::str(t), Py_EQ);
    if (opening && !has(last_data, CVT_STR("rm_before_dt"))) {
        last_data[CVT_STR("rm_before_dt")] = py::bool_(true);
        useless();
    }
    py::object &row = symbol_dict;
    py::object &ref = last_data;
    py::object settle = settle_or_close(row);
    py::object hundred = py::int_(100);
    py::dict out;
    // change measures the live close against the stored settle. change1 measures the live settle
    // (or close) against the same base.
    out[CVT_STR("change")] = get(row, CVT_STR("close"), 0) - get(ref, CVT_STR("settle"), 0);
    out[CVT_STR("change1")] = settle - get(ref, CVT_STR("settle"), 0);
    // The stored settle defaults to 1 here, so a missing settle leaves the range unscaled rather
    // than dividing by zero.
    out[CVT_STR("amp_rate")] = divide(get(row, CVT_STR("high"), 0) - get(row, CVT_STR("low"), 0), get(ref, CVT_STR("settle"), 1)) * hundred;
    out[CVT_STR("high_limit")] = cvt::nan();
    out[CVT_STR("low_limit")] = cvt::nan();
    out[CVT_STR("settle")] = settle;
    out[CVT_STR("prev_close")] = get(ref, CVT_STR("close"), 0);
    out[CVT_STR("prev_settle")] = get(ref, CVT_STR("settle"), 0);
    // The margins and fees are copied from the stored row. Each missing one becomes 0.
    for (const char *key : {"buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
                            "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin",
                            "d3_buy_margin", "d3_sell_margin"})
        out[cvt::interned(key)] = get(ref, cvt::interned(key), 0);
    out[CVT_STR("quote_rate")] =
        (divide(get(row, CVT_STR("close"), 0), get(ref, CVT_STR("settle"), 1)) - py::int_(1)) * hundred;
    out[CVT_STR("main_contract")] = get(ref, CVT_STR("main_contract"), 0);
    // For example, an open interest of 1200 against 1000 stored gives a pos_change of 200.
    out[CVT_STR("pos_change")] = get(row, CVT_STR("open_interest"), 0) - get(ref, CVT_STR("open_interest"), 0);
    update(row, out);
    return row;
}

py::object data_option_fix(py::object symbol_dict, py::object last_data, py::object last_symbol_dict) {
    // Unlike futures, where only the first opening row is rejected, every option row at 0930 is
    // rejected.
    if (cvt::compare(hhmm(symbol_dict), py::str("0930"), Py_EQ))
        useless();
    py::object &row = symbol_dict;
    py::object &ref = last_data;
    py::object settle = settle_or_close(row);
    py::object close = get(row, CVT_STR("close"), 0);
    // When the stored row has a settle key, its value is used even if it is None or 0. Without the
    // key, base0 falls back to close or 0 for the difference, and base1 to close or 1 for the
    // ratio.
    bool ref_settle = has(ref, CVT_STR("settle"));
    py::object base0 = ref_settle ? ref[CVT_STR("settle")] : get(ref, CVT_STR("close"), 0);
    py::object base1 = ref_settle ? ref[CVT_STR("settle")] : get(ref, CVT_STR("close"), 1);
    py::dict out;
    out[CVT_STR("change")] = close - get(ref, CVT_STR("settle"), 0);
    out[CVT_STR("change1")] = settle - get(ref, CVT_STR("settle"), 0);
    out[CVT_STR("prev_close")] = get(ref, CVT_STR("close"), 0);
    out[CVT_STR("prev_settle")] = get(ref, CVT_STR("settle"), 0);
    out[CVT_STR("quote")] = close - base0;
    out[CVT_STR("quote_rate")] = (divide(close, base1) - py::int_(1)) * py::int_(100);
    out[CVT_STR("settle")] = settle;
    py::object volume = get(row, CVT_STR("volume"), 1);
    // For example, turnover 500000 and volume 5 give 100000 / 10000 = 10.0. A zero or None volume
    // carries avg_price forward from the previous row, then the stored row, then 1.
    if (!volume.is_none() && cvt::truthy(volume))
        out[CVT_STR("avg_price")] = divide(divide(get(row, CVT_STR("turnover"), 0), volume), py::int_(10000));
    else
        out[CVT_STR("avg_price")] = get(last_symbol_dict, CVT_STR("avg_price"), get(ref, CVT_STR("avg_price"), 1));
    // The time is copied into "date" because other_fetch reads the time of daily option rows from
    // that column.
    out[CVT_STR("date")] = row[CVT_STR("trade_date")];
    for (const char *key : {"delta", "implied_volatility", "exercise_amount", "volume_num"})
        out[cvt::interned(key)] = get(row, cvt::interned(key), 0);
    update(row, out);
    return row;
}

// --- factor and ex-rights price ---------------------------------------------------------------

py::object today_text() {
    // The local date as "%Y-%m-%d". It keys the factor cache and fills the SQL.
    return pd()
        .attr(CVT_STR("Timestamp"))
        .attr(CVT_STR("now"))()
        .attr(CVT_STR("strftime"))("%Y-%m-%d");
}

// Reads the day's factor table into the cache. False when the answer was empty.
bool load_factors(py::handle cache, py::handle day) {
    // The store is entered and exited by hand. If the read fails, __exit__ receives the exception
    // and the error is re-raised whatever __exit__ returns. If the read succeeds, __exit__ gets
    // three Nones.
    py::object sql = py::str(kFactorSql).attr(CVT_STR("format"))(day);
    py::object store = global(CVT_STR("HdfCacheStore"))();
    py::object entered = store.attr(CVT_STR("__enter__"))();
    py::object df;
    try {
        df = entered.attr(CVT_STR("read"))(sql);
    } catch (py::error_already_set &e) {
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        store.attr(CVT_STR("__exit__"))(e.type(), e.value(), trace);
        throw;
    }
    store.attr(CVT_STR("__exit__"))(py::none(), py::none(), py::none());
    // An empty answer leaves the day unmarked and sets no failed_at. The next call therefore reads
    // again at once.
    if (cvt::truthy(df.attr(CVT_STR("empty"))))
        return false;
    py::object symbols = df[CVT_STR("symbol")].attr(CVT_STR("tolist"))();
    bool with_factor =
        cvt::truthy(df.attr(CVT_STR("columns")).attr(CVT_STR("__contains__"))("factor"));
    py::object factors =
        with_factor ? df[CVT_STR("factor")].attr(CVT_STR("tolist"))() : py::object();
    // Keys have the form "day-symbol", for example "2024-01-02-000001.SZ" for a symbol
    // "000001.SZ". Without a factor column every symbol maps to None, and real_factor then returns
    // None.
    Py_ssize_t n = PyObject_Length(symbols.ptr());
    py::str key_format("{}-{}");
    for (Py_ssize_t i = 0; i < n; ++i)
        cache[key_format.format(day, symbols[py::int_(i)])] =
            with_factor ? py::object(factors[py::int_(i)]) : py::none();
    // Stored with the rows, so it expires with them: an expired table is read again.
    cache[py::make_tuple(day)] = py::bool_(true);
    // date is an attribute of the cache object, not an entry in it, so it survives expiry. The
    // tuple marker is what shows whether the day's rows are still held.
    cache.attr(CVT_STR("date")) = day;
    return true;
}

py::object real_factor(py::object symbol) {
    py::object day = today_text();
    py::object cache = global(CVT_STR("real_factor_cache"));
    py::object loaded = cvt::or_missing(PyObject_GetAttrString(cache.ptr(), "date"), PyExc_AttributeError);
    // The cached table counts as current only if date equals today and the (day,) marker has not
    // expired.
    bool fresh = loaded && cvt::compare(loaded, day, Py_EQ) &&
                 !cache.attr(CVT_STR("get"))(py::make_tuple(day)).is_none();
    if (!fresh) {
        // After a failed read the service is left alone for a while (by the cache's clock);
        // meanwhile the day answers as without a table.
        py::object failed = cvt::or_missing(PyObject_GetAttrString(cache.ptr(), "failed_at"),
                                            PyExc_AttributeError);
        // For example, a failure recorded at timer 1000 and a call at timer 1030 give 30 < 60, so
        // None is returned without a read. A failure recorded on an earlier day never blocks.
        if (failed && cvt::compare(py::object(failed[py::int_(0)]), day, Py_EQ) &&
            cvt::compare(cache.attr(CVT_STR("timer"))() - py::object(failed[py::int_(1)]),
                         global(CVT_STR("REAL_FACTOR_RETRY_SECONDS")), Py_LT))
            return py::none();
        try {
            if (!load_factors(cache, day))
                return py::none();
        } catch (py::error_already_set &e) {
            if (!is_exception(e))
                throw;
            // The day stays unread, so a call after the pause asks again.
            cache.attr(CVT_STR("failed_at")) = py::make_tuple(day, cache.attr(CVT_STR("timer"))());
            py::dict extra;
            extra[CVT_STR("date")] = day;
            extra[CVT_STR("reason")] = py::str(e.value());
            cvt::Handling handling(e);
            global(CVT_STR("system_log"))
                .attr(CVT_STR("warn"))("real_factor_fail", py::arg("extra") = extra);
        }
    }
    // A missing key gives None. float(None) raises TypeError, which is cleared below, so the
    // result is None. Numeric text converts to a float.
    py::object value = cache.attr(CVT_STR("get"))(py::str("{}-{}").format(day, symbol));
    PyObject *number = PyNumber_Float(value.ptr());
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object f = py::reinterpret_steal<py::object>(number);
    if (std::isnan(PyFloat_AS_DOUBLE(f.ptr())))
        return py::none();  // a NaN factor is no factor
    return f;
}

py::object real_pre_field(py::object symbol) {
    // today is midnight of the local day as integer nanoseconds. The dividend source is queried
    // with that value as both the start and the end.
    py::object source = cvt::import_from("corvane.mod.stock.data.local_data_source", "LocalDataSource")();
    py::object today = pd().attr(CVT_STR("Timestamp"))
                           .attr(CVT_STR("now"))()
                           .attr(CVT_STR("normalize"))()
                           .attr(CVT_STR("value"));
    py::object records = source.attr(CVT_STR("_dividends"))
                             .attr(CVT_STR("get_pre_with_symbol"))(symbol, today, today);
    if (PyObject_Length(records.ptr()) == 0)
        return identity();
    py::object first = records[py::int_(0)];
    py::tuple v = py::tuple(first);
    // The messages mirror Python's own tuple-unpacking errors. Only the first record is read, and
    // its element 0 is never used.
    if (v.size() != 9) {
        throw py::value_error(v.size() > 9 ? "too many values to unpack (expected 9)"
                                           : "not enough values to unpack (expected 9, got " +
                                                 std::to_string(v.size()) + ")");
    }
    py::object amount = v[1], dividend_ratio = v[2], split_ratio = v[3], allotment_price = v[4],
               allotment_num = v[5], consideration_cash = v[6], consideration_num = v[7],
               share_split_num = v[8];
    return cvt::function(
        "pre_field",
        [=](py::object x) {
            // For example, with x = 10.5, amount 0.5, split_ratio 1, share_split_num 1 and the
            // other values 0, the divisor is 1 and the value is 10. round(1000) / 100 then gives
            // 10.0.
            py::object numerator = x - amount + allotment_price * allotment_num - consideration_cash;
            py::object divisor = dividend_ratio + divide(py::int_(1), split_ratio) + allotment_num +
                                 consideration_num;
            py::object value = divide(divide(numerator, divisor), share_split_num);
            py::object hundred = py::int_(100);
            // round without ndigits returns an int here, and dividing by the int 100 gives a float
            // with two decimals.
            return divide(global(CVT_STR("round"))(value * hundred), hundred);
        },
        py::arg("x"));
}

// --- fetches and merge ------------------------------------------------------------------------

py::dict reference_row(py::handle field, py::handle last_data) {
    // Pairs the field names with the last stored row. zip stops at the shorter of the two. An
    // empty last_data raises IndexError, which quotation_get_remote logs before it returns the
    // stored rows.
    py::object last = last_data[py::int_(-1)];
    return py::dict(py::module_::import("builtins").attr(CVT_STR("zip"))(field, last));
}

py::object merge(py::object live, py::object last_data, py::object field, const char *time_column,
                 bool daily) {
    // With no live frame, or an empty one, the stored array is returned as it is.
    if (live.is_none() || cvt::truthy(live.attr(CVT_STR("empty"))))
        return last_data;
    py::object index = pd().attr(CVT_STR("DatetimeIndex"))(live[py::str(time_column)]);
    // Daily times are cut to midnight. The column is then replaced by its int64 nanoseconds
    // (asi8), so the appended rows hold the time as integers.
    if (daily)
        index = index.attr(CVT_STR("normalize"))();
    py::dict column;
    column[time_column] = index.attr(CVT_STR("asi8"));
    // Selecting by field puts the columns in the stored order. A field the live frame lacks raises
    // KeyError.
    py::object rows = live.attr(CVT_STR("assign"))(**column)[field].attr(CVT_STR("values"));
    return global(CVT_STR("np")).attr(CVT_STR("concatenate"))(py::make_tuple(last_data, rows));
}

py::object partial(py::handle fn, py::dict bound) {
    return global(CVT_STR("partial"))(fn, **bound);
}

// A new LiveQuotes is built for each call. pd.Timestamp turns None into NaT, which covers the None
// defaults of stock_base.
py::object run(py::object request, py::object start_dt, py::object end_dt, py::object date_type) {
    py::object quotes = global(CVT_STR("LiveQuotes"))(global(CVT_STR("system_log")), request);
    return quotes.attr(CVT_STR("get_live_quotes"))(timestamp(start_dt), timestamp(end_dt),
                                                   date_type);
}

// Extra keyword arguments go to the StockBaseDataRequest constructor. stock_fetch passes
// data_fix_fn this way.
py::object stock_base(py::object instrument, py::object start_dt, py::object end_dt,
                      py::object date_type, py::kwargs extra_params) {
    py::object request = cvt::call(global(CVT_STR("StockBaseDataRequest")),
                                   py::make_tuple(instrument), extra_params);
    return run(request, start_dt, end_dt, date_type);
}

// The stored row becomes the reference for every repair in this fetch. The helpers are read
// through module globals, so replacing a module attribute changes the call.
py::object stock_fetch(py::object instrument, py::object start_dt, py::object end_dt,
                       py::object field, py::object last_data, bool daily) {
    py::dict ref = reference_row(field, last_data);
    py::object order_book_id = instrument.attr(CVT_STR("order_book_id"));
    ref[CVT_STR("order_book_id")] = order_book_id;
    if (cvt::truthy(field.attr(CVT_STR("__contains__"))("factor"))) {
        py::object factor = global(CVT_STR("_real_factor"))(order_book_id);
        // Only a truthy real factor replaces the stored one. A factor of None or 0.0 keeps the
        // stored value.
        ref[CVT_STR("factor")] = cvt::truthy(factor) ? factor : get(ref, CVT_STR("factor"));
    }
    if (daily && cvt::truthy(field.attr(CVT_STR("__contains__"))("prev_close")))
        ref[CVT_STR("pre_field_fn")] = global(CVT_STR("_real_pre_field"))(order_book_id);
    py::dict bound;
    bound[CVT_STR("last_data")] = ref;
    // Minute fetches bind rm_mins = ["0930"], so the 09:30 minute is rejected. Daily fetches leave
    // rm_mins at its empty default, which is what makes _data_fix treat them as daily.
    if (!daily) {
        py::list minutes;
        minutes.append("0930");
        bound[CVT_STR("rm_mins")] = minutes;
    }
    py::dict kwargs;
    kwargs[CVT_STR("data_fix_fn")] = partial(global(CVT_STR("_data_fix")), bound);
    py::object live = global(CVT_STR("stock_base"))(instrument, start_dt, end_dt,
                                                    daily ? "daily" : "minute", **kwargs);
    return merge(live, last_data, field, "trade_date", daily);
}

// Futures and options get no factor and no prev_close transform. Daily option rows take their time
// from "date", which data_option_fix fills.
py::object other_fetch(py::object instrument, py::object start_dt, py::object end_dt,
                       py::object field, py::object last_data, bool futures, bool daily) {
    py::dict bound;
    bound[CVT_STR("last_data")] = reference_row(field, last_data);
    py::dict kwargs;
    kwargs[CVT_STR("data_fix_fn")] =
        partial(global(futures ? CVT_STR("_data_future_fix") : CVT_STR("_data_option_fix")), bound);
    py::object request =
        global(futures ? CVT_STR("FutureBaseDataRequest") : CVT_STR("OptionBaseDataRequest"))(
            instrument, **kwargs);
    py::object live = run(request, start_dt, end_dt, py::str(daily ? "daily" : "minute"));
    return merge(live, last_data, field, (!futures && daily) ? "date" : "trade_date", daily);
}

bool member(py::handle instrument, const char *group) {
    // Tests whether the instrument's enum_type is in the named group's list.
    int r = PySequence_Contains(global(group).ptr(), instrument.attr(CVT_STR("enum_type")).ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

py::object quotation_get_remote(py::object instrument, py::object start_date, py::object end_date,
                                py::object last_data, py::object fre, py::object fields) {
    try {
        // Only "1d" counts as daily. Every other frequency is fetched as minute bars.
        bool daily = cvt::compare(fre, py::str("1d"), Py_EQ);
        const char *fetch = nullptr;
        // The groups are tested in order, futures first, so an enum_type listed in several groups
        // is fetched as futures. A type in no group returns the stored rows unchanged.
        if (member(instrument, "INST_TYPE_IN_FUTURE_ACCOUNT"))
            fetch = daily ? "futures_daily_quotation_get" : "futures_minute_quotation_get";
        else if (member(instrument, "INST_TYPE_IN_STOCK_ACCOUNT"))
            fetch = daily ? "stock_daily_quotation_get" : "stock_minute_quotation_get";
        else if (member(instrument, "INST_TYPE_IN_OPTION_ACCOUNT"))
            fetch = daily ? "option_daily_quotation_get" : "option_minute_quotation_get";
        if (!fetch)
            return last_data;
        // The fetch is looked up by name among the module globals, so it must be one of the six
        // functions defined at module load.
        return global(fetch)(instrument, start_date, end_date, fields, last_data);
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are logged and answered with the stored rows. Other
        // BaseExceptions propagate.
        if (!is_exception(e))
            throw;
        cvt::Handling handling(e);
        py::dict extra;
        extra[CVT_STR("symbol")] = instrument.attr(CVT_STR("order_book_id"));
        extra[CVT_STR("start_date")] = py::str(start_date);
        extra[CVT_STR("end_date")] = py::str(end_date);
        extra[CVT_STR("reason")] = py::str(e.value());
        global(CVT_STR("system_log"))
            .attr(CVT_STR("error"))("quotation_get_remote_fail", py::arg("extra") = extra);
        return last_data;
    }
}

// The one list that `_data_fix` uses while `rm_mins` is not given.
py::handle no_minutes() {
    // Made once and shared by every call that leaves rm_mins out. _data_fix only reads it, so it
    // stays empty.
    py::handle minutes = CVT_ONCE(py::list());
    return minutes;
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    // hhmm's PyDateTime macros need this C API, so it has to load before any repair runs.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        throw py::error_already_set();
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    m.attr(CVT_STR("partial")) = cvt::import_from("functools", "partial");
    m.attr(CVT_STR("round")) = cvt::import_from("builtins", "round");
    m.attr(CVT_STR("TTLCache")) = cvt::import_from("cachetools", "TTLCache");
    m.attr(CVT_STR("system_log")) = cvt::import_from("zmquant.utils.logger", "system_log");
    m.attr(CVT_STR("HdfCacheStore")) =
        cvt::import_from("corvane.mod.zelmo.data.hdf_cache_store", "HdfCacheStore");
    for (const char *name :
         {"INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
        m.attr(name) = cvt::import_from("corvane.mod.stock.model", name);
    for (const char *name :
         {"FutureBaseDataRequest", "LiveQuotes", "StockBaseDataRequest", "OptionBaseDataRequest"})
        m.attr(name) = cvt::import_from("corvane.mod.stock.data.live_quotes", name);

    // cachetools expires each entry ttl timer units after it is inserted and evicts entries beyond
    // maxsize. The date and failed_at attributes are not entries, so neither expires.
    m.attr(CVT_STR("real_factor_cache")) =
        m.attr(CVT_STR("TTLCache"))(py::arg("maxsize") = 10240, py::arg("ttl") = 72000);
    // Seconds between a failed factor read and the next try.
    m.attr(CVT_STR("REAL_FACTOR_RETRY_SECONDS")) = py::int_(60);

    cvt::def(m, "quotation_get_remote", &quotation_get_remote, py::arg("instrument"),
          py::arg("start_date"), py::arg("end_date"), py::arg("last_data"), py::arg("fre"),
          py::arg("fields"));
    cvt::def(m, "stock_base", &stock_base, py::arg("instrument"), py::arg("start_dt") = py::none(),
          py::arg("end_dt") = py::none(), py::arg("date_type") = "minute");
    struct Fetch {
        const char *name;
        const char *kind;  // "stock", "futures" or "option"
        bool daily;
    };
    // These six names are the ones quotation_get_remote chooses among, so a rename here must be
    // matched there.
    for (Fetch f : {Fetch{"stock_daily_quotation_get", "stock", true},
                    Fetch{"stock_minute_quotation_get", "stock", false},
                    Fetch{"futures_daily_quotation_get", "futures", true},
                    Fetch{"futures_minute_quotation_get", "futures", false},
                    Fetch{"option_daily_quotation_get", "option", true},
                    Fetch{"option_minute_quotation_get", "option", false}}) {
        cvt::def(m,
            f.name,
            [f](py::object instrument, py::object start_dt, py::object end_dt, py::object field,
                py::object last_data) {
                // Any kind other than "stock" goes to other_fetch. futures is true only for
                // "futures", so "option" uses the option repair and option request.
                if (std::string(f.kind) == "stock")
                    return stock_fetch(instrument, start_dt, end_dt, field, last_data, f.daily);
                return other_fetch(instrument, start_dt, end_dt, field, last_data,
                                   std::string(f.kind) == "futures", f.daily);
            },
            py::arg("instrument"), py::arg("start_dt"), py::arg("end_dt"), py::arg("field"),
            py::arg("last_data"));
    }
    cvt::def(m, "_real_factor", &real_factor);
    cvt::def(m, "_real_pre_field", &real_pre_field);
    // The repairs run once per live row.
    cvt::def(m, "_data_fix", &data_fix, py::arg("symbol_dict"), py::arg("last_data"),
             py::arg("last_symbol_dict"), py::arg("rm_mins") = no_minutes());
    // Future repairs receive no previous row. Each fetch keeps its state only in the bound
    // last_data.
    cvt::def(m, "_data_future_fix", &data_future_fix, py::arg("symbol_dict"),
             py::arg("last_data"));
    cvt::def(m, "_data_option_fix", &data_option_fix, py::arg("symbol_dict"), py::arg("last_data"),
             py::arg("last_symbol_dict"));
}
