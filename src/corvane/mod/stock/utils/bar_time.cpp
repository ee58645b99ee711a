// A date and time that also carries the label of the bar it stands for.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/unpack.hpp"

namespace py = pybind11;

namespace {

// The order matches datetime's positional arguments. Indices 3 to 5 are hour, minute and second,
// which make_dt relies on.
const char *const kFields[] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};

// datetime.datetime is imported once and cached in the static OnceObject for the rest of the
// process.
py::object datetime_type() {
    static cvt::OnceObject storage;
    return py::reinterpret_borrow<py::object>(storage.get(
        [] { return cvt::get_attr(py::module_::import("datetime"), CVT_STR("datetime")); }));
}

// Converts with int(): "09" becomes 9 and 7.9 becomes 7.
py::object to_int(py::handle value) { return cvt::steal(PyNumber_Long(value.ptr())); }

// args[0] is the class. The label is keyword-only and never reaches the base constructor;
// the caller's dict may be handed over as is, so it is copied before the label comes out.
py::object new_(py::args args, py::kwargs kwargs) {
    py::dict kw(kwargs);
    py::object bar_name = cvt::get_attr(kw, CVT_STR("pop"))("bar_name", py::none());
    // Everything except bar_name, including the class in args[0], goes to datetime.__new__.
    // bar_name defaults to None and is attached afterwards as a plain attribute.
    py::object self = cvt::get_attr(datetime_type(), CVT_STR("__new__"))(*args, **kw);
    cvt::set_attr(self, CVT_STR("bar_name"), bar_name);
    return self;
}

// None keeps the current component. The tzinfo default of True means "keep mine", so an explicit
// tzinfo=None clears it. For example, replace(hour=9) keeps the date and the other time fields.
py::object replace(py::object self, py::object year, py::object month, py::object day,
                   py::object hour, py::object minute, py::object second, py::object microsecond,
                   py::object tzinfo) {
    py::object given[] = {year, month, day, hour, minute, second, microsecond};
    py::tuple values(8);
    for (size_t i = 0; i < 7; ++i)
        values[i] = given[i].is_none() ? self.attr(kFields[i]) : given[i];
    values[7] = tzinfo.ptr() == Py_True ? cvt::get_attr(self, CVT_STR("tzinfo")) : tzinfo;
    // Calling type(self) rebuilds through the subclass's __new__, which sets bar_name to None, so
    // the original label is copied on afterwards.
    py::object out = py::type::handle_of(self)(*values);
    cvt::set_attr(out, CVT_STR("bar_name"), cvt::get_attr(self, CVT_STR("bar_name")));
    return out;
}

// The date comes from dt. The time comes from delta as "HH:MM:SS", so "09:31:00" gives 9, 31 and
// 0, or otherwise from dt. Microsecond is never passed, so it takes the constructor's default.
py::object make_dt(py::object cls, py::object dt, py::object delta, py::object bar_name) {
    py::dict kw;
    kw[CVT_STR("year")] = cvt::get_attr(dt, CVT_STR("year"));
    kw[CVT_STR("month")] = cvt::get_attr(dt, CVT_STR("month"));
    kw[CVT_STR("day")] = cvt::get_attr(dt, CVT_STR("day"));
    if (cvt::truthy(delta)) {
        py::list parts = cvt::get_attr(delta, CVT_STR("split"))(":");
        // The split must yield exactly three parts. "09:31" fails at this step.
        cvt::check_unpack(parts.size(), 3);
        for (size_t i = 0; i < 3; ++i)
            kw[kFields[3 + i]] = to_int(parts[i]);
    } else {
        // A failing truth test of delta leaves a pending Python error instead of throwing. It is
        // raised here rather than falling into the dt branch.
        if (PyErr_Occurred())
            throw py::error_already_set();
        for (size_t i = 3; i < 6; ++i)
            kw[kFields[i]] = to_int(dt.attr(kFields[i]));
    }
    kw[CVT_STR("bar_name")] = bar_name;
    return cls(**kw);
}

} // namespace

CORVANE_MODULE(m) {
    cvt::ClassBuilder cls(m, "DateTime", py::make_tuple(datetime_type()));
    cls.def_static("__new__", &new_);
    cls.def("replace", &replace, py::arg("self"), py::arg("year") = py::none(),
            py::arg("month") = py::none(), py::arg("day") = py::none(),
            py::arg("hour") = py::none(), py::arg("minute") = py::none(),
            py::arg("second") = py::none(), py::arg("microsecond") = py::none(),
            py::arg("tzinfo") = true);
    cls.def_classmethod("make_dt", &make_dt, py::arg("cls"), py::arg("dt"),
                        py::arg("delta") = py::none(), py::arg("bar_name") = py::none());
    cls.finish();
}
