// Frames and dicts as named-tuple records; arrays widened or read from iterators.
#include "normalize.hpp"
#include "cvt/unpack.hpp"

namespace normalize {

namespace {

// A fresh record type; like a namedtuple made in this module, it names this module as its own.
py::object record_type(py::handle tuple_name, py::handle fields) {
    py::dict kwargs;
    kwargs["module"] = global("__name__");
    return global("namedtuple")(tuple_name, fields, **kwargs);
}

// One record per row; the index value that leads each row is left out.
py::list pd_to_namedtuple(py::object frame, py::object tuple_name) {
    py::object record = record_type(tuple_name, frame.attr("columns"));
    py::list out;
    for (py::handle row : frame.attr("itertuples")()) {
        py::object values = steal(PySequence_GetSlice(row.ptr(), 1, PY_SSIZE_T_MAX));
        out.append(record(*values));
    }
    return out;
}

py::object dict_to_nametuple(py::object dic, py::object tuple_name) {
    py::object record = record_type(tuple_name, dic.attr("keys")());
    // As record(**dic): any mapping, each key naming its field.
    py::dict kwargs;
    if (PyDict_Update(kwargs.ptr(), dic.ptr()) < 0)
        throw py::error_already_set();
    return steal(PyObject_Call(record.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object pad_nd2(py::object a, py::object count) {
    py::tuple shape = steal(PySequence_Tuple(py::object(a.attr("shape")).ptr()));
    cvt::check_unpack(shape.size(), 2);
    py::object np = global("np");
    py::object out = np.attr("full")(py::make_tuple(shape[0], count), np.attr("nan"));
    py::object leading = steal(PySlice_New(nullptr, shape[1].ptr(), nullptr));
    out[py::make_tuple(py::slice(py::none(), py::none(), py::none()), leading)] = a;
    return out;
}

py::object nd2_fromiter(py::object iterator, py::object dtype, py::object width) {
    py::object np = global("np");
    if (truthy(width)) {
        // Row boundaries play no part: runs of `width` values become the rows.
        py::object values = global("itertools").attr("chain").attr("from_iterable")(iterator);
        return np.attr("fromiter")(values, dtype).attr("reshape")(-1, width);
    }
    // One structured element per row, read lazily.
    py::module_ builtins = py::module_::import("builtins");
    return np.attr("fromiter")(builtins.attr("map")(builtins.attr("tuple"), iterator), dtype);
}

} // namespace

void def_pd_to_namedtuple(py::module_ &m) {
    m.def("pd_to_namedtuple", &pd_to_namedtuple, py::arg("frame"), py::arg("tuple_name"));
}

void def_dict_to_nametuple(py::module_ &m) {
    m.def("dict_to_nametuple", &dict_to_nametuple, py::arg("dic"), py::arg("tuple_name"));
}

void def_pad_nd2(py::module_ &m) { m.def("pad_nd2", &pad_nd2, py::arg("a"), py::arg("count")); }

void def_nd2_fromiter(py::module_ &m) {
    m.def("nd2_fromiter", &nd2_fromiter,
          "generate numpy array from iterator\n"
          "    width: option if passed must single type array, otherwise struct array\n"
          "    ",
          py::arg("iterator"), py::arg("dtype"), py::arg("width") = py::none());
}

} // namespace normalize
