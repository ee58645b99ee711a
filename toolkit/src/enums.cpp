#include "cvt/enums.hpp"
#include "cvt/names.hpp"

namespace cvt {

py::object make_enum(py::module_ &scope, const char *name,
                     std::initializer_list<std::pair<const char *, long>> members) {
    py::list items;
    for (const auto &[member, value] : members)
        items.append(py::make_tuple(member, value));
    py::object cls = py::module_::import("enum").attr(CVT_STR("Enum"))(
        name, items, py::arg("module") = scope.attr(CVT_STR("__name__")),
        py::arg("qualname") = name);
    scope.attr(name) = cls;
    return cls;
}

} // namespace cvt
