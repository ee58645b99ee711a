// Helpers shared by the engine's model objects (orders, trades): class-wide id sequences and
// enum members persisted by name.
#pragma once
#include "cvt/cvt.hpp"

#include <initializer_list>

namespace cvt {
namespace py = pybind11;

// The next value of the iterator held by the class attribute `attr` of `cls`. When the
// attribute is missing or drawing from it fails with an ordinary exception, a fresh iterator
// from `make_iter()` is stored on `cls` itself and its first value returned.
py::object next_class_id(py::handle cls, py::handle attr, py::handle make_iter);

// `member.name`; None has no name, so an unset member raises AttributeError.
py::object enum_name(py::handle member);
// `member.name`, or None for None.
py::object enum_name_or_none(py::handle member);
// `enum_class.__members__[name]` (KeyError for an unknown name).
py::object enum_member(py::handle enum_class, py::handle name);

// An __init__ that sets each of `fields` to None, in order. `fields` must be string literals.
void def_none_fields_init(ClassBuilder &cls, std::initializer_list<const char *> fields);
// A read-only property returning the instance attribute `field` (a string literal).
void def_field_property(ClassBuilder &cls, const char *name, const char *field);
// The static helpers _enum_to_str(v) and _str_to_enum(enum_class, s).
void def_enum_state_helpers(ClassBuilder &cls);
// The state conversions through the object's own helpers (a subclass may replace them):
// `self._enum_to_str(member)`, None for None; `self._str_to_enum(enum_class, name)`.
py::object state_name(py::handle self, py::handle member);
py::object state_name_or_none(py::handle self, py::handle member);
py::object state_member(py::handle self, py::handle enum_class, py::handle name);
// None when `state[key]` is None, else `self._str_to_enum(enum_class, state[key])`: the key
// is read again for the conversion, as that expression reads it.
py::object state_member_or_none(py::handle self, py::handle enum_class, py::handle state,
                                py::handle key);

// The host's `item in container`.
bool contains(py::handle container, py::handle item);

} // namespace cvt
