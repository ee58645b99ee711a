// Query texts over the research tables, written in expression syntax: columns whose
// comparisons and methods return condition texts, and a query that renders them.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

#include <string>

namespace py = pybind11;

namespace {

using cvt::global;
using cvt::steal;

// Each name becomes a module attribute holding StrModel(name) and is listed in __all__, so
// `income.revenue` resolves through StrModel.__getattr__ to a column of the income table.
constexpr const char *kTables[] = {
    "bonus",     "valuation",   "balance",       "cashflow",  "income",
    "profit_report", "profit_forecast", "operating", "debtrepay", "profit",
    "growth",    "cashflow_sq", "income_sq",     "profit_sq", "growth_sq",
    "asharevalue", "ashareoperate", "asharedebt", "ashareprofit"};

// The query text is evaluated by another component: a text value is written between single
// quotes with its quotes and backslashes escaped, so it can never end its literal.
py::object quoted(py::handle text) {
    // Any object is turned into its str first; e.g. O'Brien becomes 'O\'Brien', with a backslash
    // before the inner quote.
    std::string s = py::str(text);
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    out += '\'';
    return py::str(out);
}

// Strings are tested before Iterable because a str is itself iterable and would otherwise be split
// into characters. top is 1 for a value written straight into a condition and 0 for list items;
// those stay bare strings, and formatting the list uses its repr, so in_(["a", "b"]) renders as
// ['a', 'b'].
py::object encode(py::object self, py::object o, py::object top) {
    if (PyUnicode_Check(o.ptr()))
        return cvt::truthy(top) ? quoted(o) : py::str(o);
    // None and the two bools pass through unchanged, so format writes them unquoted as None, True
    // and False.
    if (o.is_none() || o.ptr() == Py_True || o.ptr() == Py_False)
        return o;
    // Numbers also pass unchanged and format writes their str, e.g. 5 or 2.5.
    if (py::isinstance(o, global(CVT_STR("numbers")).attr(CVT_STR("Number"))))
        return o;
    if (py::isinstance(o, global(CVT_STR("Iterable")))) {
        py::list out;
        py::object zero = py::int_(0);
        py::object enc = self.attr(CVT_STR("_encode"));
        for (auto item : o)
            out.append(enc(item, zero));
        return std::move(out);
    }
    // Anything else, such as a date, is written as its str, quoted only at top level.
    return cvt::truthy(top) ? quoted(py::str(o)) : py::str(o);
}

// Builds the text from name (the table), key (the column) and, for the binary forms, the encoded
// operand; e.g. income.revenue > 5 gives income.revenue>5.
py::object column_text(py::handle self, const char *format, py::handle obj = py::handle()) {
    py::object name = self.attr(CVT_STR("name"));
    py::object key = self.attr(CVT_STR("key"));
    if (!obj)
        return py::str(format).format(name, key);
    return py::str(format).format(name, key, self.attr(CVT_STR("_encode"))(obj));
}

// Format is a non-type template argument, so it must be a character array with static storage;
// hence the named constexpr arrays below instead of string literals.
template <const char *Format>
py::object binary(py::object self, py::object obj) {
    return column_text(self, Format, obj);
}

template <const char *Format>
py::object unary(py::object self) {
    return column_text(self, Format);
}

// kStr is also what str(column) yields, e.g. income.revenue, which is how a column serves as a
// query field.
constexpr char kStr[] = "{}.{}";
constexpr char kEq[] = "{}.{}=={}";
constexpr char kNe[] = "{}.{}!={}";
constexpr char kLt[] = "{}.{}<{}";
constexpr char kGt[] = "{}.{}>{}";
constexpr char kLe[] = "{}.{}<={}";
constexpr char kGe[] = "{}.{}>={}";
constexpr char kIn[] = "{}.{}.in_({})";
constexpr char kIs[] = "{}.{}.is_({})";
constexpr char kAny[] = "{}.{}.any_({})";
constexpr char kAll[] = "{}.{}.all_({})";
constexpr char kLabel[] = "{}.{}.label({})";
constexpr char kAsc[] = "{}.{}.asc()";
constexpr char kDesc[] = "{}.{}.desc()";

// The comparison operators return texts instead of booleans, so `income.code == "x"` inside
// filter() becomes a condition string.
void define_attr(py::module_ &m) {
    cvt::ClassBuilder attr(m, "StrModelAttr");
    attr.def(
        "__init__",
        [](py::object self, py::object name, py::object key) {
            self.attr(CVT_STR("name")) = name;
            self.attr(CVT_STR("key")) = key;
        },
        py::arg("self"), py::arg("name"), py::arg("key"));
    // top defaults to 1, so a direct call quotes text values; the list branch of encode passes 0
    // for its items.
    attr.def("_encode", &encode, py::arg("self"), py::arg("o"), py::arg("top") = 1);
    attr.def("__str__", &unary<kStr>, py::arg("self"));
    attr.def("__eq__", &binary<kEq>, py::arg("self"), py::arg("obj"));
    attr.def("__ne__", &binary<kNe>, py::arg("self"), py::arg("obj"));
    attr.def("__lt__", &binary<kLt>, py::arg("self"), py::arg("obj"));
    attr.def("__gt__", &binary<kGt>, py::arg("self"), py::arg("obj"));
    attr.def("__le__", &binary<kLe>, py::arg("self"), py::arg("obj"));
    attr.def("__ge__", &binary<kGe>, py::arg("self"), py::arg("obj"));
    attr.def("in_", &binary<kIn>, py::arg("self"), py::arg("obj"));
    attr.def("is_", &binary<kIs>, py::arg("self"), py::arg("obj"));
    attr.def("any_", &binary<kAny>, py::arg("self"), py::arg("obj"));
    attr.def("all_", &binary<kAll>, py::arg("self"), py::arg("obj"));
    attr.def("label", &binary<kLabel>, py::arg("self"), py::arg("obj"));
    attr.def("asc", &unary<kAsc>, py::arg("self"));
    attr.def("desc", &unary<kDesc>, py::arg("self"));
    attr.finish();
}

void define_model(py::module_ &m) {
    cvt::ClassBuilder model(m, "StrModel");
    model.def(
        "__init__", [](py::object self, py::object name) { self.attr(CVT_STR("name")) = name; },
        py::arg("self"), py::arg("name"));
    model.def(
        "__str__", [](py::object self) { return self.attr(CVT_STR("name")); }, py::arg("self"));
    model.def(
        "__getattr__",
        [](py::object self, py::object key) {
            // The table name comes from the instance itself: a table object without one has
            // no columns, rather than asking itself for its name again and again.
            py::object name = steal(PyObject_GenericGetAttr(self.ptr(), CVT_STR("name").ptr()));
            // StrModelAttr is looked up at call time, so defining StrModel before it in the
            // module's init does not matter.
            return global(CVT_STR("StrModelAttr"))(name, key);
        },
        py::arg("self"), py::arg("key"));
    model.finish();
}

py::object joined(const char *sep, py::handle items) {
    return py::str(sep).attr(CVT_STR("join"))(items);
}

// Renders e.g. query(income.code,
// income.revenue).filter(income.revenue>5).order_by(income.revenue.desc()).limit(10). Fields are
// converted with str, but filters and order items go to str.join as they are and so must already
// be texts, such as comparison results or asc()/desc().
py::object query_text(py::object self) {
    py::list fields;
    for (auto f : self.attr(CVT_STR("fields")))
        fields.append(py::str(f));
    std::string text = "query(";
    text += py::str(joined(", ", fields));
    text += ").filter(";
    text += py::str(joined(", ", self.attr(CVT_STR("filters"))));
    text += ")";
    py::object order = self.attr(CVT_STR("_order"));
    // Order items are joined with a bare comma, unlike fields and filters.
    if (!order.is_none())
        text += py::str(steal(PyUnicode_Format(py::str(".order_by(%s)").ptr(),
                                               joined(",", order).ptr())));
    // limit is always written before offset, whatever order the calls came in; a value of 0 is not
    // None and is still written.
    for (auto [name, format] : {std::pair<py::handle, const char *>{CVT_STR("_limit"), ".limit(%s)"},
                                {CVT_STR("_offset"), ".offset(%s)"}}) {
        py::object value = self.attr(name);
        if (!value.is_none())
            text += py::str(steal(PyUnicode_Format(py::str(format).ptr(), value.ptr())));
    }
    return py::str(text);
}

void define_query(py::module_ &m) {
    cvt::ClassBuilder query(m, "StrQuery");
    query.def(
        "__init__",
        [](py::object self, py::args fields) {
            self.attr(CVT_STR("fields")) = fields;
            self.attr(CVT_STR("filters")) = py::list();
            self.attr(CVT_STR("_order")) = py::none();
            self.attr(CVT_STR("_limit")) = py::none();
            self.attr(CVT_STR("_offset")) = py::none();
        },
        py::arg("self"));
    query.def(
        "filter",
        [](py::object self, py::args conditions) {
            // Filters accumulate across calls and all render comma-separated inside one filter().
            self.attr(CVT_STR("filters")).attr(CVT_STR("extend"))(conditions);
            return self;
        },
        py::arg("self"));
    query.def(
        "order_by",
        [](py::object self, py::args order) {
            // Each order_by call replaces the previous ordering; the other setters likewise return
            // self for chaining.
            self.attr(CVT_STR("_order")) = order;
            return self;
        },
        py::arg("self"));
    query.def(
        "limit",
        [](py::object self, py::object limit) {
            self.attr(CVT_STR("_limit")) = limit;
            return self;
        },
        py::arg("self"), py::arg("limit"));
    query.def(
        "offset",
        [](py::object self, py::object limit) {
            self.attr(CVT_STR("_offset")) = limit;
            return self;
        },
        py::arg("self"), py::arg("limit"));
    query.def("__str__", &query_text, py::arg("self"));
    query.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    // numbers and Iterable are stored on the module because encode reads them through global at
    // each call.
    m.attr(CVT_STR("numbers")) = py::module_::import("numbers");
    m.attr(CVT_STR("Iterable")) = cvt::import_from("collections.abc", "Iterable");
    define_model(m);
    define_attr(m);
    define_query(m);
    py::list all;
    py::object model = m.attr(CVT_STR("StrModel"));
    for (const char *name : kTables) {
        m.attr(name) = model(name);
        all.append(name);
    }
    m.attr(CVT_STR("__all__")) = all;
}
