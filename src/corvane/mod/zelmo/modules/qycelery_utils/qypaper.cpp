// Read-only view of a paper or live account, rebuilt from the state its runs persisted.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/glue.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

py::object os_path() { return py::module_::import("os").attr("path"); }

// Persisted state is read from the current user's own persist directory only.
void check_own_directory(py::object path) {
    py::object real = os_path().attr("realpath");
    py::object own = real(cvt::global("get_user_path")("persist"));
    py::object target = real(path);
    py::list both;
    both.append(own);
    both.append(target);
    if (!cvt::compare(os_path().attr("commonpath")(both), own, Py_EQ))
        cvt::raise(PyExc_ValueError,
                   py::str("persist path {!r} lies outside the current user's persist "
                           "directory").format(path).cast<std::string>());
}

void init(py::object self, py::object stock_market, py::object frequency, py::object paper_id,
          py::object capital_base, py::object path) {
    check_own_directory(path);
    self.attr("stock_market") = stock_market;
    self.attr("frequency") = frequency;
    self.attr("paper_id") = paper_id;
    self.attr("capital_base") = capital_base;
    self.attr("cluster_conn") = cvt::global("DiskPersistProvider")(path);
}

py::object now() { return cvt::global("datetime").attr("datetime").attr("now")(); }

py::object build_portfolio(py::object self) {
    py::none none;
    py::object simulate = cvt::global("SimulateService")(none, none, none, none);
    py::dict base;
    base["frequency"] = simulate.attr("map_frequncy")[self.attr("frequency")];
    py::dict base_config;
    base_config["base"] = base;
    py::object config = simulate.attr("gen_mod_config")(
        base_config, self.attr("stock_market").attr("lower")(), self.attr("capital_base"));
    py::object env = cvt::global("Environment")(config);
    // Remembered so that this reader drops this environment and no other.
    self.attr("_own_env") = py::module_::import("weakref").attr("ref")(env);
    py::object handler = cvt::global("ModHandler")();
    handler.attr("set_env")(env);
    handler.attr("start_up")();
    py::object built = now();
    py::object bar_map = cvt::global("BarMap")(
        env.attr("data_proxy"), env.attr("config").attr("base").attr("frequency"));
    bar_map.attr("update_dt")(built);
    env.attr("set_bar_dict")(bar_map);
    env.attr("calendar_dt") = built;
    py::object broker = env.attr("broker");
    py::object portfolio = broker.attr("get_portfolio")();
    py::object conn = self.attr("cluster_conn");
    py::object state = conn.attr("load")("portfolio");
    if (!state.is_none())
        portfolio.attr("set_state")(state);
    if (py::hasattr(broker, "set_state_conf")) {
        env.attr("portfolio") = portfolio;
        py::object broker_state = conn.attr("load")("broker");
        if (!broker_state.is_none())
            broker.attr("set_state_conf")(broker_state);
    }
    return portfolio;
}

py::list positions(py::object self) {
    py::str stamp = now().attr("strftime")("%Y-%m-%dT%H:%M:%S");
    py::list rows;
    for (py::handle item : self.attr("portfolio").attr("positions").attr("items")()) {
        py::object position = item[py::int_(1)];
        for (py::handle row : position.attr("output_json")()) {
            // A new dict: the position's own row stays as it was.
            py::object copy = cvt::steal(
                PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), row.ptr()));
            copy["position_date"] = stamp;
            rows.append(copy);
        }
    }
    return rows;
}

void del(py::object self) {
    // Only the environment this reader built, and only while it is still the current one.
    py::object own = py::getattr(self, "_own_env", py::none());
    if (own.is_none())
        return;
    py::object env = own();
    if (!env.is_none() && env.is(cvt::global("Environment").attr("get_instance")()))
        cvt::global("Environment").attr("del_instance")();
}

template <const char *Name>
py::object portfolio_value(py::object self) {
    return self.attr("portfolio").attr(Name);
}

constexpr char TOTAL_VALUE[] = "total_value";
constexpr char AVAILABLE_CASH[] = "available_cash";
constexpr char MARKET_VALUE[] = "market_value";
constexpr char PNL[] = "pnl";

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Paper account reader over a run's persisted engine state.";
    cvt::bind_globals(m);
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("ModHandler") = cvt::import_from("zmquant.mod", "ModHandler");
    m.attr("Environment") = cvt::import_from("zmquant.environment", "Environment");
    m.attr("BarMap") = cvt::import_from("zmquant.model.bar", "BarMap");
    m.attr("DiskPersistProvider") =
        cvt::import_from("zmquant.utils.disk_persist_provider", "DiskPersistProvider");
    m.attr("lazy_property") =
        cvt::import_from("corvane.mod.zelmo.utils.cache_decorators", "lazy_property");
    m.attr("SimulateService") = cvt::import_from("corvane.mod.zelmo.simulate", "SimulateService");
    m.attr("get_user_path") = cvt::import_from("corvane.mod.zelmo.utils.paths", "get_user_path");

    cvt::ClassBuilder cls(m, "QyPaper");
    cls.doc("实时读取simulate序列化信息获取数据\n"
            "portfolio读取当前交易组合相关信息\n"
            "ps:trade_logs交易日志将考虑像回测日志一样实时落库");
    cls.def("__init__", &init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"),
            py::arg("paper_id"), py::arg("capital_base"), py::arg("path"));
    cls.attr("portfolio", m.attr("lazy_property")(
                              cvt::function("portfolio", &build_portfolio, py::scope(m))));
    cls.def_property_readonly("total_asset_value", &portfolio_value<TOTAL_VALUE>);
    cls.def_property_readonly("ending_cash", &portfolio_value<AVAILABLE_CASH>);
    cls.def_property_readonly("market_value", &portfolio_value<MARKET_VALUE>);
    cls.def_property_readonly("profit_and_loss", &portfolio_value<PNL>);
    cls.def_property_readonly("positions", &positions);
    cls.def("__del__", &del, py::arg("self"));
    cls.finish();
}
