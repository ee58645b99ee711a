// Slippage models: the price a fill is booked at, moved against the trader by half the rate.
#include "cvt/abc.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/members.hpp"
#include "cvt/pynum.hpp"

namespace py = pybind11;

namespace {

// 0.5 on a buy, -0.5 on any other side (made once, as a def's constants are).
py::object side_factor(const py::object &side) {
    const py::handle half = CVT_ONCE(py::float_(0.5)), minus_half = CVT_ONCE(py::float_(-0.5));
    const bool buy = cvt::compare(side, CVT_MEMBER("SIDE", "BUY"), Py_EQ);
    return py::reinterpret_borrow<py::object>(buy ? half : minus_half);
}

// Only these three constructors check the rate; a rate the host cannot compare with an int
// fails at the comparison itself.
void checked_init(py::object self, py::object rate) {
    if (!(py::int_(0) <= rate && rate < py::int_(1))) {
        py::object msg = cvt::global(CVT_STR("_"))(
            py::str("invalid slippage rate value: value range is [0, 1)"));
        py::object exc = cvt::global(CVT_STR("patch_user_exc"))(py::handle(PyExc_ValueError)(msg));
        cvt::raise(py::type::handle_of(exc), exc);
    }
    cvt::set_attr(self, CVT_STR("rate"), rate);
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    cvt::set_attr(m, CVT_STR("SIDE"), cvt::import_from("zmquant.const", "SIDE"));
    cvt::set_attr(m, CVT_STR("patch_user_exc"),
                  cvt::import_from("zmquant.utils.exception", "patch_user_exc"));
    cvt::set_attr(m, CVT_STR("_"), cvt::import_from("zmquant.utils.i18n", "gettext"));

    cvt::ClassBuilder base(m, "BaseSlippage", py::make_tuple(cvt::abc_base()));
    base.attr("get_trade_price",
              cvt::abstract_method("get_trade_price", py::arg("order"), py::arg("price")));
    py::tuple bases = py::make_tuple(base.finish());

    // price + (price * rate) * f, no floor.
    auto ratio_rule = [](py::object self, py::object side, py::object price) -> py::object {
        const cvt::Num f = cvt::Num::of(side_factor(side));
        const cvt::Num p = cvt::Num::of(price);
        return (p + (p * cvt::Num::of(cvt::get_attr(self, CVT_STR("rate")))) * f).object();
    };
    auto checked = [](py::object self, py::object rate) { checked_init(self, rate); };
    // The stock and option models always slip by 0.002, whatever they are given.
    auto fixed_rate = [](py::object self, py::object) {
        cvt::set_attr(self, CVT_STR("rate"), py::float_(0.002));
    };

    struct Model {
        const char *name;
        bool check;
        double default_rate;
    };
    for (const Model &model :
         {Model{"PriceSlippage", true, 0.0}, Model{"PriceRatioSlippage", true, 0.0},
          Model{"FixedSlippage", false, 0.0}, Model{"StockPriceSlippage", false, 0.002},
          Model{"FuturePriceSlippage", true, 0.0}, Model{"OptionPriceSlippage", false, 0.0}}) {
        cvt::ClassBuilder cls(m, model.name, bases);
        const py::arg_v rate = py::arg("rate") = model.default_rate;
        const bool fixed = std::string(model.name) == "FixedSlippage";
        if (model.check)
            cls.def("__init__", checked, py::arg("self"), rate);
        else if (fixed)
            cls.def(
                "__init__", [](py::object self, py::object r) { self.attr(CVT_STR("rate")) = r; },
                py::arg("self"), rate);
        else
            cls.def("__init__", fixed_rate, py::arg("self"), rate);

        if (fixed)
            // price + rate * f, never below the integer 0.
            cls.def(
                "get_trade_price",
                [](py::object self, py::object side, py::object price) -> py::object {
                    py::object f = side_factor(side);
                    py::object x = price + py::object(cvt::get_attr(self, CVT_STR("rate"))) * f;
                    if (py::int_(0) > x)
                        return py::int_(0);
                    return x;
                },
                py::arg("self"), py::arg("side"), py::arg("price"));
        else
            cls.def("get_trade_price", ratio_rule, py::arg("self"), py::arg("side"),
                    py::arg("price"));
        cls.finish();
    }
}
