/*
 * Builds Python classes from C++ the way a class statement does. The ClassBuilder constructor
 * picks the most derived metaclass of the bases, asks its __prepare__ (when present) for the
 * namespace, and sets __module__ from the enclosing scope. attr, doc and qualname then fill the
 * namespace or change the qualified name, and finish calls the metaclass and binds the class in
 * its scope. member gives functions the module and qualified name they would have inside the class
 * body, and the wrap helpers make static, class or instance methods.
 */
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"

namespace cvt {

py::object as_method(py::handle fn) {
    PyObject *m = PyInstanceMethod_New(fn.ptr());
    if (!m)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object make_property(py::handle getter, py::handle setter, py::handle doc) {
    // Accessors made without parameter names read as a def's: (self) and (self, value).
    if (getter && detail::is_function(getter))
        detail::name_parameters(*detail::record_of(getter.ptr()), {"self", nullptr});
    if (setter && detail::is_function(setter))
        detail::name_parameters(*detail::record_of(setter.ptr()), {"self", "value"});
    // PyProperty_Type is a static type object, so a borrowed handle to it stays valid; the
    // property is always made without a deleter.
    static py::handle property_type = reinterpret_cast<PyObject *>(&PyProperty_Type);
    return property_type(getter, setter, py::none(), doc);
}

namespace {
// The most derived metaclass of the bases, as a class statement finds it.
py::object calculate_meta(py::object meta, const py::tuple &bases) {
    // A metaclass that is not a type (a function, say) is called as it is, as a class
    // statement does.
    if (!meta.is_none() && !PyType_Check(meta.ptr()))
        return meta;
    py::object winner =
        meta.is_none()
            ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))
            : meta;
    // E.g. with no metaclass and bases (A, B), where type(A) is type and type(B) is M: winner
    // starts as type, A changes nothing, and M replaces it as a subclass of type. Two unrelated
    // metaclasses raise the TypeError.
    for (auto base : bases) {
        py::object base_meta =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(winner.ptr()),
                             reinterpret_cast<PyTypeObject *>(base_meta.ptr())))
            continue;
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(base_meta.ptr()),
                             reinterpret_cast<PyTypeObject *>(winner.ptr()))) {
            winner = base_meta;
            continue;
        }
        throw py::type_error("metaclass conflict: the metaclass of a derived class must be a "
                             "(non-strict) subclass of the metaclasses of all its bases");
    }
    return winner;
}

std::string scope_module(py::handle scope) {
    if (PyModule_Check(scope.ptr()))
        return py::str(cvt::get_attr(scope, CVT_STR("__name__")));
    return py::str(cvt::get_attr(scope, CVT_STR("__module__")));
}
} // namespace

ClassBuilder::ClassBuilder(py::handle scope, const char *name, py::tuple bases,
                           py::object metaclass)
    : scope_(py::reinterpret_borrow<py::object>(scope)), name_(name), bases_(std::move(bases)) {
    // No bases means object, as for `class C:`.
    if (bases_.empty())
        bases_ = py::make_tuple(
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    // Directly in a module the qualified name is the bare name; inside a class it becomes e.g.
    // "Outer.Inner".
    qualname_ =
        PyModule_Check(scope.ptr())
            ? name_
            : std::string(py::str(cvt::get_attr(scope, CVT_STR("__qualname__")))) + "." + name_;
    meta_ = calculate_meta(std::move(metaclass), bases_);
    // __prepare__ gets only (name, bases), with no keyword arguments; without it the namespace is
    // a plain dict.
    if (py::hasattr(meta_, "__prepare__"))
        ns_ = cvt::invoke_method(meta_, CVT_STR("__prepare__"), name_, bases_);
    else
        ns_ = py::dict();
    ns_[CVT_STR("__module__")] = py::str(scope_module(scope));
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    // A function made for this class body (by name only so far) reads as defined in it.
    if (detail::is_function(value) &&
        py::str(cvt::get_attr(value, CVT_STR("__qualname__"))).equal(py::str(name)))
        member(name, value);
    ns_[py::str(name)] = std::move(value);
    return *this;
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    if (text)
        ns_[CVT_STR("__doc__")] = py::str(text);
    return *this;
}

ClassBuilder &ClassBuilder::qualname(const std::string &qualname) {
    qualname_ = qualname;
    return *this;
}

// __qualname__ is written only here, so a qualname() call before finish still counts; functions
// already passed through member keep the qualified name current at that time.
py::object ClassBuilder::finish() {
    ns_[CVT_STR("__qualname__")] = py::str(qualname_);
    py::object cls = meta_(name_, bases_, ns_);
    scope_.attr(py::str(name_)) = cls;
    return cls;
}

py::object ClassBuilder::member(const char *name, py::object fn, const char *first) {
    if (first && detail::is_function(fn))
        detail::name_parameters(*detail::record_of(fn.ptr()), {first});
    // Functions take __module__ from the namespace, so they match the module set in the
    // constructor.
    py::setattr(fn, CVT_STR("__module__"), ns_[CVT_STR("__module__")]);
    // E.g. class qualname "Outer.Inner" and name "run" give "Outer.Inner.run".
    set_qualname(fn, qualname_ + "." + name);
    return fn;
}

py::object ClassBuilder::wrap_static(py::handle fn) {
    PyObject *s = PyStaticMethod_New(fn.ptr());
    if (!s)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object ClassBuilder::wrap_classmethod(py::handle fn) {
    PyObject *c = PyClassMethod_New(fn.ptr());
    if (!c)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(c);
}

py::object ClassBuilder::doc_object(const char *doc) {
    // A null doc becomes None, meaning no docstring.
    return doc ? py::object(py::str(doc)) : py::object(py::none());
}

} // namespace cvt
