// An ORM query as one MySQL text with its bound values written in place.
#include "normalize.hpp"

namespace normalize {

namespace {

// A MySQL string literal: neither a quote nor a backslash in the value can end it.
py::str quote(py::handle text) {
    // The order of the two replacements doesn't matter, since the second adds no backslashes; e.g.
    // it's becomes 'it''s' and a\b becomes 'a\\b'.
    py::object escaped = py::reinterpret_borrow<py::object>(text)
                             .attr(CVT_STR("replace"))("\\", "\\\\")
                             .attr(CVT_STR("replace"))("'", "''");
    return py::str("'{0}'").format(escaped);
}

// datetime.datetime subclasses date, so full timestamps are quoted by this test as well.
bool is_date_or_time(py::handle value) {
    py::object dt = global(CVT_STR("datetime"));
    return PyObject_IsInstance(value.ptr(), py::make_tuple(cvt::get_attr(dt, CVT_STR("date")),
                                                           cvt::get_attr(dt, CVT_STR("time")))
                                                .ptr()) == 1;
}

// The query is compiled with the MySQL dialect, and each bound value is turned into literal text
// in placeholder order. The compiled string's placeholders are then filled by one % formatting.
py::object dt_replace_compile(py::object query, py::object fields, py::object str_mat) {
    py::object dialect = cvt::invoke_method(global(CVT_STR("mysql_dialetct")), CVT_STR("dialect"));
    py::object statement =
        cvt::get_attr(cvt::invoke_method(query, CVT_STR("with_labels")), CVT_STR("statement"));
    py::object compiled =
        cvt::invoke_method(global(CVT_STR("compiler")), CVT_STR("SQLCompiler"), dialect, statement);
    // Older releases compile on request; newer ones already did in the constructor.
    py::object compile = py::getattr(compiled, "compile", py::none());
    if (!compile.is_none())
        compile();

    // positiontup lists the bind names in the order of their placeholders, and params maps each
    // name to its value.
    py::object params = cvt::get_attr(compiled, CVT_STR("params"));
    py::object names = cvt::get_attr(compiled, CVT_STR("positiontup"));
    py::list values;
    for (py::handle name : names) {
        py::object value = params[name];
        if (PyUnicode_Check(value.ptr())) {
            // fields is passed to startswith, so it may be a tuple of prefixes. With fields
            // ('date',), the name date_1 and the value '20210104' give '2021-01-04' under the
            // default format.
            if (truthy(cvt::invoke_method(name, CVT_STR("startswith"), fields)))
                value = global(CVT_STR("pd"))
                            .attr(CVT_STR("Timestamp"))(value)
                            .attr(CVT_STR("strftime"))(str_mat);
            value = quote(value);
        } else if (value.is_none()) {
            // NULL stays bare; quoting it would make it a string.
            value = py::str("NULL");
        } else if (is_date_or_time(value)) {
            // Unquoted, MySQL would read 2021-01-04 as the number 2016.
            value = quote(py::str(steal(PyObject_Str(value.ptr()))));
        }
        // Numbers and other values go in as they are, so % formatting writes their str() form.
        values.append(value);
    }
    return steal(PyNumber_Remainder(cvt::get_attr(compiled, CVT_STR("string")).ptr(),
                                    py::tuple(values).ptr()));
}

} // namespace

void def_dt_replace_compile(py::module_ &m) {
    // The default str_mat yields 2021-01-04.
    cvt::def(m, "dt_replace_compile", &dt_replace_compile,
             "编译sqlachemy语句,替换其中的date为适配格式\n"
             "    query: sqlalchemy query对象\n"
             "    field: 需要检查date的字段, tuple对象('date')\n"
             "    str_mat: 替换的date格式\n"
             "    ",
             py::arg("query"), py::arg("fields"), py::arg("str_mat") = "%Y-%m-%d");
}

} // namespace normalize
