// Exercises the toolkit from Python; built as the private module corvane._toolkit_selftest.
#include "cvt/cvt.hpp"

namespace py = pybind11;

// Each function exposes one toolkit helper to Python, passing its arguments through and returning
// the result, so Python code can check the helper against what plain Python does.
CORVANE_MODULE(m) {
    cvt::def(
        m, "make_class",
        [](py::module_ scope, py::object base, py::object metaclass) {
            // The probe class is built in `scope` with `base` as its only base and `metaclass`,
            // which defaults to None.
            cvt::ClassBuilder cls(scope, "Probe", py::make_tuple(base), metaclass);
            cls.doc("A probe class.");
            cls.def(
                "__init__", [](py::object self, py::object value) { self.attr("_value") = value; },
                py::arg("self"), py::arg("value"));
            // "double" multiplies with Python's own operator, so any `_value` that supports `* 2`
            // works; a list, for example, comes back twice as long.
            cls.def(
                "double",
                [](py::object self) { return py::object(self.attr("_value")) * py::int_(2); },
                "Twice the value.");
            cls.def("noop", [](py::handle) {});
            // The property reads the `_value` stored by __init__; on an instance where __init__
            // never ran, it raises AttributeError.
            cls.def_property_readonly(
                "value", [](py::handle self) { return self.attr(CVT_STR("_value")); },
                "The stored value.");
            // "create" calls the class it is bound to, so when called on a subclass it returns an
            // instance of that subclass.
            cls.def_classmethod("create", [](py::object klass, py::object v) { return klass(v); });
            cls.def_static("add", [](py::object a, py::object b) { return a + b; });
            return cls.finish();
        },
        py::arg("scope"), py::arg("base"), py::arg("metaclass") = py::none());

    // A decorator that counts calls; its wrapper must bind like a function.
    cvt::def(m, "counted", [](py::object func) {
        // The wrapper and the returned object's `calls` attribute share one list; each call
        // appends its positional-argument tuple before `func` runs, and keyword arguments are not
        // recorded.
        py::object calls = py::list();
        py::object w = cvt::wraps(func, [func, calls](py::args args, py::kwargs kwargs) {
            calls.attr("append")(args);
            return func(*args, **kwargs);
        });
        w.attr("calls") = calls;
        return w;
    });

    cvt::def(m, "raise_api",
             [](py::object message) { cvt::raise(cvt::exception_type("APIException"), message); });
    cvt::def(m, "lookup", [](std::string module, std::string name) {
        return cvt::lookup(module.c_str(), name.c_str());
    });
    cvt::def(m, "to_ns", [](py::object v) { return cvt::to_ns(v); });
    cvt::def(m, "ns_to_timestamp", [](std::int64_t ns) { return cvt::ns_to_timestamp(ns); });
    cvt::def(m, "to_date8", [](py::object v) { return cvt::to_date8(v); });

    // Parameters of every kind, returned as the def would see them.
    cvt::def(
        m, "signature_probe",
        [](py::object a, py::object b, py::args rest, py::object c, py::object d, py::kwargs kw) {
            // The tuple shows where each argument lands: extra positionals in `rest`, keywords not
            // named a to d in `kw`.
            return py::make_tuple(a, b, rest, c, d, kw);
        },
        py::arg("a"), py::arg("b") = 2, py::arg("c"), py::arg("d") = 4);
    cvt::def(
        m, "plain_probe", [](py::object a, py::object b) { return py::make_tuple(a, b); },
        py::arg("a"), py::arg("b") = 2);
    cvt::def(
        m, "typed_probe", [](std::int64_t n, std::string s) { return py::make_tuple(n, s); },
        py::arg("n"), py::arg("s"));
    // These probes take narrow C types, so Python can see how values outside each type, such as
    // 2**31 for int32_probe or -1 for uint64_probe, are treated.
    cvt::def(m, "float_probe", [](double x) { return x; }, py::arg("x"));
    cvt::def(m, "int32_probe", [](int n) { return n; }, py::arg("n"));
    cvt::def(m, "uint64_probe", [](std::uint64_t n) { return n; }, py::arg("n"));

    // A first-use site whose object Python code makes (and may drop the GIL meanwhile).
    cvt::def(
        m, "once_probe",
        [](py::object make) { return py::reinterpret_borrow<py::object>(CVT_ONCE(make())); },
        py::arg("make"));
}
