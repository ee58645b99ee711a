/*
 * Creates an enum.Enum class from name/value pairs through the functional API, gives it the scope
 * module's name and a plain qualname, and binds it as an attribute of that module.
 */
#include "cvt/enums.hpp"
#include "cvt/call.hpp"
#include "cvt/names.hpp"

namespace cvt {

py::object make_enum(py::module_ &scope, const char *name,
                     std::initializer_list<std::pair<const char *, long>> members) {
    py::list items;
    for (const auto &[member, value] : members)
        items.append(py::make_tuple(member, value));
    py::object cls = cvt::get_attr(py::module_::import("enum"), CVT_STR("Enum"))(
        name, items, py::arg("module") = cvt::get_attr(scope, CVT_STR("__name__")),
        py::arg("qualname") = name);
    scope.attr(name) = cls;
    return cls;
}

} // namespace cvt
