// Engine configuration of a simulation run: per-market mod tables merged into a caller's
// configuration, the bar step of a frequency and the market's trading-day check.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

const char *const BUNDLE_MARKETS[] = {"stock", "futures", "stkfus", "metal", "forex", "tick",
                                      "fund"};

py::dict section(py::dict base, py::dict mod) {
    py::dict fragment;
    fragment["base"] = base;
    fragment["mod"] = mod;
    return fragment;
}

py::dict enabled(bool on) {
    py::dict d;
    d["enabled"] = on;
    return d;
}

py::dict zelmo(bool collect_settings) {
    py::dict d = enabled(true);
    if (collect_settings)
        d["daily_collect_trade"] = false;
    return d;
}

// One fragment of a market traded on a paper mod: the bundle and the zelmo settings.
py::dict paper_fragment(py::object bundle_path, const char *paper_mod, py::dict zelmo_conf) {
    py::dict base;
    base["data_bundle_path"] = bundle_path;
    py::dict mod;
    mod["zelmo"] = zelmo_conf;
    mod[paper_mod] = enabled(true);
    return section(base, mod);
}

py::dict market_mod_config() {
    py::object backtest_path = cvt::lookup("corvane.mod.zelmo.utils.paths", "backtest_path");
    // Bundle paths in table order, one call per market.
    py::dict paths;
    static const char *const bundles[] = {"stock", "stock", "stock", "metal", "forex", "tick",
                                          "fund"};
    for (size_t i = 0; i < 7; ++i) {
        py::list parts;
        parts.append("zmquant");
        parts.append(bundles[i]);
        paths[BUNDLE_MARKETS[i]] = backtest_path(parts);
    }
    py::dict table;
    table["stock"] = paper_fragment(paths["stock"], "stock_paper", zelmo(true));
    table["futures"] = paper_fragment(paths["futures"], "stock_paper", zelmo(true));
    table["stkfus"] = paper_fragment(paths["stkfus"], "stock_paper", zelmo(true));
    table["metal"] = paper_fragment(paths["metal"], "metal_paper", zelmo(true));
    py::dict forex_zelmo = zelmo(true);
    forex_zelmo["daily_last_event"] = cvt::global("EVENT").attr("POST_SETTLEMENT");
    table["forex"] = paper_fragment(paths["forex"], "forex_paper", forex_zelmo);
    py::dict tick_base;
    tick_base["data_bundle_path"] = paths["tick"];
    tick_base["frequency"] = "tick";
    tick_base["matching_type"] = "last";
    py::dict tick_mod;
    tick_mod["zelmo"] = zelmo(false);
    tick_mod["tick"] = enabled(true);
    tick_mod["memory"] = enabled(false);
    table["tick"] = section(tick_base, tick_mod);
    table["fund"] = paper_fragment(paths["fund"], "fund_paper", zelmo(true));
    return table;
}

void init(py::object self, py::object stock_market, py::object frequency, py::object start_time,
          py::object end_time) {
    self.attr("stock_market") = stock_market;
    py::object timedelta = cvt::lookup("pandas", "Timedelta");
    const bool minute =
        PyUnicode_Check(frequency.ptr()) && py::str(frequency).cast<std::string>() == "MINUTE";
    self.attr("time_delta") = minute ? timedelta(py::arg("minutes") = 1)
                                     : timedelta(py::arg("days") = 1);
    self.attr("start_time") = start_time;
    self.attr("end_time") = end_time;
    py::dict freq;
    freq["DAILY"] = "1d";
    freq["MINUTE"] = "1m";
    freq["TICK"] = "tick";
    self.attr("map_frequncy") = freq;
    py::dict accounts;
    static const char *const account_types[] = {"stock", "stock", "stock", "metal",
                                                "forex", "stock", "fund"};
    for (size_t i = 0; i < 7; ++i)
        accounts[BUNDLE_MARKETS[i]] = account_types[i];
    self.attr("market_accounts") = accounts;
    self.attr("market_mod_config") = market_mod_config();
}

bool is_trading_day(py::object self, py::object run_date) {
    py::object all_days =
        cvt::import_from("corvane.mod.zelmo.research.research_data", "get_all_trade_days");
    py::dict market_calendar;
    for (const char *market : {"STOCK", "FUTURES", "STKFUS", "FUND"})
        market_calendar[market] = all_days;
    py::object days = market_calendar[self.attr("stock_market")]();
    const int found = PySequence_Contains(days.ptr(), run_date.ptr());
    if (found < 0)
        throw py::error_already_set();
    return found == 1;
}

py::object gen_mod_config(py::object self, py::object base_config, py::object stock_market,
                          py::object capital_base, py::kwargs kwargs) {
    py::object account_type = self.attr("market_accounts")[stock_market];
    py::object deep_update = cvt::global("deep_update");
    py::dict accounts;
    accounts[account_type] = capital_base;
    py::dict base;
    base["accounts"] = accounts;
    py::dict fragment;
    fragment["base"] = base;
    deep_update(fragment, base_config);
    // A copy of the table's entry: the configuration handed back must not share the
    // service's dicts, which later runs merge again.
    py::object entry = self.attr("market_mod_config")[stock_market];
    deep_update(cvt::lookup("copy", "deepcopy")(entry), base_config);
    return cvt::call(cvt::global("parse_config"), py::make_tuple(base_config), kwargs);
}

py::object call_main(py::args args, py::kwargs kwargs) {
    // The instance is the first positional argument and is not passed on.
    if (args.size() < 1)
        cvt::raise(PyExc_TypeError, "main() missing 1 required positional argument: 'self'");
    py::tuple rest = py::reinterpret_steal<py::tuple>(PyTuple_GetSlice(args.ptr(), 1, args.size()));
    return cvt::call(cvt::global("main"), rest, kwargs);
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Engine configuration of simulation runs by market.";
    cvt::bind_globals(m);
    m.attr("main") = py::module_::import("zmquant.main");
    m.attr("parse_config") = cvt::import_from("zmquant.config", "parse_config");
    m.attr("deep_update") = cvt::import_from("zmquant.config", "deep_update");
    m.attr("EVENT") = cvt::import_from("zmquant.events", "EVENT");

    cvt::ClassBuilder cls(m, "SimulateService");
    cls.def("__init__", &init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"),
            py::arg("start_time"), py::arg("end_time"));
    cls.def("_is_trading_day", &is_trading_day, py::arg("self"), py::arg("run_date"));
    cls.def("gen_mod_config", &gen_mod_config, py::arg("self"), py::arg("base_config"),
            py::arg("stock_market"), py::arg("capital_base"));
    cls.def("main", &call_main);
    cls.finish();
}
