// Engine configuration of a simulation run: per-market mod tables merged into a caller's
// configuration, the bar step of a frequency and the market's trading-day check.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

// Index-aligned with the bundles table in market_mod_config and account_types in init; both loops
// assume exactly seven entries.
const char *const BUNDLE_MARKETS[] = {"stock", "futures", "stkfus", "metal",
                                      "forex", "tick",    "fund"};

py::dict section(py::dict base, py::dict mod) {
    py::dict fragment;
    fragment[CVT_STR("base")] = base;
    fragment[CVT_STR("mod")] = mod;
    return fragment;
}

py::dict enabled(bool on) {
    py::dict d;
    d[CVT_STR("enabled")] = on;
    return d;
}

// collect_settings adds daily_collect_trade = False; only the tick market passes false and so
// omits the key.
py::dict zelmo(bool collect_settings) {
    py::dict d = enabled(true);
    if (collect_settings)
        d[CVT_STR("daily_collect_trade")] = false;
    return d;
}

// One fragment of a market traded on a paper mod: the bundle and the zelmo settings.
py::dict paper_fragment(py::object bundle_path, const char *paper_mod, py::dict zelmo_conf) {
    py::dict base;
    base[CVT_STR("data_bundle_path")] = bundle_path;
    py::dict mod;
    mod[CVT_STR("zelmo")] = zelmo_conf;
    mod[paper_mod] = enabled(true);
    return section(base, mod);
}

// Builds one section per market, each a dict with base and mod parts. Bundle paths come from
// backtest_path(["zmquant", bundle]); futures and stkfus read the stock bundle, so all three share
// one path.
py::dict market_mod_config() {
    py::object backtest_path =
        cvt::lookup(CVT_STR("corvane.mod.zelmo.utils.paths"), CVT_STR("backtest_path"));
    // Bundle paths in table order, one call per market.
    py::dict paths;
    static const char *const bundles[] = {"stock", "stock", "stock", "metal",
                                          "forex", "tick",  "fund"};
    for (size_t i = 0; i < 7; ++i) {
        py::list parts;
        parts.append("zmquant");
        parts.append(bundles[i]);
        paths[BUNDLE_MARKETS[i]] = backtest_path(parts);
    }
    py::dict table;
    table[CVT_STR("stock")] = paper_fragment(paths[CVT_STR("stock")], "stock_paper", zelmo(true));
    // futures and stkfus trade on the stock paper mod, like stock itself.
    table[CVT_STR("futures")] =
        paper_fragment(paths[CVT_STR("futures")], "stock_paper", zelmo(true));
    table[CVT_STR("stkfus")] = paper_fragment(paths[CVT_STR("stkfus")], "stock_paper", zelmo(true));
    table[CVT_STR("metal")] = paper_fragment(paths[CVT_STR("metal")], "metal_paper", zelmo(true));
    py::dict forex_zelmo = zelmo(true);
    // Only forex sets daily_last_event, to the POST_SETTLEMENT event.
    forex_zelmo[CVT_STR("daily_last_event")] =
        cvt::get_attr(cvt::global(CVT_STR("EVENT")), CVT_STR("POST_SETTLEMENT"));
    table[CVT_STR("forex")] = paper_fragment(paths[CVT_STR("forex")], "forex_paper", forex_zelmo);
    // The tick market has its own layout: tick frequency, last-price matching, the tick mod on,
    // the memory mod off, and zelmo without daily_collect_trade.
    py::dict tick_base;
    tick_base[CVT_STR("data_bundle_path")] = paths[CVT_STR("tick")];
    tick_base[CVT_STR("frequency")] = "tick";
    tick_base[CVT_STR("matching_type")] = "last";
    py::dict tick_mod;
    tick_mod[CVT_STR("zelmo")] = zelmo(false);
    tick_mod[CVT_STR("tick")] = enabled(true);
    tick_mod[CVT_STR("memory")] = enabled(false);
    table[CVT_STR("tick")] = section(tick_base, tick_mod);
    table[CVT_STR("fund")] = paper_fragment(paths[CVT_STR("fund")], "fund_paper", zelmo(true));
    return table;
}

void init(py::object self, py::object stock_market, py::object frequency, py::object start_time,
          py::object end_time) {
    cvt::set_attr(self, CVT_STR("stock_market"), stock_market);
    py::object timedelta = cvt::lookup(CVT_STR("pandas"), CVT_STR("Timedelta"));
    // Only the exact string MINUTE gives a one-minute step; DAILY, TICK and any non-string value
    // give one day.
    const bool minute =
        PyUnicode_Check(frequency.ptr()) && py::str(frequency).cast<std::string>() == "MINUTE";
    self.attr(CVT_STR("time_delta")) =
        minute ? timedelta(py::arg("minutes") = 1) : timedelta(py::arg("days") = 1);
    cvt::set_attr(self, CVT_STR("start_time"), start_time);
    cvt::set_attr(self, CVT_STR("end_time"), end_time);
    py::dict freq;
    freq[CVT_STR("DAILY")] = "1d";
    freq[CVT_STR("MINUTE")] = "1m";
    freq[CVT_STR("TICK")] = "tick";
    cvt::set_attr(self, CVT_STR("map_frequncy"), freq);
    py::dict accounts;
    // Account type per market, aligned with BUNDLE_MARKETS: futures, stkfus and tick all use a
    // stock account.
    static const char *const account_types[] = {"stock", "stock", "stock", "metal",
                                                "forex", "stock", "fund"};
    for (size_t i = 0; i < 7; ++i)
        accounts[BUNDLE_MARKETS[i]] = account_types[i];
    cvt::set_attr(self, CVT_STR("market_accounts"), accounts);
    // The table is rebuilt for each instance, so each service holds its own dicts.
    cvt::set_attr(self, CVT_STR("market_mod_config"), market_mod_config());
}

bool is_trading_day(py::object self, py::object run_date) {
    py::object all_days =
        cvt::import_from("corvane.mod.zelmo.research.research_data", "get_all_trade_days");
    py::dict market_calendar;
    // Only these four market keys have a calendar, and any other stock_market raises KeyError at
    // the lookup below. All four share get_all_trade_days, called with no arguments.
    for (const char *market : {"STOCK", "FUTURES", "STKFUS", "FUND"})
        market_calendar[market] = all_days;
    py::object days = market_calendar[cvt::get_attr(self, CVT_STR("stock_market"))]();
    // PySequence_Contains returns 1, 0, or -1 on error; the error is raised as a Python exception.
    const int found = PySequence_Contains(days.ptr(), run_date.ptr());
    if (found < 0)
        throw py::error_already_set();
    return found == 1;
}

py::object gen_mod_config(py::object self, py::object base_config, py::object stock_market,
                          py::object capital_base, py::kwargs kwargs) {
    // stock_market must be a key of market_accounts; e.g. futures gives account type stock, so the
    // fragment is {base: {accounts: {stock: capital_base}}}.
    py::object account_type = cvt::get_attr(self, CVT_STR("market_accounts"))[stock_market];
    py::object deep_update = cvt::global(CVT_STR("deep_update"));
    py::dict accounts;
    accounts[account_type] = capital_base;
    py::dict base;
    base[CVT_STR("accounts")] = accounts;
    py::dict fragment;
    fragment[CVT_STR("base")] = base;
    // base_config is the target of both merges and is changed in place: first the accounts
    // fragment, then the market's section.
    deep_update(fragment, base_config);
    // A copy of the table's entry: the configuration handed back must not share the
    // service's dicts, which later runs merge again.
    py::object entry = cvt::get_attr(self, CVT_STR("market_mod_config"))[stock_market];
    deep_update(cvt::lookup(CVT_STR("copy"), CVT_STR("deepcopy"))(entry), base_config);
    // Extra keyword arguments are passed on to parse_config unchanged.
    return cvt::call(cvt::global(CVT_STR("parse_config")), py::make_tuple(base_config), kwargs);
}

py::object call_main(py::args args, py::kwargs kwargs) {
    // The instance is the first positional argument and is not passed on.
    if (args.size() < 1)
        cvt::raise(PyExc_TypeError, "main() missing 1 required positional argument: 'self'");
    // PyTuple_GetSlice returns a new reference, which the tuple takes over.
    py::tuple rest = py::reinterpret_steal<py::tuple>(PyTuple_GetSlice(args.ptr(), 1, args.size()));
    return cvt::call(cvt::global(CVT_STR("main")), rest, kwargs);
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Engine configuration of simulation runs by market.";
    cvt::bind_globals(m);
    // The engine pieces are bound as module attributes at load, and the functions above find them
    // through global at each call.
    m.attr(CVT_STR("main")) = py::module_::import("zmquant.main");
    m.attr(CVT_STR("parse_config")) = cvt::import_from("zmquant.config", "parse_config");
    m.attr(CVT_STR("deep_update")) = cvt::import_from("zmquant.config", "deep_update");
    m.attr(CVT_STR("EVENT")) = cvt::import_from("zmquant.events", "EVENT");

    cvt::ClassBuilder cls(m, "SimulateService");
    cls.def("__init__", &init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"),
            py::arg("start_time"), py::arg("end_time"));
    cls.def("_is_trading_day", &is_trading_day, py::arg("self"), py::arg("run_date"));
    cls.def("gen_mod_config", &gen_mod_config, py::arg("self"), py::arg("base_config"),
            py::arg("stock_market"), py::arg("capital_base"));
    cls.def("main", &call_main);
    cls.finish();
}
