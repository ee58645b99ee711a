// The exception family of the SDK client and the trading APIs.
#include "cvt/cvt.hpp"

namespace py = pybind11;

namespace {

py::object define(py::module_ &m, const char *name, py::object base, const char *doc) {
    cvt::ClassBuilder cls(m, name, py::make_tuple(base));
    cls.doc(doc);
    return cls.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::ClassBuilder zm(m, "ZMException", py::make_tuple(py::handle(PyExc_Exception)));
    // Stores the message as given. BaseException.__new__ has already filled `args` from the
    // positional arguments, so the base initialiser is not called.
    zm.def(
        "__init__", [](py::object self, py::object error) { self.attr(CVT_STR("error")) = error; },
        py::arg("self"), py::arg("error"));
    py::object zm_exception = zm.finish();

    define(m, "APIException", zm_exception, nullptr);
    py::object trade_exception = define(m, "TradeException", zm_exception, "交易API通用异常");
    define(m, "OrderException", trade_exception, nullptr);
}
