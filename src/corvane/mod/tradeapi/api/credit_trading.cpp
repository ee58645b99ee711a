// The margin (credit) account API: the stock API on the account's credit entry, with the
// credit request codes and the credit variants of the records; eligible securities.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

#include "desk_account.hpp"

namespace py = pybind11;

namespace {

using cvt::global;
using desk::get;
using desk::need;

// Runs the stock TradeAPI initializer, found in the module globals at call time, on this object
// first. Only then does it set `_trade_type` to "2", so that value holds whatever the base
// initializer left there.
void init(py::object self, py::object account_id) {
    global(CVT_STR("TradeAPI")).attr(CVT_STR("__init__"))(self, account_id);
    self.attr(CVT_STR("_trade_type")) = py::str("2");
}

// Request type 1205, function 501001. Only the first entry of `result["Array"]` is read.
// `EnableBalance` and `FundAsset` are required: a missing one raises inside the guard and comes
// out as TradeException. Every other field falls back to 0.
py::object portfolio(py::object self) {
    return desk::account_request(
        self, 1205, 501001, "账号资金查询失败", "portfolio", [&](py::handle result) {
            py::object item = need(need(result, CVT_STR("Array")), py::int_(0));
            py::int_ zero(0);
            py::dict rec;
            rec[CVT_STR("available_cash")] = need(item, CVT_STR("EnableBalance"));
            rec[CVT_STR("market_value")] = get(item, CVT_STR("MarketValue"), zero);
            rec[CVT_STR("total_value")] = need(item, CVT_STR("FundAsset"));
            rec[CVT_STR("frozen_cash")] = get(item, CVT_STR("FrozenBalance"), zero);
            rec[CVT_STR("finance_debt")] = get(item, CVT_STR("FinCompactalance"), zero);
            rec[CVT_STR("stock_debt")] = get(item, CVT_STR("SloCompactBalance"), zero);
            rec[CVT_STR("total_debt")] = get(item, CVT_STR("TotalDebit"), zero);
            rec[CVT_STR("net_assets")] = get(item, CVT_STR("WT_ZJ_JZC"), zero);
            rec[CVT_STR("finance_available")] = get(item, CVT_STR("FinEnableQuota"), zero);
            rec[CVT_STR("available_margin")] = get(item, CVT_STR("AvailableMargin"), zero);
            return desk::record(rec);
        });
}

// Position records are keyed by their suffixed symbol. If two rows give the same symbol, the later
// row replaces the earlier one.
py::object positions(py::object self) {
    return desk::account_request(
        self, 1206, 501002, "账号持仓查询失败", "positions", [&](py::handle result) {
            const desk::PositionKeys keys{CVT_STR("Symbol"),       CVT_STR("FrozenAmt"),
                                          CVT_STR("AvailableAmt"), CVT_STR("OutMainCntryUIndex"),
                                          CVT_STR("AvgPx"),        CVT_STR("LastPx")};
            py::dict out;
            for (auto rec : desk::records(
                     result, [&](py::handle row) { return desk::position(self, row, keys); }))
                out[need(rec, CVT_STR("symbol"))] = rec;
            return py::object(std::move(out));
        });
}

// Fill records without a commission field (the `false` flag); the name comes from the row's
// `Symbol` key.
py::object get_tradelogs(py::object self) {
    return desk::account_request(self, 1208, 501004, "账号成交查询失败", "tradelogs",
                                 [&](py::handle result) {
                                     return desk::records(result, [&](py::handle row) {
                                         return desk::fill(self, row, CVT_STR("Symbol"), false);
                                     });
                                 });
}

// Price type and trade date are optional here (the two `false` flags). A row without `TradeDate`
// gets an empty date, so its timestamp is built from `OrderEntryTime` alone.
py::object secondary_orders(py::object self) {
    return desk::account_request(
        self, 1204, 500013, "账号委托查询失败", "orders", [&](py::handle result) {
            const desk::OrderKeys keys{CVT_STR("Symbol"),        CVT_STR("Price"),
                                       CVT_STR("OrderTypeMsg"),  false,
                                       CVT_STR("TradeDate"),     false,
                                       CVT_STR("OrderEntryTime")};
            return desk::records(result,
                                 [&](py::handle row) { return desk::order(self, row, keys); });
        });
}

// The symbol is the row's `SecurityID` plus the MARKET suffix. The display name is taken from the
// row's `Symbol` field.
py::object get_stocks(py::object self) {
    return desk::account_request(
        self, 1435, 501005, "标的查询失败", "stocks", [&](py::handle result) {
            return desk::records(result, [&](py::handle row) {
                py::dict rec;
                rec[CVT_STR("symbol")] = desk::symbol(self, row, CVT_STR("SecurityID"));
                rec[CVT_STR("name")] = need(row, CVT_STR("Symbol"));
                rec[CVT_STR("market")] = need(row, CVT_STR("MarketName"));
                return desk::record(rec);
            });
        });
}

} // namespace

// Imports the globals that desk's helpers read at call time (`traceback`, `pd`, `system_log`,
// `TradeException`, `NameDict`, `rate_limit`); this must happen before any method runs.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    constexpr const char *stock = "corvane.mod.tradeapi.api.stock_trading";
    m.attr(CVT_STR("traceback")) = py::module_::import("traceback");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    for (const char *name : {"TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"})
        m.attr(name) = cvt::import_from(stock, name);

    py::object trade_api = global(CVT_STR("TradeAPI"));
    // The credit MARKET table subclasses TradeAPI.MARKET and replaces only `re_convert`, a map
    // from regex to code. For example, "000001.SZ" matches the first pattern and gives 81. ".OF"
    // codes go by their first digit: "159915.OF" gives 81 and "510300.OF" gives 82.
    cvt::ClassBuilder market(m, "MARKET", py::make_tuple(trade_api.attr(CVT_STR("MARKET"))));
    py::dict convert;
    convert[py::str(R"(^(.+)\.SZ$)")] = py::int_(81);
    convert[py::str(R"(^(.+)\.SH$)")] = py::int_(82);
    convert[py::str(R"(^(1.+)\.OF$)")] = py::int_(81);
    convert[py::str(R"(^(5.+)\.OF$)")] = py::int_(82);
    market.attr("re_convert", convert);
    py::object credit_market = market.finish();

    cvt::ClassBuilder api(m, "CreditTrading", py::make_tuple(trade_api));
    // desk::symbol reads `self.MARKET.revert`, so setting the class attribute here makes every
    // record of this class use the credit table.
    api.attr("MARKET", credit_market);
    api.def("__init__", &init, py::arg("self"), py::arg("account_id"));
    api.def_property_readonly("portfolio", &portfolio);
    api.def_property_readonly("positions", &positions);
    api.def("get_tradelogs", &get_tradelogs, py::arg("self"));
    // `limited_query` names the method "CreditTrading.secondary_orders" before `rate_limit` wraps
    // it. The result allows one call per 3 seconds and raises the decorator's message otherwise.
    api.attr("secondary_orders", desk::limited_query("CreditTrading", cvt::method(
                                     "secondary_orders", &secondary_orders, py::arg("self"))));
    api.def("get_stocks", &get_stocks, py::arg("self"));
    api.finish();

    // Only CreditTrading is exported, even though the imported names are module attributes too.
    py::list all;
    all.append("CreditTrading");
    m.attr(CVT_STR("__all__")) = all;
}
