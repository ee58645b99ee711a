// Tax models: stamp tax on fills. Only sells of stocks pay.
#include "cvt/abc.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/members.hpp"
#include "cvt/pynum.hpp"

namespace py = pybind11;

// Binds SIDE and Environment onto the module before any class is built, so the methods below can
// find them when they run.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    cvt::set_attr(m, CVT_STR("SIDE"), cvt::import_from("zmquant.const", "SIDE"));
    cvt::set_attr(m, CVT_STR("Environment"),
                  cvt::import_from("zmquant.environment", "Environment"));

    // BaseTax is abstract over get_tax(trade), and it is the only base of each of the three tax
    // classes defined below.
    cvt::ClassBuilder base(m, "BaseTax", py::make_tuple(cvt::abc_base()));
    base.attr("get_tax", cvt::abstract_method("get_tax", py::arg("trade")));
    py::tuple bases = py::make_tuple(base.finish());

    cvt::ClassBuilder stock(m, "StockTax", bases);
    stock.def(
        "__init__",
        [](py::object self, py::object rate) {
            // None, the default, becomes 0.001; any other value is kept exactly as given, 0
            // included. Example: StockTax() taxes at 0.001, while StockTax(0) taxes nothing.
            cvt::set_attr(self, CVT_STR("rate"),
                          rate.is_none() ? py::object(py::float_(0.001)) : rate);
        },
        py::arg("self"), py::arg("rate") = py::none());
    stock.def(
        "get_tax",
        [](py::object self, py::object trade) -> py::object {
            py::object symbol = cvt::get_attr(trade, CVT_STR("order_book_id"));
            py::object price = cvt::get_attr(trade, CVT_STR("last_price"));
            py::object side = cvt::get_attr(trade, CVT_STR("side"));
            py::object amount = cvt::get_attr(trade, CVT_STR("last_quantity"));
            // Reads the four trade fields and dispatches to cal_tax by name, so a subclass that
            // overrides cal_tax also changes what get_tax returns.
            return cvt::invoke_method(self, CVT_STR("cal_tax"), symbol, price, amount, side);
        },
        py::arg("self"), py::arg("trade"));
    stock.def(
        "cal_tax",
        [](py::object self, py::object symbol, py::object price, py::object amount,
           py::object side) -> py::object {
            // Looked up on every call, buys included: the environment may change between runs.
            py::object env = cvt::current_env();
            py::object instrument = cvt::invoke_method(env, CVT_STR("get_instrument"), symbol);
            py::object kind = cvt::get_attr(instrument, CVT_STR("type"));
            // Any instrument whose type is not "stock" is taxed 0, and neither price nor side is
            // read for it.
            if (!cvt::compare(kind, CVT_STR("stock"), Py_EQ))
                return py::int_(0);
            // The product is formed for buys as well, but only a sell multiplies it by the rate.
            // Example: selling 1000 at 10.5 at the default rate gives 10500 * 0.001 = 10.5; buying
            // the same gives 0.
            const cvt::Num cost_money = cvt::Num::of(price) * cvt::Num::of(amount);
            if (cvt::compare(side, CVT_MEMBER("SIDE", "SELL"), Py_EQ))
                return (cost_money * cvt::Num::of(cvt::get_attr(self, CVT_STR("rate")))).object();
            return py::int_(0);
        },
        py::arg("self"), py::arg("symbol"), py::arg("price"), py::arg("amount"), py::arg("side"));
    stock.finish();

    // Futures and options pay no stamp tax; the rate is kept but never read.
    for (const char *name : {"FutureTax", "OptionTax"}) {
        cvt::ClassBuilder cls(m, name, bases);
        // The default rate is the integer 0, not None as in StockTax, and any value is stored
        // without a check.
        cls.def(
            "__init__", [](py::object self, py::object rate) { self.attr(CVT_STR("rate")) = rate; },
            py::arg("self"), py::arg("rate") = py::int_(0));
        cls.def(
            "get_tax", [](py::object, py::object) -> py::object { return py::int_(0); },
            py::arg("self"), py::arg("trade"));
        cls.finish();
    }
}
