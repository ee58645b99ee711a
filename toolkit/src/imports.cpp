#include "cvt/imports.hpp"

#include <string>

namespace cvt {

py::object import_from(const char *module, const char *name) {
    py::module_ mod = py::module_::import(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value)
        return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw py::error_already_set();
    PyErr_Clear();
    const std::string full = std::string(module) + "." + name;
    PyObject *sub = PyImport_GetModule(py::str(full).ptr());
    if (sub)
        return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred())
        throw py::error_already_set();
    py::object file = py::getattr(mod, "__file__", py::none());
    const bool known = PyUnicode_Check(file.ptr());
    py::str message = py::str("cannot import name '{}' from '{}' ({})")
                          .format(name, module, known ? file : py::str("unknown location"));
    PyErr_SetImportError(message.ptr(), py::str(module).ptr(), known ? file.ptr() : nullptr);
    throw py::error_already_set();
}

} // namespace cvt
