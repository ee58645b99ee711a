// Futures contracts of a variety, its information record and its dominant contracts.
#include "research_data.hpp"

namespace research {

namespace {

const char *const kFutureCodeDoc =
    "\n    获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
    "返回列表中第一个合约对应的就是该品种的近月合约。\n\n"
    "    :param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
    "    :param date 20160101\n"
    "    :return: list[`str`]\n\n"
    "    :example:\n    ";
const char *const kFuturesInfoDoc = "\n    获取合约种类的信息\n    ";
const char *const kDominateDoc =
    "\n    获取期货主力合约、次主力合约等等\n"
    "    :param symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
    "    :param date: ‘20200308’\n"
    "    :param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None\n"
    "    :return: str 期货代码\n    ";

// None means default_day(). The result is normalized to midnight.
py::object day_of(py::object date) {
    if (date.is_none())
        date = default_day();
    return timestamp(date).attr(CVT_STR("normalize"))();
}

// Asks data_proxy for the contracts of the variety on that day.
py::object get_future_code(py::object underlying_symbol, py::object date) {
    return global(CVT_STR("data_proxy"))
        .attr(CVT_STR("get_future_contracts"))(underlying_symbol, day_of(date));
}

// The symbol is upper-cased before the lookup. A falsy result is passed to invalid with a
// translated message.
py::object get_futures_info(py::object symbol, py::object date) {
    py::object day = day_of(date);
    py::object info = global(CVT_STR("data_proxy"))
                          .attr(CVT_STR("get_futures_info"))(symbol.attr(CVT_STR("upper"))(), day);
    if (truthy(info))
        return info;
    py::object text = py::str("找不到 ‘%s’ 品种的信息").attr(CVT_STR("__mod__"))(symbol);
    invalid(global(CVT_STR("_"))(text));
}

// The element at `seq`, or None past the end.
py::object at(py::handle list, py::handle seq) {
    // Any seq below the list length indexes the list. A larger seq gives None.
    if (cvt::compare(seq, py::int_(length(list)), Py_LT))
        return list[seq];
    return py::none();
}

// Ranks contracts flagged as main contract on the day first, in contract order. The rest follow by
// descending five-day volume, and the result is the entry at seq.
py::object get_futures_dominate(py::object symbol, py::object date, py::object seq) {
    if (cvt::compare(seq, py::int_(0), Py_LT))
        invalid(global(CVT_STR("_"))(format("seq {} 不合法", seq)));
    py::object pd = global(CVT_STR("pd"));
    if (date.is_none())
        date = default_day();
    // The requested day is turned into an execution day through data_proxy.
    py::object day =
        global(CVT_STR("data_proxy")).attr(CVT_STR("ensure_execution_day"))(timestamp(date), -1);
    py::object today =
        pd.attr(CVT_STR("Timestamp")).attr(CVT_STR("today"))().attr(CVT_STR("normalize"))();
    py::object contracts = global(CVT_STR("get_future_code"))(symbol, day);
    // For a day after today there is no price data, so the contract order from get_future_code is
    // used as it stands.
    if (cvt::compare(day, today, Py_GT))
        return length(contracts) ? at(contracts, seq) : py::none();

    py::object price = global(CVT_STR("get_price_future"));
    py::list flags;
    flags.append("trade_date");
    flags.append("main_contract");
    py::list ranking, rest;
    py::object flagged = price(contracts, day, day, "1d", flags);
    for (py::handle id : contracts) {
        bool flag = false;
        if (PySequence_Contains(flagged.ptr(), id.ptr()) == 1) {
            py::object frame = flagged[id];
            // A contract counts as flagged when its first main_contract value on that day is above
            // 0.
            if (length(frame))
                flag =
                    cvt::compare(frame[py::str("main_contract")].attr(CVT_STR("iloc"))[py::int_(0)],
                                 py::int_(0), Py_GT);
        }
        (flag ? ranking : rest).append(id);
    }
    // The volumes of the five trading days ending on the selected day: no later data.
    py::object window =
        global(CVT_STR("get_trade_days"))(py::arg("end_date") = day, py::arg("count") = 5);
    if (length(rest) && length(window)) {
        py::list volume;
        volume.append("trade_date");
        volume.append("volume");
        // Volumes are fetched for the unflagged contracts over the first to last day of the
        // window.
        py::object frames = price(rest, window[py::int_(0)], window[py::int_(-1)], "1d", volume);
        py::dict totals;
        py::object sum = py::module_::import("builtins").attr(CVT_STR("sum"));
        for (py::handle id : frames) {
            py::object frame = frames[id];
            // A contract with no rows in the window counts as zero volume.
            totals[id] = length(frame) ? sum(frame[py::str("volume")]) : py::int_(0);
        }
        // A stable descending sort keeps equal volumes in the order the frames were iterated.
        // Unflagged contracts not present in frames get no place in the ranking.
        py::object order = pd.attr(CVT_STR("Series"))(totals, py::arg("dtype") = "float64")
                               .attr(CVT_STR("sort_values"))(py::arg("ascending") = false,
                                                             py::arg("kind") = "stable");
        for (py::handle id : order.attr(CVT_STR("index")))
            ranking.append(id);
    } else {
        // With nothing to rank, or no trading days, unflagged contracts keep their contract order.
        for (py::handle id : rest)
            ranking.append(id);
    }
    return at(ranking, seq);
}

} // namespace

void def_futures(py::module_ &m) {
    // Registers each function with the argument kinds that def_validated checks.
    def_validated(m, "get_future_code",
                  cvt::function("get_future_code", &get_future_code, py::scope(m),
                                py::arg("underlying_symbol"), py::arg("date") = py::none(),
                                kFutureCodeDoc),
                  {"str", "date"});
    def_validated(m, "get_futures_info",
                  cvt::function("get_futures_info", &get_futures_info, py::scope(m), py::arg("symbol"),
                                py::arg("date") = py::none(), kFuturesInfoDoc),
                  {"str", "date"});
    def_validated(m, "get_futures_dominate",
                  cvt::function("get_futures_dominate", &get_futures_dominate, py::scope(m),
                                py::arg("symbol"), py::arg("date") = py::none(),
                                py::arg("seq") = 0, kDominateDoc),
                  {"str", "date", "int"});
}

} // namespace research
