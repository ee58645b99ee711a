// Frames and dicts as named-tuple records; arrays widened or read from iterators.
#include "cvt/call.hpp"
#include "cvt/unpack.hpp"
#include "normalize.hpp"

namespace normalize {

namespace {

// A fresh record type; like a namedtuple made in this module, it names this module as its own.
py::object record_type(py::handle tuple_name, py::handle fields) {
    py::dict kwargs;
    kwargs[CVT_STR("module")] = global(CVT_STR("__name__"));
    return global(CVT_STR("namedtuple"))(tuple_name, fields, **kwargs);
}

// One record per row; the index value that leads each row is left out.
py::list pd_to_namedtuple(py::object frame, py::object tuple_name) {
    py::object record = record_type(tuple_name, cvt::get_attr(frame, CVT_STR("columns")));
    py::list out;
    for (py::handle row : cvt::invoke_method(frame, CVT_STR("itertuples"))) {
        py::object values = steal(PySequence_GetSlice(row.ptr(), 1, PY_SSIZE_T_MAX));
        out.append(record(*values));
    }
    return out;
}

py::object dict_to_nametuple(py::object dic, py::object tuple_name) {
    py::object record = record_type(tuple_name, cvt::invoke_method(dic, CVT_STR("keys")));
    // As record(**dic): any mapping, each key naming its field.
    py::dict kwargs;
    if (PyDict_Update(kwargs.ptr(), dic.ptr()) < 0)
        throw py::error_already_set();
    return steal(PyObject_Call(record.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object pad_nd2(py::object a, py::object count) {
    py::tuple shape = steal(PySequence_Tuple(py::object(cvt::get_attr(a, CVT_STR("shape"))).ptr()));
    cvt::check_unpack(shape.size(), 2);
    py::object np = global(CVT_STR("np"));
    py::object out = cvt::get_attr(np, CVT_STR("full"))(py::make_tuple(shape[0], count),
                                                        cvt::get_attr(np, CVT_STR("nan")));
    py::object leading = steal(PySlice_New(nullptr, shape[1].ptr(), nullptr));
    out[py::make_tuple(py::slice(py::none(), py::none(), py::none()), leading)] = a;
    return out;
}

py::object nd2_fromiter(py::object iterator, py::object dtype, py::object width) {
    py::object np = global(CVT_STR("np"));
    if (truthy(width)) {
        // Row boundaries play no part: runs of `width` values become the rows.
        py::object values = global(CVT_STR("itertools"))
                                .attr(CVT_STR("chain"))
                                .attr(CVT_STR("from_iterable"))(iterator);
        return cvt::invoke_method(np, CVT_STR("fromiter"), values, dtype)
            .attr(CVT_STR("reshape"))(-1, width);
    }
    // One structured element per row, read lazily.
    py::module_ builtins = py::module_::import("builtins");
    return cvt::get_attr(np, CVT_STR("fromiter"))(
        cvt::get_attr(builtins, CVT_STR("map"))(cvt::get_attr(builtins, CVT_STR("tuple")),
                                                iterator),
        dtype);
}

} // namespace

void def_pd_to_namedtuple(py::module_ &m) {
    cvt::def(m, "pd_to_namedtuple", &pd_to_namedtuple, py::arg("frame"), py::arg("tuple_name"));
}

void def_dict_to_nametuple(py::module_ &m) {
    cvt::def(m, "dict_to_nametuple", &dict_to_nametuple, py::arg("dic"), py::arg("tuple_name"));
}

void def_pad_nd2(py::module_ &m) {
    cvt::def(m, "pad_nd2", &pad_nd2, py::arg("a"), py::arg("count"));
}

void def_nd2_fromiter(py::module_ &m) {
    cvt::def(m, "nd2_fromiter", &nd2_fromiter,
             "generate numpy array from iterator\n"
             "    width: option if passed must single type array, otherwise struct array\n"
             "    ",
             py::arg("iterator"), py::arg("dtype"), py::arg("width") = py::none());
}

} // namespace normalize
