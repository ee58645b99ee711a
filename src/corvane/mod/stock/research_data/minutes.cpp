// Minute candles relabelled by their end time, with the unfinished candle fetched at the
// exact span of its minutes.
#include "research_data.hpp"

#include <vector>

namespace research {

namespace {

// Nanoseconds, matching the int64 view of the datetime64[ns] index values read below.
constexpr std::int64_t kMinute = 60'000'000'000LL;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Division rounded toward negative infinity rather than toward zero, so times before the epoch
// still land in the right day and minute; for example floor_div(-1, 60) first gets 0, then the
// remainder is nonzero and the signs differ, giving -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Relabels each row of result_frame by the end of its candle and returns the frame reindexed to
// those labels; an empty frame is returned as is.
py::object operate_index(py::object result_frame, py::object end_dt, py::object oneminute) {
    py::object pd = global(CVT_STR("pd"));
    py::object np = global(CVT_STR("np"));
    py::object index = result_frame.attr(CVT_STR("index"));
    const Py_ssize_t n = length(index);
    if (n == 0)
        return result_frame;
    // A contiguous int64 copy of the index in nanoseconds lets the loop read raw integers through
    // t; t points into values and stays valid only while values is alive.
    py::object values =
        np.attr(CVT_STR("ascontiguousarray"))(index.attr(CVT_STR("values"))
                                                  .attr(CVT_STR("astype"))("datetime64[ns]")
                                                  .attr(CVT_STR("view"))("int64"));
    py::buffer_info info = py::buffer(values).request();
    const std::int64_t *t = static_cast<const std::int64_t *>(info.ptr);
    const bool one = truthy(oneminute);
    // The 14:59 rule asks end_dt only when the last row is at 14:59.
    auto end_qualifies = [&]() {
        py::object end = timestamp(end_dt);
        return end.attr(CVT_STR("hour")).cast<long>() != 14 &&
               end.attr(CVT_STR("minute")).cast<long>() != 59;
    };
    std::vector<std::int64_t> labels;
    // One slot more than the rows, as oneminute mode can append a 15:00 label after the last row.
    labels.reserve(static_cast<std::size_t>(n) + 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::int64_t v = t[i];
        // Midnight of the row's day. Days and hours are whole minutes, so minute is the minute
        // within the hour (0 to 59) and hour is 0 to 23; for example 14:59:00 gives hour 14 and
        // minute 59.
        const std::int64_t day = floor_div(v, kDay) * kDay;
        const std::int64_t minute = floor_div(v, kMinute) % 60 < 0 ? floor_div(v, kMinute) % 60 + 60
                                                                    : floor_div(v, kMinute) % 60;
        const std::int64_t hour = (v - day) / kHour;
        const bool last = i == n - 1;
        const bool at_1459 = hour == 14 && minute == 59;
        // In oneminute mode every row keeps its own label; a last row at 14:59 may add a 15:00
        // label, making the list one longer than the frame.
        if (one) {
            labels.push_back(v);
            if (last && at_1459 && end_qualifies())
                labels.push_back(day + 15 * kHour);
            continue;
        }
        // A row other than the last whose minute ends in 4 or 9 is labelled by the close of its
        // candle: 10:04 becomes 10:05, while 11:29 and 14:59 are pinned to exactly 11:30 and 15:00
        // of that day.
        if ((minute % 10 == 4 || minute % 10 == 9) && !last) {
            if (at_1459)
                labels.push_back(day + 15 * kHour);
            else if (hour == 11 && minute == 29)
                labels.push_back(day + 11 * kHour + 30 * kMinute);
            else
                labels.push_back(v + kMinute);
        } else if (last && at_1459 && end_qualifies()) {
            // The last row at 14:59 becomes 15:00 only when end_qualifies holds; otherwise it
            // keeps its own label.
            labels.push_back(day + 15 * kHour);
        } else {
            labels.push_back(v);
        }
    }
    // raw copies the labels out of the vector and is then viewed as datetime64[ns] to build the
    // new index.
    py::array_t<std::int64_t> raw(static_cast<py::ssize_t>(labels.size()), labels.data());
    py::object new_index =
        pd.attr(CVT_STR("DatetimeIndex"))(raw.attr(CVT_STR("view"))("datetime64[ns]"));
    // With method "pad", each label takes the latest original row at or before it, so a label of
    // 10:05 takes the 10:04 row unless a 10:05 row exists; pandas requires the original index to
    // be monotonic for this.
    py::object out = result_frame.attr(CVT_STR("reindex"))(new_index, py::arg("method") = "pad");
    // Only oneminute mode can add a label; dropping the first row then brings the result back to n
    // rows.
    if (static_cast<Py_ssize_t>(labels.size()) > n)
        out = out.attr(CVT_STR("iloc"))[py::slice(py::int_(1), py::none(), py::none())];
    return out;
}

// Converts each pandas label to a Python datetime; None raises the same TypeError that iterating
// None raises in Python.
py::list pydatetimes(py::handle labels) {
    if (labels.is_none())
        throw py::type_error("'NoneType' object is not iterable");
    py::list out;
    for (py::handle label : labels)
        out.append(label.attr(CVT_STR("to_pydatetime"))());
    return out;
}

// Builds bars of fre_step ending at end_date from a block of finished bars plus one bar over the
// trailing span of minutes, then merges them and relabels the result through operate_index.
py::object minute_step_process(py::object securities, py::object fre_step, py::object fields,
                               py::object skip_paused, py::object fq, py::object end_date,
                               py::object step, py::object bar_count, py::object frequency,
                               py::object is_panel) {
    py::object pd = global(CVT_STR("pd"));
    py::object trade_minutes = global(CVT_STR("get_trade_minutes"));
    py::object get_price = global(CVT_STR("get_price"));
    py::list minutes = pydatetimes(trade_minutes(securities, py::none(),
                                                 py::arg("end_date") = end_date,
                                                 py::arg("count") = step));
    py::object sdate = end_date, data_last = py::none();
    py::list data_list;
    long temp_step = 0;
    // Walks the trade minutes from newest to oldest, counting each in temp_step, until it reaches
    // a minute other than the newest whose minute value is a multiple of step.
    py::object newest_first =
        py::module_::import("builtins").attr(CVT_STR("sorted"))(minutes, py::arg("reverse") = true);
    Py_ssize_t i = 0;
    for (py::handle item : newest_first) {
        py::object minute = timestamp(item).attr(CVT_STR("minute"));
        ++temp_step;
        const bool boundary =
            truthy(minute.attr(CVT_STR("__mod__"))(step).attr(CVT_STR("__eq__"))(0)) && i > 0;
        ++i;
        if (!boundary)
            continue;
        sdate = py::reinterpret_borrow<py::object>(item);
        py::object again = trade_minutes(securities, py::arg("start_date") = py::none(),
                                         py::arg("end_date") = end_date,
                                         py::arg("count") = step);
        if (again.is_none())
            throw py::type_error("'NoneType' object is not iterable");
        data_list = py::list(again);
        py::object temp_sdate = data_list[0].attr(CVT_STR("to_pydatetime"))();
        // The span's frequency is temp_step followed by frequency; for example 3 and "m" give
        // "3m".
        py::object freq = py::str(std::to_string(temp_step)).attr(CVT_STR("__add__"))(frequency);
        data_last = get_price(securities, temp_sdate, data_list[py::int_(-1)], freq, fields,
                              skip_paused, fq, py::arg("bar_count") = 0);
        // When the span returns rows, the finished bars must end one minute before the boundary
        // minute so they do not overlap it; with no rows the walk goes on to the next boundary.
        if (length(data_last) >= 1) {
            sdate = item -
                    global(CVT_STR("datetime")).attr(CVT_STR("timedelta"))(py::arg("seconds") = 60);
            break;
        }
    }
    // One bar fewer than bar_count. With no boundary at all, sdate stays end_date; if boundaries
    // were found but none returned rows, sdate is the last boundary minute checked.
    py::object data_all =
        get_price(securities, py::none(), sdate, fre_step, fields, skip_paused, fq,
                  py::arg("bar_count") = bar_count.attr(CVT_STR("__sub__"))(1));
    if (is_list(securities)) {
        // data_last is keyed by security here, and the first key's frame being non-empty stands
        // for the whole fetch.
        if (truthy(data_last)) {
            py::object first_key = py::list(data_last.attr(CVT_STR("keys"))())[0];
            if (length(data_last[first_key]) >= 1) {
                py::list keys(data_all.attr(CVT_STR("keys"))());
                for (py::handle id : keys) {
                    py::object temp_frame =
                        pd.attr(CVT_STR("concat"))(py::make_tuple(data_all[id], data_last[id]));
                    // Each security's finished bars get its span bar appended and then pass
                    // through operate_index.
                    data_all[id] = global(CVT_STR("operate_index"))(temp_frame, end_date);
                }
            }
        }
        if (truthy(is_panel))
            return global(CVT_STR("pd_Panel"))
                .attr(CVT_STR("from_dict"))(data_all, py::arg("orient") = "minor");
        return data_all;
    }
    if (is_str(securities)) {
        py::object temp_frame = data_all;
        if (length(data_list) && !data_last.is_none() && length(data_last) >= 1) {
            py::object label = data_list[py::int_(-1)];
            // The span's row at its last trade minute becomes a one-row frame: to_frame().T
            // transposes the Series, and infer_objects converts the object columns left by the
            // transpose back to typed ones.
            py::object row = data_last.attr(CVT_STR("loc"))[label];
            py::object frame =
                row.attr(CVT_STR("to_frame"))().attr(CVT_STR("T")).attr(CVT_STR("infer_objects"))();
            temp_frame = pd.attr(CVT_STR("concat"))(py::make_tuple(data_all, frame));
        }
        return global(CVT_STR("operate_index"))(temp_frame, end_date);
    }
    // Securities that are neither a str nor a list give None.
    return py::none();
}

} // namespace

// Registers both helpers on the module; oneminute defaults to false.
void def_minutes(py::module_ &m) {
    m.attr(CVT_STR("operate_index")) =
        cvt::function("operate_index", &operate_index, py::scope(m), py::scope(m),
                      py::arg("result_frame"), py::arg("end_dt"), py::arg("oneminute") = false);
    m.attr(CVT_STR("minute_step_process")) =
        cvt::function("minute_step_process", &minute_step_process, py::scope(m),
                      py::arg("securities"), py::arg("fre_step"), py::arg("fields"),
                      py::arg("skip_paused"), py::arg("fq"), py::arg("end_date"), py::arg("step"),
                      py::arg("bar_count"), py::arg("frequency"), py::arg("is_panel"));
}

} // namespace research
