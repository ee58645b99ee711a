// Requests to the in-house quotation service: the bars of one stock, futures contract or option
// over a time window, each row passed through the caller's repair callback, as a pandas frame;
// and LiveQuotes, which sets the window, logs and tries a request up to three times.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

#include <string>

namespace py = pybind11;

namespace {

using cvt::global;

// Added to the year field of a packed minute code, so a stored 121 stands for 2021.
constexpr long kFixedYear = 1900;
// Added to the leading digits of a decimal minute code, so a leading "31" gives 2021.
constexpr long kFixedYearOld = 1990;
// The text form of the window bounds that LiveQuotes hands to set_start and set_end, such as
// 20210305143000. window_params parses it back.
constexpr const char *kTimeFormat = "%Y%m%d%H%M%S";

py::object timestamp(py::handle value) { return global(CVT_STR("pd")).attr(CVT_STR("Timestamp"))(value); }

py::object frame(py::handle rows) { return global(CVT_STR("pd")).attr(CVT_STR("DataFrame"))(rows); }

// True for any Python error derived from Exception. KeyboardInterrupt and SystemExit therefore
// pass through every handler that uses this test.
bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

long as_long(py::handle value) { return cvt::to_integer<long>(value); }

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, long long m, long long d) {
    // January and February count as months of the previous year, which puts the leap day at the
    // end of a March-based year. Tracing 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080,
    // and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The Timestamp of one minute, built from its nanoseconds rather than parsed from text.
py::object minute_timestamp(long year, long month, long day, long hour, long minute) {
    // Month lengths of a common year. February gains a day below when leap() holds.
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The years 1678 to 2261 keep the nanosecond count inside what a pandas Timestamp can hold.
    // Any field out of range raises ValueError, which or_none turns into an empty cell.
    bool valid = month >= 1 && month <= 12 && day >= 1 && hour <= 23 && minute <= 59 &&
                 day <= kDays[month - 1] + (month == 2 && leap(year)) && year >= 1678 &&
                 year <= 2261;
    if (!valid)
        throw py::value_error("no such minute: " + std::to_string(year) + "-" +
                              std::to_string(month) + "-" + std::to_string(day) + " " +
                              std::to_string(hour) + ":" + std::to_string(minute));
    // This counts nanoseconds since the epoch, at 60000000000 per minute. pandas reads a plain int
    // given to Timestamp as nanoseconds.
    long long ns = ((days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60000000000LL;
    return timestamp(py::int_(ns));
}

bool all_digits(const std::string &text) {
    // Empty text fails this test, so std::stol below never sees an empty string.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The minute that a decimal minute code's digits name.
py::object decimal_minute(const std::string &text) {
    // Nine to fourteen digits are accepted. The last eight are month, day, hour and minute, and
    // the leading one to six are the year's offset from kFixedYearOld.
    if (text.size() < 9 || text.size() > 14 || !all_digits(text))
        throw py::value_error("not a decimal minute code: '" + text + "'");
    // For example, "3103051430" gives year 31 + 1990 = 2021, and two(8), two(6), two(4) and two(2)
    // take "03", "05", "14" and "30".
    long year = std::stol(text.substr(0, text.size() - 8)) + kFixedYearOld;
    auto two = [&](size_t from) { return std::stol(text.substr(text.size() - from, 2)); };
    return minute_timestamp(year, two(8), two(6), two(4), two(2));
}

// Minute time text -> packed minute code; packed (binary) or decimal minute code -> Timestamp.
py::object convert_dt(py::object date_obj, py::object binary) {
    // Text is parsed by pandas and packed as follows: year minus 1900 from bit 20 upward, month in
    // bits 16-19, day in 11-15, hour in 6-10 and minute in 0-5.
    if (PyUnicode_Check(date_obj.ptr())) {
        py::object ts = timestamp(date_obj);
        long year = as_long(ts.attr(CVT_STR("year"))) - kFixedYear;
        if (year < 0)
            throw py::value_error("year " + std::to_string(year + kFixedYear) +
                                  " does not fit the packed minute code");
        // The fields below the year always fit their widths, so the concatenated bit text
        // is this sum.
        unsigned long long code =
            (static_cast<unsigned long long>(year) << 20) +
            (as_long(ts.attr(CVT_STR("month"))) << 16) + (as_long(ts.attr(CVT_STR("day"))) << 11) +
            (as_long(ts.attr(CVT_STR("hour"))) << 6) + as_long(ts.attr(CVT_STR("minute")));
        // For example, 14:30 on the 5th of month 3 of 2021 packs to 121<<20 + 3<<16 + 5<<11 +
        // 14<<6 + 30 = 127085470.
        return py::int_(code);
    }
    // This unpacks the same layout. 127085470 gives year 121 + 1900, month (>>16)&15 = 3, day
    // (>>11)&31 = 5, hour (>>6)&31 = 14 and minute &63 = 30.
    if (cvt::truthy(binary)) {
        // PyNumber_Index accepts only integer-like objects, so a float is refused here instead of
        // being truncated.
        py::object index = cvt::steal(PyNumber_Index(date_obj.ptr()));
        long long value = cvt::to_integer<long long>(index);
        if (value < 0)
            throw py::value_error("a packed minute code is not negative");
        // A code wider than 28 bits names no year the code can hold; its high bits all go to
        // the year, which the range check then refuses.
        long year = static_cast<long>(value >> 20) + kFixedYear;
        return minute_timestamp(year, (value >> 16) & 15, (value >> 11) & 31, (value >> 6) & 31,
                                value & 63);
    }
    // An object that is neither text nor marked binary has its str() read as a decimal minute
    // code, for example the int 3103051430.
    return decimal_minute(py::str(date_obj));
}

py::object trans_zelmo_code(py::object instrument, py::object with_market) {
    try {
        // With with_market set, market_hq and symbol_hq are joined as MARKET(CODE); otherwise
        // symbol_hq is returned alone.
        if (cvt::truthy(with_market)) {
            std::string market = py::str(instrument.attr(CVT_STR("market_hq")));
            std::string code = py::str(instrument.attr(CVT_STR("symbol_hq")));
            return py::str(market + "(" + code + ")");
        }
        return instrument.attr(CVT_STR("symbol_hq"));
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
    }
    // An ordinary error reading the attributes above, such as a missing one, falls back to
    // order_book_id up to its first dot, so "ABC.DEF" gives "ABC".
    return instrument.attr(CVT_STR("order_book_id")).attr(CVT_STR("split"))(".")[py::int_(0)];
}

// --- base request -------------------------------------------------------------------------

void base_init(py::object self, py::object instrument, py::object extra_params, py::object data_fix_fn) {
    self.attr(CVT_STR("extra_params")) = extra_params;
    self.attr(CVT_STR("instrument")) = instrument;
    self.attr(CVT_STR("symbol")) = instrument.attr(CVT_STR("order_book_id"));
    self.attr(CVT_STR("data_fix_fn")) = data_fix_fn;
    // A request starts with no window. set_start and set_end must fill start_date and end_dates
    // before any handle_ method runs window_params.
    self.attr(CVT_STR("start_date")) = py::none();
    self.attr(CVT_STR("end_dates")) = py::none();
    // type tags the log lines and is checked by get_cache_data. Each subclass overwrites it.
    self.attr(CVT_STR("type")) = "default";
    // ask and keldra_quota reach the client through self, so replacing this attribute on one
    // object redirects only that object's requests.
    self.attr(CVT_STR("zm_api")) = global(CVT_STR("zm_api"));
}

[[noreturn]] void not_implemented() {
    // This raises a bare NotImplementedError. request_data counts it as an ordinary failure.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

bool has_market(py::handle code) {
    // A code containing "(" was built as MARKET(CODE) and is sent under the codelist key instead
    // of code.
    return cvt::truthy(py::str(code).attr(CVT_STR("__contains__"))("("));
}

// The four request parameters of the three kinds: the code, the window as packed minute codes
// (minute) or eight-digit dates (daily), the field ids.
py::dict window_params(py::handle self, py::handle code, bool codelist, bool minute,
                       py::handle fields_id) {
    py::dict params;
    params[CVT_STR("method")] = "quote";
    // The same code value goes under whichever of the two keys the caller chose.
    params[codelist ? "codelist" : "code"] = code;
    py::object start = self.attr(CVT_STR("start_date"));
    py::object end = self.attr(CVT_STR("end_dates"));
    std::string when;
    // Minute windows send both bounds as packed minute codes inside 12289(...), and daily windows
    // send %Y%m%d dates inside 16384(...). In the minute case the bounds must be text, since
    // convert_dt packs only str input.
    if (minute) {
        when = "12289(" + std::string(py::str(convert_dt(start, py::int_(0)))) + "-" +
               std::string(py::str(convert_dt(end, py::int_(0)))) + ")";
    } else {
        when = "16384(" +
               std::string(py::str(timestamp(start).attr(CVT_STR("strftime"))("%Y%m%d"))) + "-" +
               std::string(py::str(timestamp(end).attr(CVT_STR("strftime"))("%Y%m%d"))) + ")";
    }
    params[CVT_STR("datetime")] = py::str(when);
    // The ids are joined as comma text, such as "5,1,7,8,9,11,13,19" for stocks. The answer labels
    // its items with these same ids.
    params[CVT_STR("datatype")] = py::str(",").attr(CVT_STR("join"))(fields_id);
    return params;
}

// Sends one quotation request and writes the timing line; the answer bytes.
py::object ask(py::handle self, const char *service, py::handle params) {
    py::object clock = global(CVT_STR("time")).attr(CVT_STR("time"));
    // The wall-clock seconds taken by the call are logged as usetime.
    py::object started = clock();
    py::object answer = self.attr(CVT_STR("zm_api")).attr(CVT_STR("keldra_request"))(
        py::arg("service") = service, py::arg("url") = "varel", py::arg("data") = params);
    py::object used = clock() - started;
    py::dict extra;
    extra[CVT_STR("usetime")] = used;
    // sys.getsizeof measures the answer object itself, including Python's object overhead.
    extra[CVT_STR("size")] = global(CVT_STR("sys")).attr(CVT_STR("getsizeof"))(answer);
    extra[CVT_STR("tradeType")] = self.attr(CVT_STR("type"));
    global(CVT_STR("system_log")).attr(CVT_STR("info"))("get_live_quotes_end", py::arg("extra") = extra);
    return answer;
}

// `convert()`, or None when it fails with an ordinary error: a cell that does not convert.
template <typename F> py::object or_none(F convert) {
    // Three kinds of ordinary failure become None. They are Python Exceptions, pybind11 builtin
    // exceptions such as the value_error thrown by minute_timestamp and decimal_minute, and C++
    // errors such as std::stol's invalid_argument or out_of_range.
    try {
        return convert();
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
    } catch (py::builtin_exception &) {  // a ValueError raised from here
    } catch (std::exception &) {
    }
    return py::none();
}

// Appends the row, or what the repair makes of it; a repair (or append) that fails with an
// ordinary error drops the row. The kept row, or an empty object when it was dropped.
py::object keep(py::list &rows, py::handle fix, py::object row, py::handle previous) {
    try {
        py::object kept = row;
        // fix is an empty handle when no repair was given, and the row is then appended as built.
        if (fix) {
            py::handle names = CVT_ONCE(py::make_tuple(CVT_STR("last_symbol_dict")));
            // With a previous row the repair is called as fix(row, last_symbol_dict=previous): one
            // positional argument plus the keyword named in names. Without a previous row it is
            // called as fix(row).
            PyObject *args[] = {row.ptr(), previous.ptr()};
            kept = cvt::steal(previous ? PyObject_Vectorcall(fix.ptr(), args, 1, names.ptr())
                                       : PyObject_CallOneArg(fix.ptr(), row.ptr()));
        }
        if (PyList_Append(rows.ptr(), kept.ptr()) < 0)
            throw py::error_already_set();
        return kept;
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        // An empty object tells parse_xml to keep its earlier previous row for the next repair.
        return py::object();
    }
}

// `obj.name(arg)`.
py::object method1(py::handle obj, py::handle name, py::handle arg) {
    return cvt::steal(PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr()));
}

// Field id -> column: the entry of `fields` at the id's first place in `fields_id`, taken once
// per answer instead of a list search per cell.
py::dict columns_of(py::handle fields, py::handle fields_id) {
    py::dict columns;
    Py_ssize_t at = 0;
    // PyDict_SetDefault keeps the first column for a repeated id, as list.index would. For
    // example, ids 5, 1, 7 with fields ticker, trade_date, open map id 1 to trade_date. fields
    // must be at least as long as fields_id, or the lookup by position raises.
    for (py::handle id : fields_id) {
        if (PyDict_SetDefault(columns.ptr(), id.ptr(), py::object(fields[py::int_(at)]).ptr()) == nullptr)
            throw py::error_already_set();
        ++at;
    }
    return columns;
}

// The column of one field id; an id that was not asked for fails as the list search would.
py::handle column_of(py::dict &columns, py::handle id) {
    PyObject *column = PyDict_GetItemWithError(columns.ptr(), id.ptr());
    // NULL with no error set means the id is absent. The message copies list.index's wording, so
    // callers see the same ValueError.
    if (!column) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "%R is not in list", id.ptr());
        throw py::error_already_set();
    }
    return column;
}

// These are the ways to read the time field, id "1". Stock minute answers use decimal codes, stock
// daily answers use date text, and option answers choose by length.
enum class TimeRule { decimal_minute, date_text, by_length };

py::object read_time(py::handle text, TimeRule rule) {
    switch (rule) {
    case TimeRule::date_text:
        return timestamp(text);
    case TimeRule::by_length:
        // Text of exactly eight characters, such as 20210305, is read as a date. Anything else
        // falls through to the decimal minute code.
        if (PyObject_Length(text.ptr()) == 8)
            return timestamp(text);
        [[fallthrough]];
    case TimeRule::decimal_minute:
    default:
        // Plain digits are decoded as they stand; any other text goes through int() first.
        if (PyUnicode_Check(text.ptr())) {
            std::string digits = py::str(text);
            if (all_digits(digits) && digits[0] != '0')
                return decimal_minute(digits);
        }
        return convert_dt(cvt::steal(PyNumber_Long(text.ptr())), py::int_(0));
    }
}

// Reads the GB2312 XML answer of the stock and option services into repaired rows.
py::object parse_xml(py::handle self, py::handle answer, TimeRule rule) {
    // The answer is expected to hold DataResult, then CodeIndex elements with a Code attribute,
    // each holding Record elements made of Item elements with an Id attribute and a Value child.
    py::object text = answer.attr(CVT_STR("decode"))("gb2312");
    // Outside input: no DTD, no entities.
    py::object root = global(CVT_STR("fromstring"))(text, py::arg("forbid_dtd") = true,
                                                   py::arg("forbid_entities") = true,
                                                   py::arg("forbid_external") = true);
    py::list rows;
    py::object result = method1(root, CVT_STR("find"), CVT_STR("DataResult"));
    // A missing or childless DataResult returns an empty frame before fields or fields_id are
    // read.
    if (result.is_none() || PyObject_Length(result.ptr()) == 0)
        return frame(rows);
    py::dict columns = columns_of(self.attr(CVT_STR("fields")), self.attr(CVT_STR("fields_id")));
    py::object fix = self.attr(CVT_STR("data_fix_fn"));
    bool has_fix = cvt::truthy(fix);
    // previous starts as an empty dict, so even the first repair receives last_symbol_dict. After
    // that it is the last kept row, carried across all codes.
    py::object previous = py::dict();
    // Id 1 is decoded as time. Id 5 is skipped, so the ticker stays the group's Code.
    py::str time_id("1"), ticker_id("5");
    for (py::handle group : method1(result, CVT_STR("findall"), CVT_STR("CodeIndex"))) {
        py::object code = method1(group, CVT_STR("get"), CVT_STR("Code"));
        for (py::handle record : method1(group, CVT_STR("findall"), CVT_STR("Record"))) {
            py::dict row;
            cvt::set_item(row, CVT_STR("ticker"), code);
            for (py::handle item : method1(record, CVT_STR("findall"), CVT_STR("Item"))) {
                py::object id = method1(item, CVT_STR("get"), CVT_STR("Id"));
                if (cvt::compare(id, ticker_id, Py_EQ))
                    continue;
                // A Value that is missing or does not convert becomes None, and the row is kept.
                // An id outside fields_id still raises from column_of below and ends the whole
                // parse.
                py::object value = or_none([&] {
                    py::object raw =
                        method1(item, CVT_STR("find"), CVT_STR("Value")).attr(CVT_STR("text"));
                    if (cvt::compare(id, time_id, Py_EQ))
                        return read_time(raw, rule);
                    return cvt::steal(PyNumber_Float(raw.ptr()));
                });
                cvt::set_item(row, column_of(columns, id), value);
            }
            py::object kept = keep(rows, has_fix ? fix : py::handle(), row, previous);
            if (kept)
                previous = kept;
        }
    }
    return frame(rows);
}

// --- stock ------------------------------------------------------------------------------------

void stock_init(py::object self, py::args args, py::kwargs kwargs) {
    // self is prepended so that BaseDataRequest.__init__ runs unbound with all of the caller's
    // positional and keyword arguments.
    py::tuple full = py::tuple(py::make_tuple(self) + args);
    cvt::call(global(CVT_STR("BaseDataRequest")).attr(CVT_STR("__init__")), full, kwargs);
    self.attr(CVT_STR("fields")) = global(CVT_STR("STOCK_FIELDS_REMOTE"));
    self.attr(CVT_STR("fields_id")) = global(CVT_STR("STOCK_FIELDS_REMOTE_ID"));
    self.attr(CVT_STR("type")) = "stock";
    // symbol becomes MARKET(CODE), replacing the order_book_id set by the base. has_market then
    // chooses the codelist key for it.
    self.attr(CVT_STR("symbol")) =
        trans_zelmo_code(self.attr(CVT_STR("instrument")), py::bool_(true));
}

py::object stock_handle_minute(py::object self, py::object freq) {
    // Any freq other than "m" is treated as daily, and handle_daily passes "d".
    bool minute = cvt::compare(freq, py::str("m"), Py_EQ);
    py::object code = self.attr(CVT_STR("symbol"));
    py::dict params = window_params(self, code, has_market(code), minute, self.attr(CVT_STR("fields_id")));
    py::object answer = ask(self, "quotation-level2.quota", params);
    return parse_xml(self, answer, minute ? TimeRule::decimal_minute : TimeRule::date_text);
}

// --- futures ----------------------------------------------------------------------------------

void future_init(py::object self, py::object instrument, py::object extra_params, py::kwargs kwargs) {
    // Only instrument and extra_params are forwarded positionally, while data_fix_fn can still
    // arrive through kwargs.
    cvt::call(global(CVT_STR("BaseDataRequest")).attr(CVT_STR("__init__")),
              py::make_tuple(self, instrument, extra_params), kwargs);
    self.attr(CVT_STR("symbol")) = trans_zelmo_code(instrument, py::bool_(true));
    self.attr(CVT_STR("type")) = "futures";
}

py::object future_handle(py::object self, bool minute) {
    py::object fields_id = global(minute ? CVT_STR("FUTURE_FIELDS_ID") : CVT_STR("FUTURE_DAILY_REMOTE_ID"));
    py::object code = self.attr(CVT_STR("symbol"));
    py::dict params = window_params(self, code, has_market(code), minute, fields_id);
    // The window parameters become keyword arguments of keldra_quota, which sends them as the
    // request data.
    return self.attr(CVT_STR("keldra_quota"))(minute ? "m" : "d", **params);
}

bool is_ugff(py::handle instrument) {
    return cvt::compare(instrument.attr(CVT_STR("market_hq")), py::str("UGFF"), Py_EQ);
}

py::object keldra_quota(py::object self, py::object freq, py::kwargs params) {
    bool minute = cvt::compare(freq, py::str("m"), Py_EQ);
    py::object names = global(minute ? CVT_STR("FUTURE_FIELDS_REMOTE") : CVT_STR("FUTURE_DAILY_REMOTE"));
    py::object ids = global(minute ? CVT_STR("FUTURE_FIELDS_ID") : CVT_STR("FUTURE_DAILY_REMOTE_ID"));
    py::object instrument = self.attr(CVT_STR("instrument"));
    // Only UGFF minute answers carry packed minute codes in the time field; all others carry text
    // that pandas parses. For minute requests market_hq is first read here, outside the try below.
    bool packed_times = minute && is_ugff(instrument);
    py::list records;
    const char *service;
    try {
        // For daily requests this is the first read of market_hq, so an ordinary error here
        // returns an empty frame.
        service = is_ugff(instrument) ? "jvkhq-serv-ugf" : "cnfutures.quota";
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        return frame(records);
    }
    // Failures of the service itself are errors, so that they are retried and reported.
    py::object answer = self.attr(CVT_STR("zm_api")).attr(CVT_STR("keldra_request"))(
        py::arg("service") = service, py::arg("url") = "quote", py::arg("data") = params);
    // The answer is JSON with an error member and result.data. Only the first data entry is read,
    // with its ticker under key "4" and its rows under "table".
    py::object parsed = global(CVT_STR("json")).attr(CVT_STR("loads"))(answer);
    py::object error = parsed[py::str("error")];
    if (!error.is_none())
        cvt::raise(cvt::exception_type("APIException"),
                   "quotation service error: " + std::string(py::repr(error)));
    py::object data = parsed[py::str("result")][py::str("data")][py::int_(0)];
    py::dict columns = columns_of(names, ids);
    py::object ticker = data[py::str("4")];
    py::object fix = self.attr(CVT_STR("data_fix_fn"));
    bool has_fix = cvt::truthy(fix);
    py::str time_id("1"), ticker_id("5");
    // Each table row is a dict from field id to value, and cells are filled in that dict's order.
    for (py::handle row : data[py::str("table")]) {
        py::dict record;
        record[CVT_STR("ticker")] = ticker;
        for (py::handle item : row.attr(CVT_STR("items"))()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object key = pair[0];
            if (cvt::compare(key, ticker_id, Py_EQ))
                continue;
            py::object value = or_none([&] {
                if (cvt::compare(key, time_id, Py_EQ))
                    return packed_times ? convert_dt(pair[1], py::int_(1)) : timestamp(py::str(pair[1]));
                return cvt::steal(PyNumber_Float(pair[1].ptr()));
            });
            cvt::set_item(record, column_of(columns, key), value);
        }
        // Futures repairs receive no last_symbol_dict, and a dropped row is simply left out.
        keep(records, has_fix ? fix : py::handle(), record, py::handle());
    }
    return frame(records);
}

// --- option -----------------------------------------------------------------------------------

void option_init(py::object self, py::args args, py::kwargs kwargs) {
    py::tuple full = py::tuple(py::make_tuple(self) + args);
    cvt::call(global(CVT_STR("BaseDataRequest")).attr(CVT_STR("__init__")), full, kwargs);
    // Options keep symbol as order_book_id and store the MARKET(CODE) form as symbol_hq, which
    // gen_params sends.
    self.attr(CVT_STR("symbol_hq")) =
        trans_zelmo_code(self.attr(CVT_STR("instrument")), py::bool_(true));
    self.attr(CVT_STR("fields")) = global(CVT_STR("OPTION_FIELDS_REMOTE"));
    self.attr(CVT_STR("fields_id")) = global(CVT_STR("OPTION_FIELDS_REMOTE_ID"));
    self.attr(CVT_STR("type")) = "option";
}

py::object gen_params(py::object self, py::object fre_type) {
    // Both frequencies send symbol_hq under codelist. Any other fre_type yields an empty dict, so
    // base then sends no parameters.
    if (cvt::compare(fre_type, py::str("minute"), Py_EQ))
        return window_params(self, self.attr(CVT_STR("symbol_hq")), true, true, self.attr(CVT_STR("fields_id")));
    if (cvt::compare(fre_type, py::str("daily"), Py_EQ))
        return window_params(self, self.attr(CVT_STR("symbol_hq")), true, false, self.attr(CVT_STR("fields_id")));
    return py::dict();
}

py::object option_base(py::object self, py::kwargs params) {
    // params holds the keyword arguments expanded from gen_params by handle_daily and
    // handle_minute.
    py::dict data(params);
    py::object answer = ask(self, "serv-shoptions.quota", data);
    // parse_result is looked up on self, so a subclass can replace the parsing without touching
    // the request.
    return self.attr(CVT_STR("parse_result"))(answer);
}

// --- trading windows --------------------------------------------------------------------------

struct Clock {
    // The hour and minute of the given time, plus the result of its weekday() method.
    long hour, minute, weekday;
};

Clock clock_of(py::handle now) {
    return {as_long(now.attr(CVT_STR("hour"))), as_long(now.attr(CVT_STR("minute"))),
            as_long(now.attr(CVT_STR("weekday"))())};
}

bool any_day(const Clock &c) {
    // 11:00-11:30 and 15:00-15:30 pass whatever the weekday.
    return (c.hour == 11 && c.minute <= 30) || (c.hour == 15 && c.minute <= 30);
}

bool is_valid_future_date(py::object now) {
    Clock c = clock_of(now);
    // Hours 9, 10, 13, 14 and 21 onward pass when weekday() is at most 5. For example, 21:15 with
    // weekday 2 passes, and 12:00 never does.
    bool hour = c.hour == 9 || c.hour == 10 || c.hour == 13 || c.hour == 14 || c.hour >= 21;
    return (hour && c.weekday <= 5) || any_day(c);
}

bool is_valid_stock_date(py::object now) {
    Clock c = clock_of(now);
    bool hour = c.hour == 10 || c.hour == 13 || c.hour == 14;
    // 9:30-9:59 also passes on every weekday, so 9:45 passes and 9:15 does not.
    return (hour && c.weekday <= 5) || any_day(c) || (c.hour == 9 && c.minute >= 30);
}

// --- LiveQuotes -------------------------------------------------------------------------------

void quotes_init(py::object self, py::object logger, py::object request) {
    self.attr(CVT_STR("key_format")) = "real_{date_type}_{symbol}";
    // request may be any object with type, symbol, set_start, set_end, handle_daily and
    // handle_minute, since only these are used below.
    self.attr(CVT_STR("request")) = request;
    self.attr(CVT_STR("logger")) = logger;
}

py::object get_live_quotes(py::object self, py::object start, py::object end, py::object date_type) {
    // A minute window ending exactly at midnight is widened to 23:59 of that day, so a bare end
    // date covers the whole day.
    if (cvt::compare(date_type, py::str("minute"), Py_EQ) &&
        as_long(end.attr(CVT_STR("hour"))) == 0 && as_long(end.attr(CVT_STR("minute"))) == 0)
        end = end.attr(CVT_STR("replace"))(py::arg("hour") = 23, py::arg("minute") = 59);
    // Daily windows drop the time of day from the end bound.
    if (cvt::compare(date_type, py::str("daily"), Py_EQ))
        end = end.attr(CVT_STR("replace"))(py::arg("hour") = 0, py::arg("minute") = 0);
    // Both bounds are handed over as kTimeFormat text, and window_params parses them back later.
    py::object start_text = start.attr(CVT_STR("strftime"))(kTimeFormat);
    py::object end_text = end.attr(CVT_STR("strftime"))(kTimeFormat);
    py::object request = self.attr(CVT_STR("request"));
    py::dict extra;
    extra[CVT_STR("freType")] = date_type;
    extra[CVT_STR("tradeType")] = request.attr(CVT_STR("type"));
    extra[CVT_STR("getDataWay")] = "http";
    extra[CVT_STR("symbol")] = request.attr(CVT_STR("symbol"));
    extra[CVT_STR("start")] = start_text;
    extra[CVT_STR("end")] = end_text;
    request.attr(CVT_STR("set_start"))(start_text);
    request.attr(CVT_STR("set_end"))(end_text);
    self.attr(CVT_STR("logger")).attr(CVT_STR("info"))("get_data_real_start", py::arg("extra") = extra);
    // request_data is looked up on self. It retries and raises after the third failure.
    py::object result = self.attr(CVT_STR("request_data"))(date_type);
    // Both None and an empty frame come back as a new empty frame.
    if (result.is_none() || cvt::truthy(result.attr(CVT_STR("empty"))))
        return frame(py::list());
    return result;
}

py::object request_data(py::object self, py::object type) {
    // At most three attempts are made. Attempts 0, 1 and 2 log times 1, 2 and 3, and the third
    // failure is re-raised. An unknown type raises NotImplementedError, which is an Exception too,
    // so it is also logged three times before escaping.
    for (int attempt = 0;; ++attempt) {
        try {
            if (cvt::compare(type, py::str("daily"), Py_EQ))
                return self.attr(CVT_STR("request_daily_data"))();
            if (cvt::compare(type, py::str("minute"), Py_EQ))
                return self.attr(CVT_STR("request_minute_data"))();
            not_implemented();
        } catch (py::error_already_set &e) {
            // Errors that are not Exceptions skip the log line and the retries.
            if (!is_exception(e))
                throw;
            py::dict extra;
            extra[CVT_STR("times")] = attempt + 1;
            // reason is the str() of the exception value.
            extra[CVT_STR("reason")] = py::str(e.value());
            extra[CVT_STR("tradeType")] = self.attr(CVT_STR("request")).attr(CVT_STR("type"));
            {
                cvt::Handling handling(e);
                self.attr(CVT_STR("logger")).attr(CVT_STR("warn"))("get_live_quotes_retry",
                                                                  py::arg("extra") = extra);
            }
            if (attempt == 2)
                throw;
        }
    }
}

py::object cache_of(py::handle self) {
    // cache_support is optional. A missing attribute yields an empty object rather than an
    // AttributeError, and the callers check for that.
    return cvt::or_missing(PyObject_GetAttrString(self.ptr(), "cache_support"), PyExc_AttributeError);
}

py::object get_cache_data(py::object self, py::object key) {
    // Stock requests bypass the cache and return None whatever the key.
    if (cvt::compare(self.attr(CVT_STR("request")).attr(CVT_STR("type")), py::str("stock"), Py_EQ))
        return py::none();
    py::object cache = cache_of(self);
    if (!cache || cache.is_none())
        return py::none();
    return cache.attr(CVT_STR("load"))(key);
}

void set_cache_data(py::object self, py::object key, py::object data) {
    // None or zero-length data is never stored.
    if (data.is_none() || PyObject_Length(data.ptr()) == 0) {
        PyErr_Clear();
        return;
    }
    py::object cache = cache_of(self);
    if (cache && !cache.is_none())
        cache.attr(CVT_STR("store"))(key, data);
}

py::object transfer_data(py::object self, py::object raw_data) {
    // The work is done on a copy, so the caller's frame keeps its Timestamp trade_date column.
    py::object copy = raw_data.attr(CVT_STR("copy"))();
    py::list times;
    // Each trade_date becomes kTimeFormat text, which json.dumps can serialize; 14:30 of a day
    // ends in 143000.
    for (py::handle t : copy[py::str("trade_date")])
        times.append(t.attr(CVT_STR("strftime"))(kTimeFormat));
    // assign, not item assignment: pandas takes a set item on a frame held only here for a
    // chained assignment and warns.
    py::dict column;
    column[CVT_STR("trade_date")] = times;
    copy =
        copy.attr(CVT_STR("assign"))(**column).attr(CVT_STR("reset_index"))(py::arg("drop") = true);
    // The records are a list of dicts, one per row, and the JSON is returned as UTF-8 bytes.
    py::object records = copy.attr(CVT_STR("to_dict"))("records");
    return global(CVT_STR("json")).attr(CVT_STR("dumps"))(records).attr(CVT_STR("encode"))("utf-8");
}

py::list text_list(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items)
        out.append(py::str(item));
    return out;
}

} // namespace

CORVANE_MODULE(m) {
    // The names set on m below are the ones global() looks up in the functions above, such as pd,
    // zm_api and BaseDataRequest.
    cvt::bind_globals(m);
    m.attr(CVT_STR("json")) = py::module_::import("json");
    m.attr(CVT_STR("sys")) = py::module_::import("sys");
    m.attr(CVT_STR("time")) = py::module_::import("time");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    // parse_xml calls this fromstring with the forbid_ flags.
    m.attr(CVT_STR("fromstring")) = cvt::import_from("defusedxml.ElementTree", "fromstring");
    m.attr(CVT_STR("setting")) = py::module_::import("corvane.mod.zelmo.setting");
    m.attr(CVT_STR("zm_api")) = cvt::import_from("corvane.mod.zelmo.utils.zmrpc", "zm_api");
    m.attr(CVT_STR("system_log")) = cvt::import_from("zmquant.utils.logger", "system_log");

    m.attr(CVT_STR("FIXED_YEAR")) = kFixedYear;
    m.attr(CVT_STR("FIXED_YEAR_OLD")) = kFixedYearOld;
    // Each name list pairs by position with the id list after it. columns_of relies on that
    // pairing, so the two lists must change together.
    m.attr(CVT_STR("STOCK_FIELDS_REMOTE")) =
        text_list({"ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"});
    m.attr(CVT_STR("STOCK_FIELDS_REMOTE_ID")) =
        text_list({"5", "1", "7", "8", "9", "11", "13", "19"});
    m.attr(CVT_STR("FUTURE_FIELDS_REMOTE")) =
        text_list({"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
                   "in_size", "deal_cnt", "open_interest"});
    m.attr(CVT_STR("FUTURE_FIELDS_ID")) =
        text_list({"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"});
    m.attr(CVT_STR("FUTURE_DAILY_REMOTE")) =
        text_list({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                   "open_interest", "settle", "avg_price"});
    m.attr(CVT_STR("FUTURE_DAILY_REMOTE_ID")) =
        text_list({"1", "7", "8", "9", "11", "13", "19", "65", "72", "54"});
    m.attr(CVT_STR("OPTION_FIELDS_REMOTE")) =
        text_list({"trade_date", "open", "high", "low", "close", "volume", "volume_num", "turnover",
                   "settle"});
    m.attr(CVT_STR("OPTION_FIELDS_REMOTE_ID")) =
        text_list({"1", "7", "8", "9", "11", "13", "18", "19", "72"});

    // binary defaults to 0, so text is packed and any other input is read as a decimal minute
    // code.
    cvt::def(m, "_convert_dt", &convert_dt, py::arg("date_obj"), py::arg("binary") = 0);

    cvt::ClassBuilder base(m, "BaseDataRequest");
    base.doc("按合约处理");
    base.def("__init__", &base_init, py::arg("self"), py::arg("instrument"),
             py::arg("extra_params") = py::dict(), py::arg("data_fix_fn") = py::none());
    base.def(
        "set_start",
        [](py::object self, py::object start) { self.attr(CVT_STR("start_date")) = start; },
        py::arg("self"), py::arg("start"));
    base.def(
        "set_end", [](py::object self, py::object end) { self.attr(CVT_STR("end_dates")) = end; },
        py::arg("self"), py::arg("end"));
    // The base handlers only raise NotImplementedError, and each subclass below overrides both.
    base.def("handle_daily", [](py::object) -> py::object { not_implemented(); }, py::arg("self"));
    base.def("handle_minute", [](py::object) -> py::object { not_implemented(); }, py::arg("self"));
    // finish() returns the class so that the subclasses can name it as their base.
    py::object base_cls = base.finish();

    cvt::def(m, "trans_zelmo_code", &trans_zelmo_code, py::arg("instrument"),
          py::arg("with_market") = false);

    cvt::ClassBuilder stock(m, "StockBaseDataRequest", py::make_tuple(base_cls));
    stock.def("__init__", &stock_init, py::arg("self"));
    stock.def("handle_minute", &stock_handle_minute, py::arg("self"), py::arg("freq") = "m");
    // A daily stock request is the minute path with freq "d", which switches to date windows and
    // date-text times.
    stock.def(
        "handle_daily", [](py::object self) { return self.attr(CVT_STR("handle_minute"))("d"); },
        py::arg("self"));
    stock.finish();

    cvt::ClassBuilder future(m, "FutureBaseDataRequest", py::make_tuple(base_cls));
    future.def("__init__", &future_init, py::arg("self"), py::arg("instrument"),
               py::arg("extra_params") = py::dict());
    future.def(
        "handle_minute", [](py::object self) { return future_handle(self, true); },
        py::arg("self"));
    future.def(
        "handle_daily", [](py::object self) { return future_handle(self, false); },
        py::arg("self"));
    future.def("keldra_quota", &keldra_quota, py::arg("self"), py::arg("freq"),
               py::arg("params"));
    future.finish();

    cvt::ClassBuilder option(m, "OptionBaseDataRequest", py::make_tuple(base_cls));
    option.def("__init__", &option_init, py::arg("self"));
    option.def("gen_params", &gen_params, py::arg("self"), py::arg("fre_type"));
    option.def(
        "parse_result",
        [](py::object self, py::object return_data) {
            // Option times are read by length: eight-character text is a date, and anything else
            // is a decimal minute code.
            return parse_xml(self, return_data, TimeRule::by_length);
        },
        py::arg("self"), py::arg("return_data"));
    option.def("base", &option_base, py::arg("self"), py::arg("params"));
    option.def(
        "handle_daily",
        [](py::object self) {
            return self.attr(CVT_STR("base"))(**self.attr(CVT_STR("gen_params"))("daily"));
        },
        py::arg("self"));
    option.def(
        "handle_minute",
        [](py::object self) {
            return self.attr(CVT_STR("base"))(**self.attr(CVT_STR("gen_params"))("minute"));
        },
        py::arg("self"));
    option.finish();

    cvt::def(m, "is_valid_future_date", &is_valid_future_date, py::arg("now"));
    cvt::def(m, "is_valid_stock_date", &is_valid_stock_date, py::arg("now"));

    cvt::ClassBuilder quotes(m, "LiveQuotes");
    quotes.def("__init__", &quotes_init, py::arg("self"), py::arg("logger"), py::arg("request"));
    quotes.def("get_live_quotes", &get_live_quotes, py::arg("self"), py::arg("start"),
               py::arg("end"), py::arg("date_type"));
    quotes.def(
        "request_daily_data",
        [](py::object self) {
            // These two delegate to the request object, which is what request_data retries.
            return self.attr(CVT_STR("request")).attr(CVT_STR("handle_daily"))();
        },
        py::arg("self"));
    quotes.def(
        "request_minute_data",
        [](py::object self) {
            return self.attr(CVT_STR("request")).attr(CVT_STR("handle_minute"))();
        },
        py::arg("self"));
    quotes.def("request_data", &request_data, py::arg("self"), py::arg("type"));
    quotes.def("get_cache_data", &get_cache_data, py::arg("self"), py::arg("key"));
    quotes.def("set_cache_data", &set_cache_data, py::arg("self"), py::arg("key"), py::arg("data"));
    quotes.def("transfer_data", &transfer_data, py::arg("self"), py::arg("raw_data"));
    quotes.finish();
}
