// Abstract bases of the host's abc module for classes built with ClassBuilder.
#pragma once
#include "cvt/cvt.hpp"

namespace cvt {

// six.with_metaclass(abc.ABCMeta, object): given to ClassBuilder as the only base, it makes
// an ABCMeta class whose base is object, as a class statement over it does.
py::object abc_base();

// Raises NotImplementedError, the class without a message.
[[noreturn]] void raise_not_implemented();

namespace detail {
py::object make_abstract(py::object fn);
template <typename> using as_object = py::object;
} // namespace detail

// An operation declared with abc.abstractmethod: put it into the namespace of an ABCMeta
// class, which then refuses to instantiate until a subclass overrides it. Its body raises
// NotImplementedError. `params` are the py::arg of the arguments after self.
template <typename... Params>
py::object abstract_method(const char *name, const Params &...params) {
    auto body = [](py::object, detail::as_object<Params>...) -> py::object {
        raise_not_implemented();
    };
    return detail::make_abstract(function(name, body, py::arg("self"), params...));
}

} // namespace cvt
