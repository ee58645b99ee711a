// A stand-in for a module, class or function named by a dotted path, imported on first use.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"

namespace py = pybind11;

namespace {

py::object resolve(py::object self) {
    py::object path = cvt::get_attr(self, CVT_STR("module_path"));
    py::dict cache = cvt::get_attr(self, CVT_STR("IMPORTED_MODULE"));
    if (cache.contains(path))
        return cache[path];
    py::list parts = cvt::get_attr(path, CVT_STR("split"))(".");
    // Only the first component is imported; the rest are attribute lookups.
    py::object target =
        cvt::get_attr(py::module_::import("builtins"), CVT_STR("__import__"))(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i)
        target = py::getattr(target, parts[i]);
    cache[path] = target;
    return target;
}

void init(py::object self, py::object module_path) {
    cvt::set_attr(self, CVT_STR("module_path"), module_path);
}

py::object getattr_(py::object self, py::object func_name) {
    return py::getattr(resolve(self), func_name);
}

py::object call(py::object self, py::args args, py::kwargs kwargs) {
    return cvt::call(resolve(self), args, kwargs);
}

} // namespace

CORVANE_MODULE(m) {
    cvt::ClassBuilder cls(m, "DeferredImport");
    cls.attr("IMPORTED_MODULE", py::dict());
    cls.def("__init__", &init, py::arg("self"), py::arg("module_path"));
    cls.def_property_readonly("module", &resolve);
    cls.def("__getattr__", &getattr_, py::arg("self"), py::arg("func_name"));
    cls.def("__call__", &call, py::arg("self"));
    cls.finish();
}
