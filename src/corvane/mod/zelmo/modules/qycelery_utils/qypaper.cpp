// Read-only view of a paper or live account, rebuilt from the state its runs persisted.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/entries.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

// The persisted values this reader loads; each must be a regular file of the run's directory
// (a link to elsewhere or a FIFO is refused before the provider opens it). What they hold is
// checked by the state decoders they are handed to.
void check_persisted(py::handle folder, py::handle key) {
    // The key is joined onto the run's folder, giving the path of the file that holds that
    // persisted value.
    py::object path = cvt::invoke_method(cvt::lookup(CVT_STR("os"), CVT_STR("path")),
                                         CVT_STR("join"), folder, key);
    try {
        // Opening and closing at once serves only as a check; the file is read later by
        // read_committed through the provider's load.
        cvt::invoke_method(cvt::open_existing_regular(path, false), CVT_STR("close"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) // nothing persisted yet: the provider says so
            throw;
    }
}

// cluster_conn is a DiskPersistProvider over the run's folder, and _path keeps that folder for the
// checks and reads in build_portfolio.
void init(py::object self, py::object stock_market, py::object frequency, py::object paper_id,
          py::object capital_base, py::object path) {
    cvt::set_attr(self, CVT_STR("stock_market"), stock_market);
    cvt::set_attr(self, CVT_STR("frequency"), frequency);
    cvt::set_attr(self, CVT_STR("paper_id"), paper_id);
    cvt::set_attr(self, CVT_STR("capital_base"), capital_base);
    cvt::set_attr(self, CVT_STR("cluster_conn"), cvt::global(CVT_STR("DiskPersistProvider"))(path));
    cvt::set_attr(self, CVT_STR("_path"), path);
}

// Local wall-clock time, used both for the environment's current time and for position timestamps.
py::object now() {
    return cvt::invoke_method(cvt::get_attr(cvt::global(CVT_STR("datetime")), CVT_STR("datetime")),
                              CVT_STR("now"));
}

// Builds a fresh engine environment for the account and restores into it the persisted portfolio,
// plus broker state where the broker supports it. The class binds this through lazy_property as
// portfolio.
py::object build_portfolio(py::object self) {
    py::none none;
    // The service is built from four None arguments and is used only for its frequency map and its
    // config generator.
    py::object simulate = cvt::global(CVT_STR("SimulateService"))(none, none, none, none);
    py::dict base;
    base[CVT_STR("frequency")] =
        cvt::get_attr(simulate, CVT_STR("map_frequncy"))[cvt::get_attr(self, CVT_STR("frequency"))];
    py::dict base_config;
    base_config[CVT_STR("base")] = base;
    // The market name is passed lowercased, together with capital_base, to build the module
    // configuration.
    py::object config = cvt::invoke_method(
        simulate, CVT_STR("gen_mod_config"), base_config,
        cvt::invoke_method(cvt::get_attr(self, CVT_STR("stock_market")), CVT_STR("lower")),
        cvt::get_attr(self, CVT_STR("capital_base")));
    py::object env = cvt::global(CVT_STR("Environment"))(config);
    // Remembered so that this reader drops this environment and no other.
    cvt::set_attr(self, CVT_STR("_own_env"), cvt::lookup(CVT_STR("weakref"), CVT_STR("ref"))(env));
    py::object handler = cvt::global(CVT_STR("ModHandler"))();
    cvt::invoke_method(handler, CVT_STR("set_env"), env);
    cvt::invoke_method(handler, CVT_STR("start_up"));
    // One timestamp serves both the bar map and calendar_dt, so both point at the same moment.
    py::object built = now();
    py::object bar_map = cvt::global(CVT_STR("BarMap"))(
        cvt::get_attr(env, CVT_STR("data_proxy")),
        cvt::get_attr(cvt::get_attr(cvt::get_attr(env, CVT_STR("config")), CVT_STR("base")),
                      CVT_STR("frequency")));
    cvt::invoke_method(bar_map, CVT_STR("update_dt"), built);
    cvt::invoke_method(env, CVT_STR("set_bar_dict"), bar_map);
    cvt::set_attr(env, CVT_STR("calendar_dt"), built);
    py::object broker = cvt::get_attr(env, CVT_STR("broker"));
    py::object portfolio = cvt::invoke_method(broker, CVT_STR("get_portfolio"));
    py::object conn = cvt::get_attr(self, CVT_STR("cluster_conn"));
    py::object folder = cvt::get_attr(self, CVT_STR("_path"));
    // Broker state is read only when the broker can take it back through set_state_conf; otherwise
    // only the portfolio key is checked and read.
    const bool with_broker = py::hasattr(broker, CVT_STR("set_state_conf"));
    py::list keys;
    keys.append(CVT_STR("portfolio"));
    if (with_broker)
        keys.append(CVT_STR("broker"));
    // Every key is checked before anything is read, so a refused file stops the build before any
    // state is restored.
    for (py::handle key : keys)
        check_persisted(folder, key);
    // Both values of one step, a step a killed run left unfinished included.
    py::object values = cvt::global(CVT_STR("read_committed"))(
        folder, keys, py::arg("load") = cvt::get_attr(conn, CVT_STR("load")));
    py::object state = values[CVT_STR("portfolio")];
    // A None value leaves the portfolio as the new environment made it.
    if (!state.is_none())
        cvt::invoke_method(portfolio, CVT_STR("set_state"), state);
    if (with_broker) {
        // Only in the broker case is the restored portfolio also set on the environment.
        cvt::set_attr(env, CVT_STR("portfolio"), portfolio);
        py::object broker_state = values[CVT_STR("broker")];
        if (!broker_state.is_none())
            cvt::invoke_method(broker, CVT_STR("set_state_conf"), broker_state);
    }
    return portfolio;
}

py::list positions(py::object self) {
    // One stamp, to the second, is shared by every row of this call.
    py::str stamp = cvt::invoke_method(now(), CVT_STR("strftime"), "%Y-%m-%dT%H:%M:%S");
    py::list rows;
    for (py::handle item : cvt::invoke_method(
             cvt::get_attr(cvt::get_attr(self, CVT_STR("portfolio")), CVT_STR("positions")),
             CVT_STR("items"))) {
        // items yields (key, position) pairs; the second element is the position.
        py::object position = item[py::int_(1)];
        for (py::handle row : cvt::invoke_method(position, CVT_STR("output_json"))) {
            // A new dict: the position's own row stays as it was.
            py::object copy = cvt::steal(
                PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), row.ptr()));
            copy[CVT_STR("position_date")] = stamp;
            rows.append(copy);
        }
    }
    return rows;
}

void del(py::object self) {
    // Only the environment this reader built, and only while it is still the current one.
    py::object own = py::getattr(self, CVT_STR("_own_env"), py::none());
    if (own.is_none())
        return;
    // Calling the weak reference gives None once the environment has been collected.
    py::object env = own();
    if (!env.is_none() &&
        env.is(cvt::invoke_method(cvt::global(CVT_STR("Environment")), CVT_STR("get_instance"))))
        cvt::invoke_method(cvt::global(CVT_STR("Environment")), CVT_STR("del_instance"));
}

// Each instantiation reads one attribute of the portfolio, and reading portfolio goes through the
// lazy_property binding of build_portfolio.
template <const char *Name> py::object portfolio_value(py::object self) {
    return cvt::get_attr(self, CVT_STR("portfolio")).attr(Name);
}

// These are the names given to portfolio_value as template arguments. A string literal cannot be a
// template argument, hence named arrays with static storage.
constexpr char TOTAL_VALUE[] = "total_value";
constexpr char AVAILABLE_CASH[] = "available_cash";
constexpr char MARKET_VALUE[] = "market_value";
constexpr char PNL[] = "pnl";

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Paper account reader over a run's persisted engine state.";
    cvt::bind_globals(m);
    m.attr(CVT_STR("datetime")) = py::module_::import("datetime");
    m.attr(CVT_STR("ModHandler")) = cvt::import_from("zmquant.mod", "ModHandler");
    m.attr(CVT_STR("Environment")) = cvt::import_from("zmquant.environment", "Environment");
    m.attr(CVT_STR("BarMap")) = cvt::import_from("zmquant.model.bar", "BarMap");
    m.attr(CVT_STR("DiskPersistProvider")) =
        cvt::import_from("zmquant.utils.disk_persist_provider", "DiskPersistProvider");
    m.attr(CVT_STR("read_committed")) = cvt::import_from("zmquant.live", "read_committed");
    m.attr(CVT_STR("lazy_property")) =
        cvt::import_from("corvane.mod.zelmo.utils.cache_decorators", "lazy_property");
    m.attr(CVT_STR("SimulateService")) =
        cvt::import_from("corvane.mod.zelmo.simulate", "SimulateService");

    cvt::ClassBuilder cls(m, "QyPaper");
    cls.doc("实时读取simulate序列化信息获取数据\n"
            "portfolio读取当前交易组合相关信息\n"
            "ps:trade_logs交易日志将考虑像回测日志一样实时落库");
    cls.def("__init__", &init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"),
            py::arg("paper_id"), py::arg("capital_base"), py::arg("path"));
    // portfolio is a class attribute wrapped by lazy_property rather than a def'd method, so the
    // properties above reach it as self.portfolio.
    cls.attr("portfolio", m.attr(CVT_STR("lazy_property"))(
                              cvt::function("portfolio", &build_portfolio, py::scope(m))));
    cls.def_property_readonly("total_asset_value", &portfolio_value<TOTAL_VALUE>);
    cls.def_property_readonly("ending_cash", &portfolio_value<AVAILABLE_CASH>);
    cls.def_property_readonly("market_value", &portfolio_value<MARKET_VALUE>);
    cls.def_property_readonly("profit_and_loss", &portfolio_value<PNL>);
    cls.def_property_readonly("positions", &positions);
    cls.def("__del__", &del, py::arg("self"));
    cls.finish();
}
