// Futures and stock bars from the data source's history windows.
#include "research_data.hpp"

namespace research {

// Each check becomes one positional argument of accepts, in the order given, so the checks line up
// with fn's leading parameters; accepts(*args) returns a decorator, which is applied to fn before
// binding.
void def_validated(py::module_ &m, const char *name, py::object fn,
                   std::initializer_list<const char *> checks) {
    py::module_ builtins = py::module_::import("builtins");
    py::list args;
    for (const char *check : checks) {
        std::string c(check);
        if (c == "date")
            args.append(global(CVT_STR("DateValidator"))());
        else if (c == "str|list")
            args.append(
                py::make_tuple(builtins.attr(CVT_STR("str")), builtins.attr(CVT_STR("list"))));
        else
            args.append(builtins.attr(check));
    }
    m.attr(name) = global(CVT_STR("accepts"))(*py::tuple(args))(fn);
}

namespace {

// Exchange names compared with an instrument's exchange to decide whether its pre-adjusted volume
// figures are halved.
const char *const kCommodityExchanges[] = {"上海期货交易所", "郑州商品交易所", "大连商品交易所"};
// Columns halved only when they are among the requested fields.
const char *const kHalvedFields[] = {"volume", "turnover", "open_interest", "pos_change"};

// The step before the unit letter must be a whole number above 0.
bool valid_step(py::handle fre_step) {
    // Everything but the unit letter, so "15m" gives "15"; a ValueError or TypeError from int(),
    // as for "xm" or "1.5m", counts as invalid, while other errors propagate.
    py::object text = fre_step[py::slice(py::none(), py::int_(-1), py::none())];
    PyObject *n = PyNumber_Long(text.ptr());
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object step = py::reinterpret_steal<py::object>(n);
    // "0m" parses to 0 and so still fails here.
    return cvt::compare(step, py::int_(0), Py_GT);
}

// The fields to fetch: the standard list for None; a list checked against it and led by
// "trade_date"; anything else as given.
py::object resolve_fields(py::object fields, py::handle standard) {
    if (fields.is_none())
        return py::reinterpret_borrow<py::object>(standard);
    if (!is_list(fields))
        return fields;
    // unknown collects the names missing from standard, each once, in first-seen order.
    py::list unknown;
    for (py::handle name : fields)
        if (PySequence_Contains(standard.ptr(), name.ptr()) == 0 &&
            PySequence_Contains(unknown.ptr(), name.ptr()) == 0)
            unknown.append(name);
    // PySequence_Contains returns -1 on error, and the loop only tests for 0, so a pending error
    // is raised here.
    if (PyErr_Occurred())
        throw py::error_already_set();
    // Unknown names are reported first; an empty list has none and fails on the next test instead.
    if (length(unknown))
        invalid(format("Unknown fields: {}", unknown));
    if (!length(fields))
        invalid(py::str("fields can not be empty"));
    // "trade_date" leads and any copy of it in fields is dropped, so ["close", "trade_date"] gives
    // ["trade_date", "close"]; get_price_future later reads that column and deletes it.
    py::list out;
    out.append("trade_date");
    for (py::handle name : fields)
        if (!equals(name, py::str("trade_date")))
            out.append(name);
    return out;
}

// Pre-adjusted volume figures of the commodity exchanges before 2020-01-02 are halved, on
// the frame's own columns (new arrays; nothing is written into the loader's buffers).
void halve(py::object frame, py::handle fields) {
    py::object cut = timestamp(py::str("2020-01-02"));
    // mask is true for rows dated before the cut; with no such row the frame is left untouched.
    py::object mask = cvt::rich_compare(frame.attr(CVT_STR("index")), cut, Py_LT);
    if (!truthy(mask.attr(CVT_STR("any"))()))
        return;
    py::object keep = mask.attr(CVT_STR("__invert__"))();
    for (const char *name : kHalvedFields) {
        py::str col(name);
        int in = PySequence_Contains(fields.ptr(), col.ptr());
        if (in < 0)
            throw py::error_already_set();
        if (!in)
            continue;
        py::object column = frame[col];
        // where keeps values where keep is true and takes the halved value elsewhere, so a volume
        // of 1000 on 2019-12-31 becomes 500 while rows from the cut onward are unchanged.
        set_column(frame, col,
                   column.attr(CVT_STR("where"))(keep, column.attr(CVT_STR("__truediv__"))(2)));
    }
}

// Returns one frame for a str symbol, a pd_Panel when is_panel is truthy, and otherwise a dict of
// frames keyed by symbol.
py::object get_price_future(py::object symbol_list, py::object start_date, py::object end_date,
                            py::object fre_step, py::object fields, py::object skip_paused,
                            py::object fq, py::object bar_count, py::object is_panel) {
    bool calendar = false;
    // calendar_date is not fetched: it is removed from the request and computed afterwards from
    // each row's trade_date.
    if (is_list(fields) && length(fields) &&
        PySequence_Contains(fields.ptr(), CVT_STR("calendar_date").ptr()) == 1) {
        py::list kept;
        for (py::handle name : fields)
            if (!equals(name, CVT_STR("calendar_date")))
                kept.append(name);
        fields = kept;
        calendar = true;
    }
    bool single = false;
    py::object ids;
    if (is_str(symbol_list)) {
        ids = py::make_tuple(symbol_list);
        single = true;
    } else if (is_list(symbol_list)) {
        ids = symbol_list;
    } else {
        invalid(format("Unknown symbol_list type: {}", symbol_list));
    }
    // The last character of fre_step picks daily or minute bars, and with it the standard field
    // list; anything but "d" or "m" is rejected.
    py::object unit = fre_step[py::int_(-1)];
    const bool daily = equals(unit, py::str("d"));
    if (!daily && !equals(unit, py::str("m")))
        invalid(format("Unsupported fre_step: {}", fre_step));
    py::object start = ns_or_none(start_date), end = ns_or_none(end_date);
    if (!valid_step(fre_step))
        invalid(format("Unsupported fre_step: {}", fre_step));
    py::object standard = global(daily ? "FUTURES_DAILY_FIELDS" : "FUTURES_MINUTE_FIELDS");

    py::object proxy = global(CVT_STR("data_proxy"));
    py::dict result;
    for (py::handle id : ids) {
        py::object inst = proxy.attr(CVT_STR("instruments"))(id);
        if (inst.is_none())
            invalid(format("Unknown symbol_list: {}", id));
        // Runs for each symbol on the fields left by the previous symbol's resolution.
        fields = resolve_fields(fields, standard);
        py::object source = proxy.attr(CVT_STR("_data_source"));
        // start and end are nanosecond integers, or None, as returned by ns_or_none.
        py::object frame = source.attr(CVT_STR("history_window"))(
            inst.attr(CVT_STR("order_book_id")), end, bar_count, fre_step, fields, skip_paused, fq,
            start);
        // Halving applies only when fq is the string "pre" and the instrument's exchange is one of
        // kCommodityExchanges.
        if (PyUnicode_Check(fq.ptr()) && equals(fq, py::str("pre"))) {
            py::object exchange = inst.attr(CVT_STR("exchange"));
            for (const char *name : kCommodityExchanges)
                if (equals(exchange, py::str(name))) {
                    halve(frame, fields);
                    break;
                }
        }
        if (calendar) {
            // Each row's trade_date is mapped through the data source's get_trading_date to fill
            // the calendar_date column.
            py::object days = frame[py::str("trade_date")].attr(CVT_STR("to_numpy"))().attr(
                CVT_STR("astype"))("datetime64[ns]");
            py::object trading_date = source.attr(CVT_STR("get_trading_date"));
            py::list column;
            for (py::handle day : days)
                column.append(trading_date(timestamp(day)));
            set_column(frame, py::str("calendar_date"), column);
        }
        // trade_date is removed from every returned frame.
        frame.attr(CVT_STR("__delitem__"))(py::str("trade_date"));
        result[id] = frame;
    }
    // A str symbol was wrapped in a one-element tuple, so its single frame is returned on its own.
    if (single)
        return result[symbol_list];
    if (truthy(is_panel))
        return global(CVT_STR("pd_Panel"))
            .attr(CVT_STR("from_dict"))(result, py::arg("orient") = "minor");
    return result;
}

// Fetches stock bars for each id from the history window with skip_paused always false, returning
// a dict keyed by id.
py::object get_price_stock(py::object inst_id_list, py::object start_date, py::object end_date,
                           py::object fre_step, py::object fields, py::object bar_count,
                           py::object fq) {
    py::object ids;
    // six.string_types covers the string types of the running Python.
    if (py::isinstance(inst_id_list, global(CVT_STR("six")).attr(CVT_STR("string_types"))))
        ids = py::make_tuple(inst_id_list);
    else if (is_list(inst_id_list))
        ids = inst_id_list;
    else
        invalid(format("Unknown inst_id_list type: {}", inst_id_list));
    // There is no standard field list here, so None is rejected.
    if (fields.is_none())
        invalid(format("Unknown fields: {}", fields));
    py::dict result;
    py::object start = ns_or_none(start_date), end = ns_or_none(end_date);
    for (py::handle id : ids)
        result[id] = data_source().attr(CVT_STR("history_window"))(id, end, bar_count, fre_step,
                                                                   fields, false, fq, start);
    return result;
}

} // namespace

// get_price_future is wrapped by accepts, which checks symbol_list, start_date, end_date and
// fre_step; get_price_stock is bound without checks, with defaults fre_step "1d" and fq "pre".
void def_prices(py::module_ &m) {
    def_validated(m, "get_price_future",
                  cvt::function("get_price_future", &get_price_future, py::scope(m), py::scope(m), py::arg("symbol_list"),
                                py::arg("start_date"), py::arg("end_date"), py::arg("fre_step"),
                                py::arg("fields") = py::none(), py::arg("skip_paused") = false,
                                py::arg("fq") = py::none(), py::arg("bar_count") = 0,
                                py::arg("is_panel") = 0),
                  {"str|list", "date", "date", "str"});
    m.attr(CVT_STR("get_price_stock")) = cvt::function(
        "get_price_stock", &get_price_stock, py::scope(m), py::arg("inst_id_list"),
        py::arg("start_date"), py::arg("end_date"), py::arg("fre_step") = "1d",
        py::arg("fields") = py::none(), py::arg("bar_count") = 0, py::arg("fq") = "pre");
}

} // namespace research
