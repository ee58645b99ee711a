// The live supplement: today's bars of a stock, futures contract or option, fetched from the
// quotation service, repaired from the last stored bar (limits, factor, settlement fields) and
// appended below the stored rows. A failure gives the stored rows back, with one log record.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/fast.hpp"
#include "cvt/glue.hpp"
#include "cvt/imports.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;

namespace {

using cvt::global;

// The {} is filled with the day text by str.format, inside the SQL quotes.
constexpr const char *kFactorSql =
    "select symbol, factor from last_stock_factor where trade_date = '{}';";

// Read from the module's globals on each call, so a replaced module attribute takes effect.
py::object pd() { return global(CVT_STR("pd")); }
py::object timestamp(py::handle value) { return pd().attr(CVT_STR("Timestamp"))(value); }
// Matches Exception subclasses only, so KeyboardInterrupt and SystemExit keep propagating past the
// handlers that use this.
bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// `mapping.get(key, default)`.
py::object get(py::handle mapping, const char *key, py::handle fallback = py::none()) {
    return mapping.attr(CVT_STR("get"))(key, fallback);
}
py::object get(py::handle mapping, const char *key, double fallback) {
    return get(mapping, key, py::float_(fallback));
}
py::object get(py::handle mapping, const char *key, int fallback) {
    return get(mapping, key, py::int_(fallback));
}
bool has(py::handle mapping, const char *key) {
    // Uses __contains__, so a key counts as present even when its value is falsy.
    return cvt::truthy(mapping.attr("__contains__")(key));
}

// Raises a bare Exception, which the fix functions use to end early, without changing the row, for
// rows they do not repair.
[[noreturn]] void useless() { cvt::raise(PyExc_Exception, "useless value."); }

// Covers int 0, float 0.0 and -0.0. bool passes PyLong_Check, so False also counts as zero. Any
// other type, such as a numpy scalar, gives false and is left to that type's own division.
bool is_real_zero(py::handle value) {
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
        return false;
    return PyFloat_Check(value.ptr()) ? PyFloat_AS_DOUBLE(value.ptr()) == 0.0
                                      : PyObject_Not(value.ptr()) == 1;
}

// `a / b`, where a zero divisor gives an infinite or NaN value as floating point does, not a
// ZeroDivisionError, so that such a row is kept.
py::object divide(py::handle a, py::handle b) {
    // 5/0 gives inf, 0/0 gives nan, and 1/-0.0 gives -inf. An int zero is read as 0.0, while the
    // sign of a float zero is kept.
    if (is_real_zero(b) && (PyFloat_Check(a.ptr()) || PyLong_Check(a.ptr()))) {
        double numerator = py::cast<double>(a);
        double denominator = PyFloat_Check(b.ptr()) ? PyFloat_AS_DOUBLE(b.ptr()) : 0.0;
        return py::float_(numerator / denominator);
    }
    // Every other case is ordinary Python true division, and any error it raises propagates.
    return cvt::steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

py::object hhmm(py::handle row) {
    // Expects trade_date to be timestamp-like. 09:30 gives "0930", the form compared with rm_mins
    // and the fixed minute strings.
    return row[py::str("trade_date")].attr("strftime")("%H%M");
}

py::object identity() {
    // Made once and kept for the life of the process (never destroyed after finalisation).
    static py::handle fn =
        cvt::function("identity", [](py::object x) { return x; }, py::arg("x")).release();
    return py::reinterpret_borrow<py::object>(fn);
}

// --- row repairs ------------------------------------------------------------------------------

py::object round2(py::handle value) {
    // Converts to float first, so round(x, 2) returns a float even for an int input.
    py::object number = cvt::steal(PyNumber_Float(value.ptr()));
    return global(CVT_STR("round"))(number, 2);
}

py::object data_fix(py::object symbol_dict, py::object last_data, py::object last_symbol_dict,
                    py::object rm_mins) {
    // A row whose HHMM time is listed in rm_mins is rejected before anything is changed.
    if (cvt::truthy(rm_mins.attr("__contains__")(hhmm(symbol_dict))))
        useless();
    // stock_fetch passes ["0930"] for minute bars and nothing for daily bars, so an empty rm_mins
    // marks the daily case.
    bool daily = !cvt::truthy(rm_mins);
    py::object &ref = last_data;
    py::object &prev = last_symbol_dict;
    py::object &row = symbol_dict;

    // The price-limit ratio is chosen in this order: NaN when the reference row has no truthy
    // high_limit, 0.3 for .BJ ids, 0.2 for tickers starting 30, 688 or 689, 0.05 for ST stocks,
    // and 0.1 otherwise.
    py::object ratio;
    if (!cvt::truthy(get(ref, "high_limit")))
        ratio = cvt::nan();
    else if (cvt::truthy(ref[py::str("order_book_id")].attr("endswith")(".BJ")))
        ratio = py::float_(0.3);
    else if (cvt::truthy(row[py::str("ticker")].attr("startswith")(py::make_tuple("30", "688", "689"))))
        ratio = py::float_(0.2);
    else if (cvt::truthy(get(ref, "is_st")))
        ratio = py::float_(0.05);
    else
        ratio = py::float_(0.1);

    py::object one = py::int_(1);
    py::object ref_close = get(ref, "close", 0);
    py::dict out;
    // With a reference close of 10.0 and a ratio of 0.1, the limits are round(11.0, 2)=11.0 and
    // 9.0. A NaN ratio makes both NaN.
    out["high_limit"] = round2(ref_close * (one + ratio));
    out["low_limit"] = round2(ref_close * (one - ratio));
    out["factor"] = get(ref, "factor");
    // Daily bars pass the stored close through pre_field_fn, which real_pre_field supplies when
    // there is an ex-rights record. Otherwise identity keeps the close unchanged.
    if (daily)
        out["prev_close"] = get(ref, "pre_field_fn", identity())(get(ref, "close"));
    else
        out["prev_close"] = get(prev, "close", get(ref, "close"));
    // A bar counts as unpaused when this row or the previous one traded. Only when neither did is
    // the stored is_paused flag used, as a float.
    if (cvt::truthy(get(row, "volume")) || cvt::truthy(get(prev, "volume")))
        out["is_paused"] = py::float_(0.0);
    else
        out["is_paused"] = cvt::steal(PyNumber_Float(get(ref, "is_paused").ptr()));
    out["is_st"] = get(ref, "is_st");
    // A missing volume key defaults to 1, so the average price becomes turnover/1. A zero volume
    // falls back to the previous row's avg_price.
    if (cvt::truthy(get(row, "volume", 1)))
        out["avg_price"] = divide(get(row, "turnover", 0), get(row, "volume", 1));
    else
        out["avg_price"] = get(prev, "avg_price", get(ref, "avg_price", 1));
    // Percent change against the stored close: a close of 10.5 over 10.0 gives 5.0.
    out["quote_rate"] = (divide(get(row, "close", 0), get(ref, "close", 1)) - one) * py::int_(100);
    py::object prev_volume = get(prev, "volume", get(ref, "volume", 1));
    // Scales the previous turnover rate by the ratio of volumes. A previous rate of 2 at volume
    // 1000 and a current volume of 500 give 1.0.
    if (cvt::truthy(get(row, "volume", 1)) && cvt::truthy(prev_volume))
        out["turnover_rate"] = divide(
            get(row, "volume", 0) * get(prev, "turnover_rate", get(ref, "turnover_rate", 0)),
            prev_volume);
    else
        out["turnover_rate"] = get(prev, "turnover_rate", get(ref, "turnover_rate", 1));
    // Amplitude is the high-low range as a percent of the previous close: a range of 0.3 over 10.0
    // gives 3.0.
    out["amp_rate"] = divide(get(row, "high", 0) - get(row, "low", 0),
                             get(prev, "close", get(ref, "close", 1))) *
                      py::int_(100);
    // Updates the row dict in place and returns the same object.
    row.attr("update")(out);
    return row;
}

// The live settle when it is there and non-zero, else the live close.
py::object settle_or_close(py::handle row) {
    if (has(row, "settle") && cvt::truthy(row[py::str("settle")]))
        return row[py::str("settle")];
    return get(row, "close", 0);
}

py::object data_future_fix(py::object symbol_dict, py::object last_data) {
    py::object time = hhmm(symbol_dict);
    bool opening = false;
    // Detects an opening minute of a session: 09:00, 09:30 or 21:00.
    for (const char *t : {"0900", "0930", "2100"})
        opening = opening || cvt::compare(time, py::str(t), Py_EQ);
    // last_data is the one dict bound by partial for the whole fetch, so the flag persists. Only
    // the first opening row of a fetch is rejected; later opening rows are repaired.
    if (opening && !has(last_data, "rm_before_dt")) {
        last_data[py::str("rm_before_dt")] = py::bool_(true);
        useless();
    }
    py::object &row = symbol_dict;
    py::object &ref = last_data;
    py::object settle = settle_or_close(row);
    py::object hundred = py::int_(100);
    py::dict out;
    // change uses the live close and change1 uses the live settle, both against the stored settle.
    out["change"] = get(row, "close", 0) - get(ref, "settle", 0);
    out["change1"] = settle - get(ref, "settle", 0);
    out["amp_rate"] = divide(get(row, "high", 0) - get(row, "low", 0), get(ref, "settle", 1)) * hundred;
    // Futures limits are not derived and are set to NaN.
    out["high_limit"] = cvt::nan();
    out["low_limit"] = cvt::nan();
    out["settle"] = settle;
    out["prev_close"] = get(ref, "close", 0);
    out["prev_settle"] = get(ref, "settle", 0);
    // Margin and fee fields are copied from the stored row, with 0 where one is missing.
    for (const char *key : {"buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
                            "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin",
                            "d3_buy_margin", "d3_sell_margin"})
        out[key] = get(ref, key, 0);
    out["quote_rate"] =
        (divide(get(row, "close", 0), get(ref, "settle", 1)) - py::int_(1)) * hundred;
    out["main_contract"] = get(ref, "main_contract", 0);
    // Change in open interest since the stored row.
    out["pos_change"] = get(row, "open_interest", 0) - get(ref, "open_interest", 0);
    row.attr("update")(out);
    return row;
}

py::object data_option_fix(py::object symbol_dict, py::object last_data, py::object last_symbol_dict) {
    // Every option row at 09:30 is rejected; unlike futures, no flag limits this to one row.
    if (cvt::compare(hhmm(symbol_dict), py::str("0930"), Py_EQ))
        useless();
    py::object &row = symbol_dict;
    py::object &ref = last_data;
    py::object settle = settle_or_close(row);
    py::object close = get(row, "close", 0);
    bool ref_settle = has(ref, "settle");
    // The two bases differ only when the stored row lacks settle: the difference falls back to a
    // close of 0, while the ratio falls back to 1.
    py::object base0 = ref_settle ? ref[py::str("settle")] : get(ref, "close", 0);
    py::object base1 = ref_settle ? ref[py::str("settle")] : get(ref, "close", 1);
    py::dict out;
    out["change"] = close - get(ref, "settle", 0);
    out["change1"] = settle - get(ref, "settle", 0);
    out["prev_close"] = get(ref, "close", 0);
    out["prev_settle"] = get(ref, "settle", 0);
    out["quote"] = close - base0;
    out["quote_rate"] = (divide(close, base1) - py::int_(1)) * py::int_(100);
    out["settle"] = settle;
    py::object volume = get(row, "volume", 1);
    // The turnover per unit of volume is further divided by 10000. A None or zero volume falls
    // back to the previous or stored avg_price.
    if (!volume.is_none() && cvt::truthy(volume))
        out["avg_price"] = divide(divide(get(row, "turnover", 0), volume), py::int_(10000));
    else
        out["avg_price"] = get(last_symbol_dict, "avg_price", get(ref, "avg_price", 1));
    // Copies trade_date into date, the column that other_fetch merges on for daily option bars.
    out["date"] = row[py::str("trade_date")];
    for (const char *key : {"delta", "implied_volatility", "exercise_amount", "volume_num"})
        out[key] = get(row, key, 0);
    row.attr("update")(out);
    return row;
}

// --- factor and ex-rights price ---------------------------------------------------------------

py::object today_text() {
    // Local date as "YYYY-MM-DD", the day key used in the SQL and in the cache.
    return pd().attr("Timestamp").attr("now")().attr("strftime")("%Y-%m-%d");
}

// Reads the day's factor table into the cache. False when the answer was empty.
bool load_factors(py::handle cache, py::handle day) {
    py::object sql = py::str(kFactorSql).attr("format")(day);
    py::object store = global(CVT_STR("HdfCacheStore"))();
    // Calls __enter__ and __exit__ by hand, as a with statement would. On failure, __exit__
    // receives the exception and the exception is rethrown.
    py::object entered = store.attr("__enter__")();
    py::object df;
    try {
        df = entered.attr("read")(sql);
    } catch (py::error_already_set &e) {
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        store.attr("__exit__")(e.type(), e.value(), trace);
        throw;
    }
    store.attr("__exit__")(py::none(), py::none(), py::none());
    // An empty answer leaves the cache unchanged, so the next call reads the table again.
    if (cvt::truthy(df.attr("empty")))
        return false;
    py::object symbols = df[py::str("symbol")].attr("tolist")();
    bool with_factor = cvt::truthy(df.attr("columns").attr("__contains__")("factor"));
    // Without a factor column, every symbol is cached with None.
    py::object factors = with_factor ? df[py::str("factor")].attr("tolist")() : py::object();
    Py_ssize_t n = PyObject_Length(symbols.ptr());
    py::str key_format("{}-{}");
    // Each key has the form "<day>-<symbol>", the form real_factor looks up.
    for (Py_ssize_t i = 0; i < n; ++i)
        cache[key_format.format(day, symbols[py::int_(i)])] =
            with_factor ? py::object(factors[py::int_(i)]) : py::none();
    // Stored with the rows, so it expires with them: an expired table is read again.
    cache[py::make_tuple(day)] = py::bool_(true);
    // Records the loaded day. A cache from an earlier day therefore fails the freshness check even
    // if its marker has not yet expired.
    cache.attr("date") = day;
    return true;
}

py::object real_factor(py::object symbol) {
    py::object day = today_text();
    py::object cache = global(CVT_STR("real_factor_cache"));
    py::object loaded = cvt::or_missing(PyObject_GetAttrString(cache.ptr(), "date"), PyExc_AttributeError);
    // Fresh only when the date attribute equals today and the (day,) marker has not expired from
    // the TTL cache.
    bool fresh = loaded && cvt::compare(loaded, day, Py_EQ) &&
                 !cache.attr("get")(py::make_tuple(day)).is_none();
    if (!fresh) {
        // When the table is empty, the lookup is skipped and None is returned.
        try {
            if (!load_factors(cache, day))
                return py::none();
        } catch (py::error_already_set &e) {
            if (!is_exception(e))
                throw;
            // The day stays unread, so a later call asks again.
            py::dict extra;
            // The failure is logged as a warning and the lookup goes ahead, most likely finding
            // nothing.
            extra["date"] = day;
            extra["reason"] = py::str(e.value());
            cvt::Handling handling(e);
            global(CVT_STR("system_log")).attr("warn")("real_factor_fail", py::arg("extra") = extra);
        }
    }
    // An unknown symbol gives None, and float(None) raises TypeError, which becomes None below.
    py::object value = cache.attr("get")(py::str("{}-{}").format(day, symbol));
    PyObject *number = PyNumber_Float(value.ptr());
    if (!number) {
        // Only Exception subclasses are swallowed; others propagate.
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
    // Builds a new LocalDataSource on each call.
    py::object source = cvt::import_from("corvane.mod.stock.data.local_data_source", "LocalDataSource")();
    // Today's midnight as a pandas Timestamp value, an integer count of nanoseconds, used as both
    // ends of the range.
    py::object today = pd().attr("Timestamp").attr("now")().attr("normalize")().attr("value");
    py::object records = source.attr("_dividends").attr("get_pre_with_symbol")(symbol, today, today);
    // With no record, identity keeps the stored close as prev_close.
    if (PyObject_Length(records.ptr()) == 0)
        return identity();
    py::object first = records[py::int_(0)];
    py::tuple v = py::tuple(first);
    // Raises the messages Python gives when unpacking nine names fails. Element 0 is read but not
    // used.
    if (v.size() != 9) {
        throw py::value_error(v.size() > 9 ? "too many values to unpack (expected 9)"
                                           : "not enough values to unpack (expected 9, got " +
                                                 std::to_string(v.size()) + ")");
    }
    py::object amount = v[1], dividend_ratio = v[2], split_ratio = v[3], allotment_price = v[4],
               allotment_num = v[5], consideration_cash = v[6], consideration_num = v[7],
               share_split_num = v[8];
    // Example: x=10, amount=0.5, split_ratio=1, share_split_num=1 and all other fields 0 give
    // (10-0.5)/(0+1+0+0)/1=9.5, and round(950)/100 gives 9.5. The fields are captured by value in
    // the closure.
    return cvt::function(
        "pre_field",
        [=](py::object x) {
            py::object numerator = x - amount + allotment_price * allotment_num - consideration_cash;
            py::object divisor = dividend_ratio + divide(py::int_(1), split_ratio) + allotment_num +
                                 consideration_num;
            py::object value = divide(divide(numerator, divisor), share_split_num);
            py::object hundred = py::int_(100);
            return divide(global(CVT_STR("round"))(value * hundred), hundred);
        },
        py::arg("x"));
}

// --- fetches and merge ------------------------------------------------------------------------

py::dict reference_row(py::handle field, py::handle last_data) {
    // Pairs each field name with the last stored row's value. field and the stored columns must be
    // in the same order, and zip stops at the shorter of the two.
    py::object last = last_data[py::int_(-1)];
    return py::dict(py::module_::import("builtins").attr("zip")(field, last));
}

py::object merge(py::object live, py::object last_data, py::object field, const char *time_column,
                 bool daily) {
    // With no live rows, the stored array is returned unchanged.
    if (live.is_none() || cvt::truthy(live.attr("empty")))
        return last_data;
    // Daily bars are normalised to midnight. asi8 then replaces the time column with int64
    // nanosecond values.
    py::object index = pd().attr("DatetimeIndex")(live[py::str(time_column)]);
    if (daily)
        index = index.attr("normalize")();
    py::dict column;
    column[time_column] = index.attr("asi8");
    // Selects the columns in field order and appends them below the stored rows, with the stored
    // rows first.
    py::object rows = live.attr("assign")(**column)[field].attr("values");
    return global(CVT_STR("np")).attr("concatenate")(py::make_tuple(last_data, rows));
}

py::object partial(py::handle fn, py::dict bound) {
    return global(CVT_STR("partial"))(fn, **bound);
}

py::object run(py::object request, py::object start_dt, py::object end_dt, py::object date_type) {
    // Builds a new LiveQuotes on each call; start and end are converted to Timestamps.
    py::object quotes = global(CVT_STR("LiveQuotes"))(global(CVT_STR("system_log")), request);
    return quotes.attr("get_live_quotes")(timestamp(start_dt), timestamp(end_dt), date_type);
}

py::object stock_base(py::object instrument, py::object start_dt, py::object end_dt,
                      py::object date_type, py::kwargs extra_params) {
    // Extra keywords, including data_fix_fn, are passed through to the request constructor.
    py::object request = cvt::call(global(CVT_STR("StockBaseDataRequest")),
                                   py::make_tuple(instrument), extra_params);
    return run(request, start_dt, end_dt, date_type);
}

py::object stock_fetch(py::object instrument, py::object start_dt, py::object end_dt,
                       py::object field, py::object last_data, bool daily) {
    py::dict ref = reference_row(field, last_data);
    py::object order_book_id = instrument.attr("order_book_id");
    ref["order_book_id"] = order_book_id;
    if (cvt::truthy(field.attr("__contains__")("factor"))) {
        py::object factor = global(CVT_STR("_real_factor"))(order_book_id);
        // A falsy live factor, such as None or 0, keeps the stored factor.
        ref["factor"] = cvt::truthy(factor) ? factor : get(ref, "factor");
    }
    // Only daily bars carrying prev_close get the ex-rights function that data_fix applies.
    if (daily && cvt::truthy(field.attr("__contains__")("prev_close")))
        ref["pre_field_fn"] = global(CVT_STR("_real_pre_field"))(order_book_id);
    py::dict bound;
    bound["last_data"] = ref;
    // Minute bars get rm_mins=["0930"], which makes data_fix reject the 09:30 row. Daily bars
    // leave rm_mins empty, so data_fix takes its daily branch.
    if (!daily) {
        py::list minutes;
        minutes.append("0930");
        bound["rm_mins"] = minutes;
    }
    py::dict kwargs;
    kwargs["data_fix_fn"] = partial(global(CVT_STR("_data_fix")), bound);
    // Calls stock_base through the module's globals rather than directly.
    py::object live = global(CVT_STR("stock_base"))(instrument, start_dt, end_dt,
                                                    daily ? "daily" : "minute", **kwargs);
    return merge(live, last_data, field, "trade_date", daily);
}

py::object other_fetch(py::object instrument, py::object start_dt, py::object end_dt,
                       py::object field, py::object last_data, bool futures, bool daily) {
    py::dict bound;
    bound["last_data"] = reference_row(field, last_data);
    py::dict kwargs;
    kwargs["data_fix_fn"] =
        partial(global(futures ? CVT_STR("_data_future_fix") : CVT_STR("_data_option_fix")), bound);
    py::object request =
        global(futures ? CVT_STR("FutureBaseDataRequest") : CVT_STR("OptionBaseDataRequest"))(
            instrument, **kwargs);
    py::object live = run(request, start_dt, end_dt, py::str(daily ? "daily" : "minute"));
    // Daily option bars are merged on "date"; all other bars on "trade_date".
    return merge(live, last_data, field, (!futures && daily) ? "date" : "trade_date", daily);
}

bool member(py::handle instrument, const char *group) {
    // PySequence_Contains returns -1 when the check itself fails, and that error is rethrown.
    int r = PySequence_Contains(global(group).ptr(), instrument.attr(CVT_STR("enum_type")).ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

py::object quotation_get_remote(py::object instrument, py::object start_date, py::object end_date,
                                py::object last_data, py::object fre, py::object fields) {
    try {
        // Only "1d" selects the daily fetch; any other frequency selects minute bars.
        bool daily = cvt::compare(fre, py::str("1d"), Py_EQ);
        const char *fetch = nullptr;
        // Groups are checked in this order: futures, then stock, then option. The first match
        // wins.
        if (member(instrument, "INST_TYPE_IN_FUTURE_ACCOUNT"))
            fetch = daily ? "futures_daily_quotation_get" : "futures_minute_quotation_get";
        else if (member(instrument, "INST_TYPE_IN_STOCK_ACCOUNT"))
            fetch = daily ? "stock_daily_quotation_get" : "stock_minute_quotation_get";
        else if (member(instrument, "INST_TYPE_IN_OPTION_ACCOUNT"))
            fetch = daily ? "option_daily_quotation_get" : "option_minute_quotation_get";
        // An instrument in no group gets its stored rows back.
        if (!fetch)
            return last_data;
        return global(fetch)(instrument, start_date, end_date, fields, last_data);
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        cvt::Handling handling(e);
        // Any Exception is logged once as an error with the symbol, dates and reason, and the
        // stored rows are returned.
        py::dict extra;
        extra["symbol"] = instrument.attr("order_book_id");
        extra["start_date"] = py::str(start_date);
        extra["end_date"] = py::str(end_date);
        extra["reason"] = py::str(e.value());
        global(CVT_STR("system_log")).attr("error")("quotation_get_remote_fail", py::arg("extra") = extra);
        return last_data;
    }
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("partial") = cvt::import_from("functools", "partial");
    m.attr("round") = cvt::import_from("builtins", "round");
    m.attr("TTLCache") = cvt::import_from("cachetools", "TTLCache");
    m.attr("system_log") = cvt::import_from("zmquant.utils.logger", "system_log");
    m.attr("HdfCacheStore") =
        cvt::import_from("corvane.mod.zelmo.data.hdf_cache_store", "HdfCacheStore");
    for (const char *name :
         {"INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
        m.attr(name) = cvt::import_from("corvane.mod.stock.model", name);
    for (const char *name :
         {"FutureBaseDataRequest", "LiveQuotes", "StockBaseDataRequest", "OptionBaseDataRequest"})
        m.attr(name) = cvt::import_from("corvane.mod.stock.data.live_quotes", name);

    // Keeps up to 10240 entries. A 72000-second lifetime is 20 hours, after which the day marker
    // expires and the table is read again.
    m.attr("real_factor_cache") =
        m.attr("TTLCache")(py::arg("maxsize") = 10240, py::arg("ttl") = 72000);

    m.def("quotation_get_remote", &quotation_get_remote, py::arg("instrument"),
          py::arg("start_date"), py::arg("end_date"), py::arg("last_data"), py::arg("fre"),
          py::arg("fields"));
    // Calling without dates or a date type gives None for both ends and minute bars.
    m.def("stock_base", &stock_base, py::arg("instrument"), py::arg("start_dt") = py::none(),
          py::arg("end_dt") = py::none(), py::arg("date_type") = "minute");
    struct Fetch {
        const char *name;
        const char *kind;  // "stock", "futures" or "option"
        bool daily;
    };
    // Registers six fetch functions whose names match those chosen in quotation_get_remote. Each
    // one captures its kind and its daily flag.
    for (Fetch f : {Fetch{"stock_daily_quotation_get", "stock", true},
                    Fetch{"stock_minute_quotation_get", "stock", false},
                    Fetch{"futures_daily_quotation_get", "futures", true},
                    Fetch{"futures_minute_quotation_get", "futures", false},
                    Fetch{"option_daily_quotation_get", "option", true},
                    Fetch{"option_minute_quotation_get", "option", false}}) {
        m.def(
            f.name,
            [f](py::object instrument, py::object start_dt, py::object end_dt, py::object field,
                py::object last_data) {
                if (std::string(f.kind) == "stock")
                    return stock_fetch(instrument, start_dt, end_dt, field, last_data, f.daily);
                return other_fetch(instrument, start_dt, end_dt, field, last_data,
                                   std::string(f.kind) == "futures", f.daily);
            },
            py::arg("instrument"), py::arg("start_dt"), py::arg("end_dt"), py::arg("field"),
            py::arg("last_data"));
    }
    // The symbol is positional-only.
    m.def("_real_factor", &real_factor, py::arg("symbol"), py::pos_only());
    m.def("_real_pre_field", &real_pre_field, py::arg("symbol"), py::pos_only());
    // rm_mins defaults to an empty list, which data_fix treats as daily.
    m.def("_data_fix", &data_fix, py::arg("symbol_dict"), py::arg("last_data"),
          py::arg("last_symbol_dict"), py::arg("rm_mins") = py::list());
    m.def("_data_future_fix", &data_future_fix, py::arg("symbol_dict"), py::arg("last_data"));
    m.def("_data_option_fix", &data_option_fix, py::arg("symbol_dict"), py::arg("last_data"),
          py::arg("last_symbol_dict"));
}
