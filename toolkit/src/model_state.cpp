#include "cvt/model_state.hpp"

#include "cvt/call.hpp"
#include "cvt/field_property.hpp"

#include <vector>

namespace cvt {

namespace {
// The host's next(): TypeError for a non-iterator, StopIteration when exhausted.
py::object host_next(py::handle it) {
    if (!PyIter_Check(it.ptr()))
        throw py::type_error(std::string("'") + Py_TYPE(it.ptr())->tp_name +
                             "' object is not an iterator");
    PyObject *value = PyIter_Next(it.ptr());
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}
} // namespace

py::object next_class_id(py::handle cls, py::handle attr, py::handle make_iter) {
    // make_iter() runs Python code, during which another thread may replace the iterator too;
    // storing ours over it would hand out its ids a second time. A thread that finds the
    // attribute changed meanwhile draws from the new iterator instead (once: an attribute
    // that changes at every read is then replaced as before).
    for (int attempt = 0;; ++attempt) {
        py::object current; // held, so its address is not reused while compared
        try {
            current = cls.attr(attr);
            return host_next(current);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception))
                throw;
        } catch (py::type_error &) {
        }
        py::object fresh = make_iter();
        if (attempt == 0) {
            auto now = py::reinterpret_steal<py::object>(PyObject_GetAttr(cls.ptr(), attr.ptr()));
            if (!now) {
                if (!PyErr_ExceptionMatches(PyExc_Exception))
                    throw py::error_already_set();
                PyErr_Clear();
            }
            if (!now.is(current))
                continue;
        }
        cls.attr(attr) = fresh;
        return host_next(fresh);
    }
}

py::object enum_name(py::handle member) { return cvt::get_attr(member, CVT_STR("name")); }

py::object enum_name_or_none(py::handle member) {
    return member.is_none() ? py::object(py::none()) : cvt::enum_name(member);
}

py::object enum_member(py::handle enum_class, py::handle name) {
    return cvt::get_attr(enum_class, CVT_STR("__members__"))[name];
}

void def_none_fields_init(ClassBuilder &cls, std::initializer_list<const char *> fields) {
    std::vector<py::object> names;
    for (const char *field : fields)
        names.push_back(interned(field));
    cls.def("__init__", [names = std::move(names)](py::handle self) {
        for (const py::object &field : names)
            set_attr(self, field, Py_None);
    });
}

void def_field_property(ClassBuilder &cls, const char *name, const char *field) {
    py::str key = interned(field);
    cls.def_property_readonly(
        name, [key](py::handle self) { return steal(PyObject_GetAttr(self.ptr(), key.ptr())); });
    // The same getter; instance reads skip calling it.
    py::object plain = get_item(cls.ns(), py::str(name));
    cls.attr(name, field_property(get_attr(plain, CVT_STR("fget")), key));
}

void def_enum_state_helpers(ClassBuilder &cls) {
    cls.def_static("_enum_to_str", &enum_name, py::arg("v"));
    cls.def_static("_str_to_enum", &enum_member, py::arg("enum_class"), py::arg("s"));
}

py::object state_name(py::handle self, py::handle member) {
    return cvt::invoke_method(self, CVT_STR("_enum_to_str"), member);
}

py::object state_name_or_none(py::handle self, py::handle member) {
    return member.is_none() ? py::object(py::none()) : state_name(self, member);
}

py::object state_member(py::handle self, py::handle enum_class, py::handle name) {
    return cvt::invoke_method(self, CVT_STR("_str_to_enum"), enum_class, name);
}

py::object state_member_or_none(py::handle self, py::handle enum_class, py::handle state,
                                py::handle key) {
    if (py::object(state[key]).is_none())
        return py::none();
    return state_member(self, enum_class, py::object(state[key]));
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

} // namespace cvt
