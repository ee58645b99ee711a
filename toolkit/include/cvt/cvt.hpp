// The toolkit: real Python classes whose methods are C++, callable wrappers that bind as
// methods, the system's exceptions, collaborators looked up at call time, time conversions.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/function.hpp"
#include "cvt/names.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace cvt {
namespace py = pybind11;

// Wraps a callable that is not a toolkit function so that it binds `self` when read through
// an instance, like a def (toolkit functions already do).
py::object as_method(py::handle fn);

// builtins.property over C++ getter/setter; doc None takes the getter's doc. Toolkit
// functions made without parameter names get (self) and (self, value), as defs have them.
py::object make_property(py::handle getter, py::handle setter, py::handle doc);

// Builds a class through its metaclass, like a class statement: the namespace comes from
// the metaclass's __prepare__, every member is put in before the class is created (ABCMeta
// and enum metaclasses read the namespace at creation), then __module__ and __qualname__.
class ClassBuilder {
  public:
    // `scope` is the module (or the enclosing class) that receives the class.
    ClassBuilder(py::handle scope, const char *name, py::tuple bases = py::tuple(),
                 py::object metaclass = py::none());

    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        return attr(name, member(name, function(name, std::forward<F>(f), extra...), "self"));
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        return attr(name, wrap_static(member(name, function(name, std::forward<F>(f), extra...))));
    }
    // The function receives the class as its first argument.
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        return attr(name, wrap_classmethod(
                              member(name, function(name, std::forward<F>(f), extra...), "cls")));
    }
    // The property calls the getter (and setter) directly, without a bound method.
    template <typename G>
    ClassBuilder &def_property_readonly(const char *name, G &&getter, const char *doc = nullptr) {
        return attr(name, make_property(member(name, function(name, std::forward<G>(getter))),
                                        py::none(), doc_object(doc)));
    }
    template <typename G, typename S>
    ClassBuilder &def_property(const char *name, G &&getter, S &&setter,
                               const char *doc = nullptr) {
        return attr(name, make_property(member(name, function(name, std::forward<G>(getter))),
                                        member(name, function(name, std::forward<S>(setter))),
                                        doc_object(doc)));
    }
    ClassBuilder &attr(const char *name, py::object value);
    // nullptr leaves the doc unset (None for a plain class).
    ClassBuilder &doc(const char *text);
    ClassBuilder &qualname(const std::string &qualname);
    py::object &ns() { return ns_; }

    // Creates the class, binds it in the scope under its name and returns it.
    py::object finish();

  private:
    // A function of the class body: its __module__ and __qualname__ read as a def's there.
    // A body given without parameter names and taking just the leading parameters (the
    // instance, or the class) gets these names, as a def has them.
    py::object member(const char *name, py::object fn, const char *first = nullptr);
    static py::object wrap_static(py::handle fn);
    static py::object wrap_classmethod(py::handle fn);
    static py::object doc_object(const char *doc);

    py::object scope_;
    std::string name_;
    std::string qualname_;
    py::tuple bases_;
    py::object meta_;
    py::object ns_;
};

// A callable object that binds as a method (it has __get__) and carries a __dict__, so it
// takes functools.update_wrapper. Decorators return these. `fn` takes (py::args,
// py::kwargs), or cvt::Arguments to pass the call's arguments on as they came.
using Callable = std::function<py::object(py::args, py::kwargs)>;
template <typename F> py::object make_wrapper(F &&fn) {
    return function("wrapper", std::forward<F>(fn));
}
void update_wrapper(py::handle wrapper, py::handle wrapped);
// make_wrapper, then functools.update_wrapper(wrapper, wrapped).
template <typename F> py::object wraps(py::handle wrapped, F &&fn) {
    py::object w = make_wrapper(std::forward<F>(fn));
    update_wrapper(w, wrapped);
    return w;
}

// Raises `value` when it is an instance of `type`, else `type(value)` with `value` as its one
// argument.
[[noreturn]] void raise(py::handle type, py::handle value);
[[noreturn]] void raise(py::handle type, const std::string &message);
// The system's exception classes of corvane.utils.exception, by name.
py::object exception_type(const char *name);

// `module.name`, looked up on every call so that tests and callers can replace it.
py::object lookup(const char *module, const char *name);
// The same with interned names: lookup(CVT_STR("time"), CVT_STR("sleep")).
py::object lookup(py::handle module, py::handle name);

// Time conversions. Nanoseconds since the epoch, as pandas timestamps hold them.
std::int64_t to_ns(py::handle value);        // int, Timestamp, datetime, datetime64, text
py::object ns_to_timestamp(std::int64_t ns); // pandas.Timestamp
std::string to_date8(py::handle value);      // "%Y%m%d" of a date-like value

} // namespace cvt

namespace cvt::detail {
// Runs a module body with signature lines off. A Python error raised by the body fails the
// import unchanged, as it would from a Python module's body (pybind11's own entry wraps it
// in ImportError("initialization failed")).
PyObject *init_module(pybind11::module_ &m, void (*body)(pybind11::module_ &));
// Functions made from now on have this __module__.
void set_module_name(pybind11::handle name);
} // namespace cvt::detail

// One more expansion step, so the build's module name is expanded before it is pasted.
#define CVT_PLUGIN_IMPL(name) PYBIND11_PLUGIN_IMPL(name)

// Module entry: CORVANE_MODULE(m) { ... }. The module name comes from the build; function
// signatures are left out of docstrings so documented texts stay exact.
#define CORVANE_MODULE(m)                                                                          \
    static ::pybind11::module_::module_def cvt_module_def;                                         \
    static void cvt_module_body(pybind11::module_ &);                                              \
    CVT_PLUGIN_IMPL(CORVANE_MODNAME) {                                                             \
        PYBIND11_CHECK_PYTHON_VERSION                                                              \
        PYBIND11_ENSURE_INTERNALS_READY                                                            \
        auto cvt_module = ::pybind11::module_::create_extension_module(                            \
            PYBIND11_TOSTRING(CORVANE_MODNAME), nullptr, &cvt_module_def);                         \
        return ::cvt::detail::init_module(cvt_module, &cvt_module_body);                           \
    }                                                                                              \
    static void cvt_module_body(pybind11::module_ &m)
