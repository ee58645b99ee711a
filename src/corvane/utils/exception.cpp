// The exception family of the SDK client and the trading APIs.
#include "cvt/args.hpp"
#include "cvt/cvt.hpp"

namespace py = pybind11;

namespace {

// Stores the message as given. BaseException.__new__ has already filled `args` from the
// positional arguments, so the base initialiser is not called. Sorted by hand so that a
// wrong call reads like the interpreter's own for a def.
PyObject *zm_exception_init(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const char *const params[] = {"self", "error"};
#if PY_VERSION_HEX >= 0x030A0000
    static const cvt::Signature sig{"ZMException.__init__", params, 2, 2};
#else
    static const cvt::Signature sig{"__init__", params, 2, 2};
#endif
    PyObject *a[2];
    if (!cvt::parse_args(sig, args, nargs, kwnames, a))
        return nullptr;
    if (PyObject_SetAttrString(a[0], "error", a[1]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef init_def = {"__init__", reinterpret_cast<PyCFunction>(
                                        reinterpret_cast<void (*)()>(zm_exception_init)),
                        METH_FASTCALL | METH_KEYWORDS, nullptr};

py::object define(py::module_ &m, const char *name, py::object base, const char *doc) {
    cvt::ClassBuilder cls(m, name, py::make_tuple(base));
    cls.doc(doc);
    return cls.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::ClassBuilder zm(m, "ZMException", py::make_tuple(py::handle(PyExc_Exception)));
    zm.attr("__init__", cvt::as_method(cvt::builtin(m, init_def)));
    py::object zm_exception = zm.finish();

    define(m, "APIException", zm_exception, nullptr);
    py::object trade_exception = define(m, "TradeException", zm_exception, "交易API通用异常");
    define(m, "OrderException", trade_exception, nullptr);
}
