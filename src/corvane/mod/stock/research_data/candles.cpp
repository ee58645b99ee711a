// Futures candles: N-minute and N-day candles from the platform, calendar week / month / year
// candles aggregated here from daily bars by the native kernel.
#include "research_data.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "cvc/candles.hpp"
#include "cvc/periods.hpp"
#include "cvt/intervals.hpp"
#include "cvt/ndarray.hpp"

namespace research {

namespace {

using cvc::CandleRule;

// The aggregation of each candle field; other names add no column.
std::optional<CandleRule> rule_of(const std::string &name) {
    // Each field name maps to one reduction over an interval's rows: the first row, the last row,
    // a sum, a maximum or a minimum. For example, opens 10, 11, 12 give 10, and volumes 3, 4, 5
    // give 12.
    if (name == "open")
        return CandleRule::first;
    // Settle and open interest are treated like close: the candle keeps the value of the
    // interval's last row.
    if (name == "close" || name == "settle" || name == "open_interest")
        return CandleRule::last;
    if (name == "volume" || name == "turnover")
        return CandleRule::sum;
    if (name == "high")
        return CandleRule::max;
    if (name == "low")
        return CandleRule::min;
    return std::nullopt;
}

// Reduces all rows of orgin_data to a single row, one column per string field that has a rule. For
// example, rows with opens 10 and 11 and volumes 3 and 4 give open 10 and volume 7. Names that are
// not strings, or have no rule, are skipped. A repeated name rewrites the same column. Empty input
// gives an empty DataFrame with no index.
py::object generate_pd_data(py::object orgin_data, py::object show_fields) {
    py::object pd = global(CVT_STR("pd"));
    if (length(orgin_data) == 0)
        return pd.attr(CVT_STR("DataFrame"))();
    py::list label;
    // The row is labelled with the last row's index label, as the native route does with e - 1 in
    // finish.
    label.append(orgin_data.attr(CVT_STR("index"))[py::int_(-1)]);
    py::object out = pd.attr(CVT_STR("DataFrame"))(py::arg("index") = label);
    for (py::handle name : show_fields) {
        if (!is_str(name))
            continue;
        auto rule = rule_of(name.cast<std::string>());
        if (!rule)
            continue;
        py::object column = orgin_data[name];
        py::object value;
        switch (*rule) {
        case CandleRule::first:
            value = column.attr(CVT_STR("iloc"))[py::int_(0)];
            break;
        case CandleRule::last:
            value = column.attr(CVT_STR("iloc"))[py::int_(-1)];
            break;
        case CandleRule::sum:
            value = column.attr(CVT_STR("sum"))();
            break;
        case CandleRule::max:
            value = column.attr(CVT_STR("max"))();
            break;
        case CandleRule::min:
            value = column.attr(CVT_STR("min"))();
            break;
        }
        set_column(out, name, value);
    }
    return out;
}

// "%Y-%m-%d %H:%M:%S" read directly; any other text through pandas.
std::int64_t moment_ns(py::handle value) {
    // Values that are not strings, and strings of any other shape, reach pandas at the final
    // return.
    if (is_str(value)) {
        Py_ssize_t n;
        const char *s = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
        if (!s)
            throw py::error_already_set();
        auto digits = [&](int at, int count, int &out) {
            out = 0;
            for (int i = 0; i < count; ++i) {
                char c = s[at + i];
                if (c < '0' || c > '9')
                    return false;
                out = out * 10 + (c - '0');
            }
            return true;
        };
        int y, mo, d, h, mi, se;
        // The text passes only at exactly 19 characters with each separator in its fixed place and
        // every part in range. Invalid dates such as "2021-02-30" fail the days_in_month test and
        // go to pandas. Years 1678 to 2261 keep every moment inside the int64 nanosecond range
        // that pandas Timestamps use.
        if (n == 19 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' &&
            s[16] == ':' && digits(0, 4, y) && digits(5, 2, mo) && digits(8, 2, d) &&
            digits(11, 2, h) && digits(14, 2, mi) && digits(17, 2, se) && y >= 1678 &&
            y <= 2261 && mo >= 1 && mo <= 12 && d >= 1 && d <= cvc::days_in_month(y, mo) &&
            h < 24 && mi < 60 && se < 60) {
            const std::int64_t days = cvc::days_from_civil({y, mo, d});
            // Minutes since the day's start are scaled by 60e9 to get nanoseconds, then seconds
            // are added. For example, 12:30:05 adds (12*60+30)*60e9 + 5e9 to the day's start.
            return ((days * 24 + h) * 60 + mi) * 60'000'000'000LL + se * 1'000'000'000LL;
        }
    }
    return timestamp(value).attr(CVT_STR("value")).cast<std::int64_t>();
}

// The candles of one security: natively over its numpy columns when its index is an
// ascending datetime64[ns] and every candle field an int64 or float64 column, else by
// generate_pd_data on each interval's rows, as the frames come.
struct Security {
    // The security's key in the mapping get_price returns, or None for a single frame.
    py::object key;
    py::object frame;
    bool native = false;
    // Holds the contiguous int64 copy of the index, so the raw `times` pointer stays valid for as
    // long as the Security lives.
    py::object times_array;
    const std::int64_t *times = nullptr;
    // The number of rows in the frame and in times_array.
    std::size_t n = 0;
    std::size_t hint = 0; // where the next, older span's search starts back from
    // Each pair is a half-open row range [begin, end) in the frame. The vectors stay the same
    // length, one entry per candle kept.
    std::vector<std::int64_t> begin, end; // chosen candles, newest first
    // Parallel to the Field table: entry i is the column for field i.
    std::vector<py::object> columns;      // the candle fields' numpy columns
    std::vector<bool> ints;               // int64 (else float64) columns
    py::object entry;                     // the literal route's result so far

    // The number of candles gathered so far. day_step_process compares it with bar_count.
    Py_ssize_t rows() const {
        return native ? static_cast<Py_ssize_t>(begin.size()) : length(entry);
    }
};

// A field name as given by the caller, with the reduction taken from rule_of.
struct Field {
    py::str name;
    CandleRule rule;
};

// Keeps the first copy of each string field that has a rule, in the caller's order. Duplicates are
// dropped here, so finish can build its column dict with unique names and no column list.
std::vector<Field> candle_fields(py::handle fields) {
    std::vector<Field> out;
    for (py::handle name : fields) {
        if (!is_str(name))
            continue;
        std::string text = name.cast<std::string>();
        auto rule = rule_of(text);
        if (!rule)
            continue;
        bool seen = false;
        for (const Field &f : out)
            seen = seen || std::string(py::str(f.name)) == text;
        if (!seen)
            out.push_back({py::reinterpret_borrow<py::str>(name), *rule});
    }
    return out;
}

// Returns false whenever the frame cannot be read as raw numeric arrays, and the caller then uses
// the pandas route. On success it fills the columns, times and hint.
bool prepare_native(Security &s, const std::vector<Field> &fields) {
    py::object pd = global(CVT_STR("pd"));
    py::object np = global(CVT_STR("np"));
    if (!py::isinstance(s.frame, pd.attr(CVT_STR("DataFrame"))))
        return false;
    py::object index = s.frame.attr(CVT_STR("index"));
    if (!py::isinstance(index, pd.attr(CVT_STR("DatetimeIndex"))) ||
        !equals(index.attr(CVT_STR("dtype")), py::str("datetime64[ns]")))
        return false;
    py::object columns = s.frame.attr(CVT_STR("columns"));
    // With duplicate column names, frame[name] could be a DataFrame instead of a single column.
    if (!truthy(columns.attr(CVT_STR("is_unique"))))
        return false;
    for (const Field &f : fields) {
        if (PySequence_Contains(columns.ptr(), f.name.ptr()) != 1)
            return false;
        py::object values = s.frame[f.name].attr(CVT_STR("to_numpy"))();
        if (!cvt::nd::is_array(values.ptr()) || cvt::nd::ndim(values.ptr()) != 1)
            return false;
        // Only int64 and float64 elements are accepted. Anything else sends the frame back to the
        // pandas route.
        const cvt::nd::Elem elem = cvt::nd::elem(values.ptr());
        if (elem == cvt::nd::Elem::other)
            return false;
        s.columns.push_back(values);
        s.ints.push_back(elem == cvt::nd::Elem::i64);
    }
    // asi8 gives the index as int64 nanoseconds. ascontiguousarray makes the stride one, so the
    // buffer can be walked as a plain pointer.
    s.times_array = np.attr(CVT_STR("ascontiguousarray"))(index.attr(CVT_STR("asi8")));
    py::buffer_info info = py::buffer(s.times_array).request();
    s.times = static_cast<const std::int64_t *>(info.ptr);
    s.n = static_cast<std::size_t>(info.size);
    // Intervals arrive newest first, so the first search starts from the end of the array.
    s.hint = s.n;
    // An index that is not ascending falls back to the pandas route, even after the columns have
    // been collected.
    return cvc::is_ascending(s.times, s.n);
}

// The rows of one interval: [b, e) for the native route, the sliced frame for the other.
void add_candle(Security &s, std::int64_t lo, std::int64_t hi, py::handle fields, bool first,
                bool pd_mode, bool columnless) {
    if (s.native) {
        std::int64_t b, e;
        // Finds the row range of [lo, hi] in the sorted times. The search starts back from hint,
        // so each older interval scans only the rows before the last one found.
        cvc::locate_span(s.times, s.n, lo, hi, s.hint, &b, &e);
        // A frame mode result without columns counts as empty: each interval replaces it.
        if (pd_mode && columnless) {
            s.begin.clear();
            s.end.clear();
        }
        // An interval with no rows adds no candle in the native route.
        if (b == e)
            return;
        s.begin.push_back(b);
        s.end.push_back(e);
        return;
    }
    py::object pd = global(CVT_STR("pd"));
    py::object index = s.frame.attr(CVT_STR("index"));
    // Both ends are inclusive, matching the closed interval [lo, hi] used in the native route.
    py::object mask = cvt::rich_compare(index, pd.attr(CVT_STR("Timestamp"))(py::int_(lo)), Py_GE)
                          .attr(CVT_STR("__and__"))(cvt::rich_compare(
                              index, pd.attr(CVT_STR("Timestamp"))(py::int_(hi)), Py_LE));
    // The lookup goes through the module global, so the Python-visible generate_pd_data does the
    // reduction.
    py::object candle = global(CVT_STR("generate_pd_data"))(s.frame[mask], fields);
    // The first interval, or a frame-mode result that is still empty, is replaced by the new
    // candle instead of joined to it.
    if (first || (pd_mode && truthy(s.entry.attr(CVT_STR("empty")))))
        s.entry = candle;
    else
        s.entry = pd.attr(CVT_STR("concat"))(py::make_tuple(candle, s.entry));
}

template <typename T>
py::object column_values(py::handle values, const Field &f, const std::vector<std::int64_t> &b,
                         const std::vector<std::int64_t> &e) {
    // The output has one value per candle. Row b[i] to e[i]-1 is reduced into out[i].
    py::array_t<T> out(static_cast<py::ssize_t>(b.size()));
    const T *src = reinterpret_cast<const T *>(cvt::nd::data(values.ptr()));
    // The stride is converted from bytes to elements, because to_numpy may return a strided view.
    const std::ptrdiff_t stride =
        cvt::nd::strides(values.ptr())[0] / static_cast<std::ptrdiff_t>(sizeof(T));
    T *dst = out.mutable_data();
    {
        // The GIL is released only around pure C++ work. The source array stays alive because
        // Security.columns holds it.
        cvt::ReleaseGil nogil;
        cvc::aggregate(src, stride, b.data(), e.data(), b.size(), f.rule, dst);
    }
    return std::move(out);
}

py::object finish(const Security &s, const std::vector<Field> &fields) {
    py::object pd = global(CVT_STR("pd"));
    // The pandas route has already built its frame, row by row, in add_candle.
    if (!s.native)
        return s.entry;
    // With no candles, the result is an empty DataFrame, without the candle index.
    if (s.begin.empty())
        return pd.attr(CVT_STR("DataFrame"))();
    // Oldest first: candles were taken newest first.
    std::vector<std::int64_t> b(s.begin.rbegin(), s.begin.rend());
    std::vector<std::int64_t> e(s.end.rbegin(), s.end.rend());
    // Each candle is labelled by its last row, index e - 1. For example, the range [3, 7) takes
    // label 6.
    py::array_t<std::int64_t> last(static_cast<py::ssize_t>(e.size()));
    for (std::size_t i = 0; i < e.size(); ++i)
        last.mutable_data()[i] = e[i] - 1;
    py::object index = s.frame.attr(CVT_STR("index")).attr(CVT_STR("take"))(last);
    // A name or freq inherited from the source index is dropped. This matches the bare index that
    // generate_pd_data builds from a plain list of labels.
    if (!index.attr(CVT_STR("name")).is_none())
        index = index.attr(CVT_STR("rename"))(py::none());
    if (!index.attr(CVT_STR("freq")).is_none())
        index = pd.attr(CVT_STR("DatetimeIndex"))(index, py::arg("freq") = py::none());
    // With no candle fields, only the index of candle labels is returned.
    if (fields.empty())
        return pd.attr(CVT_STR("DataFrame"))(py::arg("index") = index);
    // The names are unique and in order: no column list (it costs a reindex).
    py::dict data;
    for (std::size_t i = 0; i < fields.size(); ++i)
        data[fields[i].name] = s.ints[i] ? column_values<std::int64_t>(s.columns[i], fields[i], b, e)
                                         : column_values<double>(s.columns[i], fields[i], b, e);
    return pd.attr(CVT_STR("DataFrame"))(data, py::arg("index") = index);
}

py::object day_step_process(py::object frequency, py::object date_list, py::object securities,
                            py::object fields, py::object skip_paused, py::object fq,
                            py::object bar_count, py::object is_panel) {
    (void)frequency;
    // date_list holds (first, last) pairs with the newest first. One daily get_price call spans
    // from the oldest pair's start to the newest pair's end.
    py::object newest = date_list[py::int_(0)];
    py::object oldest = date_list[py::int_(-1)];
    py::object all =
        global(CVT_STR("get_price"))(securities, oldest[py::int_(0)], newest[py::int_(1)], "1d",
                                     fields, skip_paused, fq, py::arg("bar_count") = 0);
    // A list of securities gives a mapping of frames keyed by security. Any other value gives one
    // frame.
    const bool dict_mode = is_list(securities);
    std::vector<Field> table;
    if (!fields.is_none())
        table = candle_fields(fields);
    // True when fields is None or names no field with a rule.
    const bool columnless = table.empty();

    std::vector<Security> secs;
    auto add = [&](py::object key, py::object frame) {
        Security s;
        s.key = std::move(key);
        s.frame = std::move(frame);
        // fields of None always takes the pandas route.
        s.native = !fields.is_none() && prepare_native(s, table);
        if (!s.native)
            s.entry = global(CVT_STR("pd")).attr(CVT_STR("DataFrame"))();
        secs.push_back(std::move(s));
    };
    if (dict_mode) {
        // Iterating the mapping yields its keys.
        for (py::handle key : all)
            add(py::reinterpret_borrow<py::object>(key), all[key]);
    } else {
        add(py::none(), all);
    }

    // The count test in C++ when the count is a plain int; Python's `>=` otherwise.
    std::optional<long long> count;
    // Only an exact int is tested in C++. Subclasses of int, and values too large for long long,
    // fall back to Python's >=.
    if (PyLong_CheckExact(bar_count.ptr())) {
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(bar_count.ptr(), &overflow);
        if (!overflow && !(c == -1 && PyErr_Occurred()))
            count = c;
        // Clears any conversion error, so a failed conversion only means the Python comparison is
        // used.
        PyErr_Clear();
    }
    auto reached = [&](const Security &s) {
        return count ? s.rows() >= *count : cvt::compare(py::int_(s.rows()), bar_count, Py_GE);
    };
    bool started = false, count_enough = false;
    py::object get_trade_days = global(CVT_STR("get_trade_days"));
    for (py::handle interval : date_list) {
        if (count_enough)
            break;
        py::object first = steal(PySequence_GetItem(interval.ptr(), 0));
        py::object last = steal(PySequence_GetItem(interval.ptr(), 1));
        // An interval with no trading day adds no candle and does not count toward bar_count.
        if (length(get_trade_days(first, last)) == 0)
            continue;
        const std::int64_t lo = moment_ns(first), hi = moment_ns(last);
        if (dict_mode) {
            // Each security gets a candle for the same interval. On the first processed interval,
            // first is true, so the new candle replaces the empty entry.
            for (Security &s : secs)
                add_candle(s, lo, hi, fields, !started, false, columnless);
            // The count is first tested after the second processed interval. As soon as any one
            // security reaches bar_count, every security stops. For example, bar_count 1 still
            // yields two intervals.
            if (started)
                for (Security &s : secs)
                    if (reached(s))
                        count_enough = true;
            started = true;
        } else {
            Security &s = secs.front();
            // Emptiness is read before the new candle is added. The count is not tested when the
            // result was empty before this interval.
            const bool empty =
                s.native ? (s.begin.empty() || columnless) : truthy(s.entry.attr(CVT_STR("empty")));
            add_candle(s, lo, hi, fields, false, true, columnless);
            if (!empty && reached(s))
                count_enough = true;
        }
    }

    if (dict_mode) {
        py::dict out;
        // If no interval had a trading day, the mapping stays empty.
        if (started)
            for (const Security &s : secs)
                out[s.key] = finish(s, table);
        if (truthy(is_panel))
            return global(CVT_STR("pd_Panel"))
                .attr(CVT_STR("from_dict"))(out, py::arg("orient") = "minor");
        return out;
    }
    return finish(secs.front(), table);
}

// Splits the period ending at dtstr into n calendar intervals of the given unit, using
// cvt::interval_list.
template <cvc::PeriodUnit Unit> py::list interval_builder(py::object dtstr, py::object n) {
    return cvt::interval_list(dtstr, n, Unit);
}

py::object get_trade_minutes(py::object symbol, py::object start_date, py::object end_date,
                             py::object count) {
    // For a list, only its first symbol is read.
    if (is_list(symbol))
        symbol = symbol[py::int_(0)];
    py::list open;
    open.append("open");
    py::object get_price = global(CVT_STR("get_price"));
    // With a start date, every one-minute bar in the range is fetched. Otherwise the last `count`
    // bars up to end_date are fetched.
    py::object bars =
        truthy(start_date)
            ? get_price(symbol, start_date, end_date, "1m", open, py::arg("skip_paused") = false,
                        py::arg("fq") = "pre")
            : get_price(symbol, py::none(), end_date, "1m", open, py::arg("skip_paused") = false,
                        py::arg("fq") = "pre", py::arg("bar_count") = count);
    if (length(bars) < 1)
        return py::none();
    py::list labels;
    // iterrows yields (label, row) pairs, so item 0 is the bar's time label.
    for (py::handle row : bars.attr(CVT_STR("iterrows"))())
        labels.append(row[py::int_(0)]);
    return labels;
}

// Seconds are always written as 00.
py::object minute_text(py::handle moment) {
    return moment.attr(CVT_STR("strftime"))("%Y%m%d %H:%M:00");
}

py::object minute_route(py::object securities, py::object end_date, py::object fre_step,
                        py::object fields, py::object skip_paused, py::object fq,
                        py::object bar_count, py::object is_panel, long step) {
    py::object pd = global(CVT_STR("pd"));
    py::object now = pd.attr(CVT_STR("Timestamp")).attr(CVT_STR("now"))();
    py::object end = end_date;
    // An end after the current time is replaced by the current minute.
    if (cvt::compare(now, timestamp(end_date), Py_LT))
        end = minute_text(now);
    py::object minutes = global(CVT_STR("get_trade_minutes"))(
        securities, py::none(), py::arg("end_date") = end, py::arg("count") = step);
    // No one-minute bar up to the end: nothing to join, the direct route answers.
    py::list moments;
    if (!minutes.is_none())
        for (py::handle label : minutes)
            moments.append(label.attr(CVT_STR("to_pydatetime"))());
    // Sorted newest first. Index 0 is then the latest minute, up to end.
    moments =
        py::module_::import("builtins").attr(CVT_STR("sorted"))(moments, py::arg("reverse") = true);
    const Py_ssize_t n = length(moments);
    // With no aligned minute, index stays at the oldest minute, n - 1.
    Py_ssize_t index = n ? n - 1 : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const long minute = moments[i].attr(CVT_STR("minute")).cast<long>();
        // Picks the newest minute on a step boundary. For example, with step 15 and minutes 10:47,
        // 10:46 and 10:45, index is 2: candles up to 10:45, then the 10:47 minute bar.
        if (step == 60 ? minute == 0 : minute % step == 0) {
            index = i;
            break;
        }
    }
    // For hourly steps, an aligned minute at the oldest of 60 positions, or none at all, goes to
    // the direct route as well.
    if (step == 60 && index == 59)
        index = 0;
    py::object get_price = global(CVT_STR("get_price"));
    // The latest minute is itself aligned, so a single get_price call at fre_step answers.
    if (index == 0)
        return get_price(securities, py::none(), end, fre_step, fields, skip_paused, fq,
                         py::arg("bar_count") = bar_count, py::arg("is_panel") = is_panel);
    // One bar or fewer needs no join, so a one-minute query answers.
    if (cvt::compare(bar_count, py::int_(1), Py_LE))
        return get_price(securities, py::none(), end, "1m", fields, skip_paused, fq,
                         py::arg("bar_count") = bar_count, py::arg("is_panel") = is_panel);
    // The latest one-minute bar up to end, appended after the completed candles.
    py::object e_data = get_price(securities, py::none(), end, "1m", fields, skip_paused, fq,
                                  py::arg("bar_count") = 1, py::arg("is_panel") = false);
    // The completed candles end at the aligned minute. One fewer bar is fetched, because e_data
    // supplies the last bar.
    py::object data = get_price(
        securities, py::none(), minute_text(moments[index]), fre_step, fields, skip_paused, fq,
        py::arg("bar_count") = bar_count.attr(CVT_STR("__sub__"))(1), py::arg("is_panel") = false);
    if (is_list(securities)) {
        for (py::handle code : securities) {
            const bool in_e = PySequence_Contains(e_data.ptr(), code.ptr()) == 1;
            const bool in_d = PySequence_Contains(data.ptr(), code.ptr()) == 1;
            // The minute bar is appended after that security's candles.
            if (in_e && in_d)
                data[code] = pd.attr(CVT_STR("concat"))(py::make_tuple(data[code], e_data[code]),
                                                        py::arg("axis") = 0);
            else if (in_e)
                data[code] = e_data[code];
        }
        if (truthy(is_panel))
            data = global(CVT_STR("pd_Panel"))
                       .attr(CVT_STR("from_dict"))(data, py::arg("orient") = "minor");
    } else if (is_str(securities)) {
        data = pd.attr(CVT_STR("concat"))(py::make_tuple(data, e_data), py::arg("axis") = 0);
    }
    return data;
}

py::object get_candle_stick_future(py::object securities, py::object end_date,
                                   py::object fre_step, py::object fields,
                                   py::object skip_paused, py::object fq, py::object bar_count,
                                   py::object is_panel) {
    // No securities, or a negative count, gives None.
    if (securities.is_none() || cvt::compare(bar_count, py::int_(0), Py_LT))
        return py::none();
    py::object frequency;
    long step = 1;
    for (const char *word : {"week", "month", "year"})
        if (equals(fre_step, py::str(word)))
            frequency = py::str(word);
    if (!frequency) {
        py::object stripped = fre_step.attr(CVT_STR("strip"))();
        // A single letter means one unit. For example, "m" becomes "1m" with step 1.
        if (length(stripped) == 1) {
            frequency = stripped;
            fre_step = py::str("1").attr(CVT_STR("__add__"))(stripped);
        } else {
            // The last character is the unit and the rest is the count. For example, "15m" gives
            // unit "m" and step 15.
            frequency = fre_step[py::slice(py::int_(-1), py::none(), py::none())];
            py::object number =
                steal(PyNumber_Long(fre_step[py::slice(py::none(), py::int_(-1), py::none())]
                                        .ptr()));
            step = PyLong_AsLong(number.ptr());
            if (step == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                // A step of 0 is rejected for minutes below. Daily frequencies pass fre_step to
                // get_price unchanged.
                step = 0; // out of range: not a candle size
            }
        }
    }
    py::object get_price = global(CVT_STR("get_price"));
    if (equals(frequency, py::str("m"))) {
        // Only 1, 5, 15, 30 and 60 minute candles are built.
        if (step != 1 && step != 5 && step != 15 && step != 30 && step != 60)
            return py::none();
        return minute_route(securities, end_date, fre_step, fields, skip_paused, fq, bar_count,
                            is_panel, step);
    }
    if (equals(frequency, py::str("d")))
        return get_price(securities, py::none(), end_date, fre_step, fields, skip_paused, fq,
                         py::arg("bar_count") = bar_count, py::arg("is_panel") = is_panel);
    const char *builder = nullptr;
    if (equals(frequency, py::str("week")))
        builder = "get_wek_interval";
    else if (equals(frequency, py::str("month")))
        builder = "get_mon_interval";
    else if (equals(frequency, py::str("year")))
        builder = "get_yea_interval";
    if (!builder)
        return py::none();
    // The builder's list is reversed so that the first pair is the newest, as day_step_process
    // expects.
    py::object list = global(builder)(end_date, bar_count);
    py::object reversed = list[py::slice(py::none(), py::none(), py::int_(-1))];
    // The call goes through the module global, with "d" as an ignored frequency.
    return global(CVT_STR("day_step_process"))("d", reversed, securities, fields, skip_paused, fq,
                                               bar_count, is_panel);
}

} // namespace

void def_candles(py::module_ &m) {
    // Registers the Python entry points with their keyword defaults.
    m.attr(CVT_STR("get_candle_stick_future")) = cvt::function(
        "get_candle_stick_future", &get_candle_stick_future, py::scope(m), py::arg("securities"),
        py::arg("end_date") = "20180101", py::arg("fre_step") = "1d",
        py::arg("fields") = py::none(), py::arg("skip_paused") = false, py::arg("fq") = "pre",
        py::arg("bar_count") = 0, py::arg("is_panel") = false);
    m.attr(CVT_STR("get_trade_minutes")) = cvt::function(
        "get_trade_minutes", &get_trade_minutes, py::scope(m), py::scope(m), py::arg("symbol"),
        py::arg("start_date"), py::arg("end_date"), py::arg("count"));
    m.attr(CVT_STR("day_step_process")) = cvt::function(
        "day_step_process", &day_step_process, py::scope(m), py::arg("frequency"),
        py::arg("date_list"), py::arg("securities"), py::arg("fields"), py::arg("skip_paused"),
        py::arg("fq"), py::arg("bar_count"), py::arg("is_panel"));
    m.attr(CVT_STR("generate_pd_data")) =
        cvt::function("generate_pd_data", &generate_pd_data, py::scope(m), py::scope(m),
                      py::arg("orgin_data"), py::arg("show_fields"));
    // Week, month and year intervals differ only in their PeriodUnit.
    m.attr(CVT_STR("get_wek_interval")) =
        cvt::function("get_wek_interval", &interval_builder<cvc::PeriodUnit::week>, py::scope(m),
                      py::arg("dtstr"), py::arg("n"));
    m.attr(CVT_STR("get_mon_interval")) =
        cvt::function("get_mon_interval", &interval_builder<cvc::PeriodUnit::month>, py::scope(m),
                      py::arg("dtstr"), py::arg("n"));
    m.attr(CVT_STR("get_yea_interval")) =
        cvt::function("get_yea_interval", &interval_builder<cvc::PeriodUnit::year>, py::scope(m),
                      py::arg("dtstr"), py::arg("n"));
}

} // namespace research
