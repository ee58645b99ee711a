// Securities listed on a day, dividend events, option codes and ticks.
#include "research_data.hpp"

namespace research {

namespace {

// Builds a Python list from C strings.
py::list names(std::initializer_list<const char *> texts) {
    py::list out;
    for (const char *text : texts)
        out.append(text);
    return out;
}

// Returns the instruments listed on the day, of type ty or of all types when ty is falsy, indexed
// by symbol.
py::object get_all_securities(py::object ty, py::object date) {
    py::object pd = global(CVT_STR("pd"));
    if (date.is_none())
        date = default_day();
    py::object day = timestamp(date).attr(CVT_STR("normalize"))();
    py::list rows;
    const bool by_type = truthy(ty);
    for (py::handle ins : data_source().attr(CVT_STR("get_all_instruments"))())
        if (!by_type || equals(ins.attr(CVT_STR("type")), ty))
            rows.append(ins.attr(CVT_STR("show_valid_fields"))());
    // Nothing selected: an empty frame indexed by symbol.
    if (!length(rows))
        return pd.attr(CVT_STR("DataFrame"))(py::arg("columns") = py::make_tuple("symbol"))
            .attr(CVT_STR("set_index"))("symbol");
    py::object frame = pd.attr(CVT_STR("DataFrame"))(rows).attr(CVT_STR("set_index"))("symbol");
    // Listed means start_date <= day <= end_date, both ends inclusive.
    py::object listed =
        cvt::rich_compare(frame[py::str("start_date")], day, Py_LE)
            .attr(CVT_STR("__and__"))(cvt::rich_compare(frame[py::str("end_date")], day, Py_GE));
    return frame[listed];
}

// The column names given to each security's dividend rows, in order.
const char *const kStoreFields[] = {"ex_date",          "amount",           "dividend_ratio",
                                    "split_ratio",      "allotment_price",  "allotment_num",
                                    "consideration_cash", "consideration_num", "share_split_num"};

py::object get_dividend_information(py::object symbol, py::object start_date,
                                    py::object end_date, py::object fields) {
    py::object pd = global(CVT_STR("pd"));
    // A single symbol string is wrapped in a one-tuple, so it is not iterated by character.
    py::object codes = is_str(symbol) ? py::object(py::make_tuple(symbol)) : symbol;
    if (fields.is_none()) {
        py::list names;
        for (const char *name : {"cash_dividends", "give_stock", "transfer_stock"})
            names.append(name);
        fields = names;
    }
    // The store is queried with nanosecond integers, not Timestamps.
    py::object start = timestamp(start_date).attr(CVT_STR("value"));
    py::object end = timestamp(end_date).attr(CVT_STR("value"));
    py::list store_fields;
    for (const char *name : kStoreFields)
        store_fields.append(name);
    // Store names are mapped to the public field names. The default fields select exactly these
    // three.
    py::dict renames;
    renames[CVT_STR("amount")] = "cash_dividends";
    renames[CVT_STR("dividend_ratio")] = "give_stock";
    renames[CVT_STR("split_ratio")] = "transfer_stock";
    py::list frames;
    py::object store = global(CVT_STR("data_proxy")).attr(CVT_STR("_dividends"));
    for (py::handle code : codes) {
        py::object rows = store.attr(CVT_STR("get_pre_with_symbol"))(code, start, end);
        py::object frame = pd.attr(CVT_STR("DataFrame"))(rows, py::arg("columns") = store_fields);
        if (length(frame)) {
            set_column(frame, py::str("symbol"), code);
            set_column(frame, py::str("ex_date"),
                       pd.attr(CVT_STR("to_datetime"))(frame[py::str("ex_date")]));
            py::object r = frame[py::str("split_ratio")];
            // split_ratio is replaced by (1 - r) / r. For example, r = 0.8 gives 0.25.
            set_column(frame, py::str("split_ratio"),
                       r.attr(CVT_STR("__rsub__"))(1).attr(CVT_STR("__truediv__"))(r));
        } else {
            // With no events, an empty frame with the same columns keeps the later steps uniform.
            py::list columns;
            columns.append("symbol");
            for (py::handle f : store_fields)
                columns.append(f);
            frame = pd.attr(CVT_STR("DataFrame"))(py::arg("columns") = columns);
        }
        frame = frame.attr(CVT_STR("rename"))(py::arg("columns") = renames);
        // Indexed by (ex_date, symbol), so concat keeps each row's security.
        frames.append(frame.attr(CVT_STR("set_index"))(names({"ex_date", "symbol"})));
    }
    py::list columns;
    columns.append("symbol");
    for (py::handle f : fields)
        columns.append(f);
    // With no symbols at all, the result is an empty frame with the requested columns, indexed by
    // ex_date.
    if (!length(frames)) {
        py::list all;
        all.append("ex_date");
        for (py::handle c : columns)
            all.append(c);
        return pd.attr(CVT_STR("DataFrame"))(py::arg("columns") = all)
            .attr(CVT_STR("set_index"))("ex_date");
    }
    // Securities without events add no row (and no empty frame to the join's dtypes).
    py::list parts;
    for (py::handle frame : frames)
        if (length(frame))
            parts.append(frame);
    if (!length(parts))
        parts.append(frames[0]);
    py::object joined = pd.attr(CVT_STR("concat"))(parts);
    py::object index = joined.attr(CVT_STR("index"));
    // The symbol column is rebuilt from index level 1. The frame is then cut to the symbol plus
    // the requested fields, and indexed by ex_date alone.
    set_column(joined, py::str("symbol"), index.attr(CVT_STR("get_level_values"))(1));
    joined = joined[columns];
    joined.attr(CVT_STR("index")) = index.attr(CVT_STR("get_level_values"))(0);
    return joined;
}

// Lists options traded on the previous trading date before the reference moment, with the month
// read from each name.
py::object get_option_code(py::object date) {
    py::object pd = global(CVT_STR("pd"));
    py::object source = data_source();
    py::object reference;
    if (!date.is_none()) {
        reference = timestamp(date);
    } else {
        py::object env = global(CVT_STR("Environment")).attr(CVT_STR("_env"));
        // With no date, the environment's trading time is used when one is set, and otherwise the
        // current time.
        reference = env.is_none() ? pd.attr(CVT_STR("Timestamp")).attr(CVT_STR("now"))()
                                  : timestamp(env.attr(CVT_STR("trading_dt")));
    }
    py::object day = source.attr(CVT_STR("get_pre_trade_date"))(reference);
    py::list pairs;
    // With no previous trading date, the result is an empty frame with symbol and month columns.
    if (!day.is_none()) {
        py::object table = source.attr(CVT_STR("instruments_df"));
        py::object options = table[cvt::rich_compare(table[py::str("type")], py::str("option"), Py_EQ)];
        py::object pattern =
            global(CVT_STR("re"))
                .attr(CVT_STR("compile"))(R"(^\d+[a-z,A-Z]+[\d]*[a-z,A-Z]([\d]+)[a-z,A-Z]\d+)");
        py::object by_id = source.attr(CVT_STR("instrument_dict"));
        py::object day_ns = day.attr(CVT_STR("value"));
        for (py::handle symbol : options[py::str("symbol")]) {
            py::object ins = by_id[symbol];
            py::object bar = source.attr(CVT_STR("get_bar"))(ins, day, "1d");
            // No bar for the option (a store answers None): not traded.
            if (bar.is_none() || !equals(bar.attr(CVT_STR("get"))("date"), day_ns) ||
                !truthy(bar.attr(CVT_STR("get"))("volume")))
                continue;
            py::object found = pattern.attr(CVT_STR("match"))(ins.attr(CVT_STR("name")));
            // month is group 1 of the pattern matched at the start of the name, or None when the
            // name does not match.
            py::object month = found.is_none() ? py::none() : found.attr(CVT_STR("group"))(1);
            pairs.append(py::make_tuple(symbol, month));
        }
    }
    return pd.attr(CVT_STR("DataFrame"))(pairs, py::arg("columns") = names({"symbol", "month"}));
}

py::object get_tick(py::object securities, py::object start_date, py::object end_date,
                    py::object fields) {
    py::object pd = global(CVT_STR("pd"));
    // The dates are converted only when both are truthy. Otherwise they reach get_ticks as given.
    if (truthy(start_date) && truthy(end_date)) {
        start_date = timestamp(start_date);
        end_date = timestamp(end_date);
    }
    // A single id is wrapped in a tuple. An empty selection then gives None.
    if (is_str(securities))
        securities = py::make_tuple(securities);
    if (!truthy(securities))
        return py::none();
    py::dict frames;
    py::object proxy = global(CVT_STR("data_proxy"));
    for (py::handle id : securities)
        frames[id] = proxy.attr(CVT_STR("get_ticks"))(id, start_date, end_date, fields)
                         .attr(CVT_STR("set_index"))("trade_date");
    py::list names;
    names.append("id_stock");
    names.append("trade_date");
    // Concatenating the dict makes the ids the outer index level, named id_stock, above
    // trade_date.
    py::object joined = pd.attr(CVT_STR("concat"))(frames, py::arg("names") = names);
    // Both index levels become ordinary columns.
    return joined.attr(CVT_STR("reset_index"))();
}

} // namespace

void def_listings(py::module_ &m) {
    def_validated(m, "get_all_securities",
                  cvt::function("get_all_securities", &get_all_securities, py::scope(m),
                                py::arg("ty") = py::none(), py::arg("date") = py::none()),
                  {"str", "date"});
    def_validated(m, "get_dividend_information",
                  cvt::function("get_dividend_information", &get_dividend_information, py::scope(m),
                                py::arg("symbol"), py::arg("start_date"), py::arg("end_date"),
                                py::arg("fields") = py::none()),
                  {"str|list", "date", "date", "list"});
    // get_option_code is registered without argument validation.
    m.attr(CVT_STR("get_option_code")) = cvt::function("get_option_code", &get_option_code,
                                                       py::scope(m), py::arg("date") = py::none());
    def_validated(m, "get_tick",
                  cvt::function("get_tick", &get_tick, py::scope(m), py::arg("securities"),
                                py::arg("start_date"), py::arg("end_date"), py::arg("fields")),
                  {"str|list", "date", "date", "list"});
}

} // namespace research
