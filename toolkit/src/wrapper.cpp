#include "cvt/cvt.hpp"

namespace cvt {
namespace {

struct Wrapper {
    Callable fn;
};

// One wrapper type per extension module (module-local), registered on first use.
py::handle wrapper_type() {
    static py::handle type;
    if (!type) {
        py::object scope = py::module_::import("types").attr("SimpleNamespace")();
        scope.attr("__name__") = "corvane";
        py::options opts;
        opts.disable_function_signatures();
        py::class_<Wrapper> cls(scope, "function_wrapper", py::module_local(), py::dynamic_attr());
        cls.def("__call__",
                [](Wrapper &self, py::args args, py::kwargs kwargs) {
                    return self.fn(std::move(args), std::move(kwargs));
                })
            .def(
                "__get__",
                [](py::object self, py::object obj, py::object) -> py::object {
                    if (obj.is_none())
                        return self;
                    return py::reinterpret_steal<py::object>(PyMethod_New(self.ptr(), obj.ptr()));
                },
                py::arg("obj"), py::arg("objtype") = py::none())
            .def("__repr__", [](py::object self) {
                py::object name = py::getattr(self, "__qualname__", py::none());
                if (name.is_none())
                    name = py::getattr(self, "__name__", py::str("wrapper"));
                return py::str("<function {} at {}>")
                    .format(name, py::str("0x{:x}").format(reinterpret_cast<std::uintptr_t>(self.ptr())));
            });
        type = cls.release();
    }
    return type;
}

} // namespace

py::object make_wrapper(Callable fn) {
    wrapper_type();
    return py::cast(Wrapper{std::move(fn)});
}

py::object wraps(py::handle wrapped, Callable fn) {
    py::object w = make_wrapper(std::move(fn));
    py::module_::import("functools").attr("update_wrapper")(w, wrapped);
    return w;
}

} // namespace cvt
