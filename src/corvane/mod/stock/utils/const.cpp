// Field-name lists of the market data sets and the position effects of the holdings.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/imports.hpp"

#include <initializer_list>

namespace py = pybind11;

namespace {

// Each call builds a fresh list of str, so attributes made from one initializer list are separate
// objects.
py::list names(std::initializer_list<const char *> values) {
    py::list out;
    for (const char *v : values)
        out.append(py::str(v));
    return out;
}

} // namespace

CORVANE_MODULE(m) {
    // FUTURES_INDEX_SYMBOL starts as an empty list.
    cvt::set_attr(m, CVT_STR("FUTURES_INDEX_SYMBOL"), py::list());
    m.attr(CVT_STR("FUTURES_DAILY_FIELDS")) =
        names({"trade_date",     "open",          "high",           "low",
               "close",          "high_limit",    "low_limit",      "volume",
               "turnover",       "change",        "change1",        "quote_rate",
               "open_interest",  "avg_price",     "settle",         "prev_settle",
               "pos_change",     "amp_rate",      "prev_close",     "main_contract",
               "buy_margin",     "sell_margin",   "flat_fee",       "float_fee",
               "float_today",    "d1_buy_margin", "d1_sell_margin", "d2_buy_margin",
               "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"});
    m.attr(CVT_STR("FUTURES_MINUTE_FIELDS")) =
        names({"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
               "in_size", "deal_cnt", "open_interest"});

    // auto deduces std::initializer_list<const char *>, which lets each of these lists feed more
    // than one module attribute.
    const auto stock_daily = {"trade_date",    "open",      "high",       "low",       "close",
                              "volume",        "is_paused", "high_limit", "low_limit", "quote_rate",
                              "turnover_rate", "amp_rate",  "factor",     "avg_price", "prev_close",
                              "turnover",      "is_st"};
    const auto stock_minute = {"trade_date", "open",     "high",          "low",    "close",
                               "volume",     "turnover", "turnover_rate", "factor", "is_paused"};
    const auto stock_tick = {"trade_date", "latest",    "volume",     "turnover",
                             "quote_rate", "amp_rate",  "prev_close", "high_limit",
                             "low_limit",  "is_paused", "factor",     "turnover_rate"};
    cvt::set_attr(m, CVT_STR("STOCK_DAILY_FIELDS"), names(stock_daily));
    cvt::set_attr(m, CVT_STR("STOCK_MINUTE_FIELDS"), names(stock_minute));
    cvt::set_attr(m, CVT_STR("STOCK_TICK_FIELDS"), names(stock_tick));
    // The fund lists repeat the stock lists (daily without "is_st"), each a list of its own.
    py::list fund_daily = names(stock_daily);
    // pop with no argument drops the last entry, which is "is_st" only because it ends
    // stock_daily. Reordering that list changes which field the fund list loses.
    cvt::invoke_method(fund_daily, CVT_STR("pop"));
    cvt::set_attr(m, CVT_STR("FUND_DAILY_FIELDS"), fund_daily);
    cvt::set_attr(m, CVT_STR("FUND_MINUTE_FIELDS"), names(stock_minute));
    cvt::set_attr(m, CVT_STR("FUND_TICK_FIELDS"), names(stock_tick));

    // The list keeps the order given, repeats included.
    m.attr(CVT_STR("CLOSE_TODAY_CODE")) = names({"IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"});

    const auto repo = {"trade_date", "open",       "high",   "low",        "close",
                       "volume",     "quote_rate", "factor", "prev_close", "turnover"};
    // The repo daily and minute attributes share one source list but receive separate list
    // objects.
    cvt::set_attr(m, CVT_STR("REPO_DAILY_FIELDS"), names(repo));
    cvt::set_attr(m, CVT_STR("REPO_MINUTE_FIELDS"), names(repo));

    // The first option daily field is "date", not the "trade_date" that the other lists start
    // with.
    m.attr(CVT_STR("OPTION_DAILY_FIELDS")) =
        names({"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close",
               "change", "change1", "quote_rate", "volume", "turnover", "delta",
               "implied_volatility", "exercise_amount"});
    m.attr(CVT_STR("OPTION_MINUTE_FIELDS")) =
        names({"trade_date", "prev_close", "open", "high", "low", "close", "avg_price",
               "quote_rate", "quote", "volume", "volume_num", "turnover"});

    // CustomEnum is imported once, re-exported from this module, and used as the base of
    // POSITION_EFFECT.
    py::object custom_enum = cvt::import_from("zmquant.const", "CustomEnum");
    cvt::set_attr(m, CVT_STR("CustomEnum"), custom_enum);

    // Plain class attributes of a class statement: the enum metaclass makes them members.
    cvt::ClassBuilder effect(m, "POSITION_EFFECT", py::make_tuple(custom_enum));
    // Each member's value is its own name, so CLOSE_TODAY's value is the string "CLOSE_TODAY".
    for (const char *member : {"OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"})
        effect.attr(member, py::str(member));
    // The class, and with it the enum members, exists only once finish is called.
    effect.finish();
}
