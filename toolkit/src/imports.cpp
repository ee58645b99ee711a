/*
 * Imports a name from a module as `from module import name` does. It tries the attribute first,
 * then a submodule already loaded under "module.name", and otherwise raises an ImportError that
 * names the module's file.
 */
#include "cvt/imports.hpp"

#include <string>

namespace cvt {

py::object import_from(const char *module, const char *name) {
    return import_from(py::str(module), py::str(name));
}

py::object import_from(py::handle module, py::handle name) {
    PyObject *imported = PyImport_Import(module.ptr());
    if (!imported)
        throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(imported);
    PyObject *value = PyObject_GetAttr(mod.ptr(), name.ptr());
    if (value)
        return py::reinterpret_steal<py::object>(value);
    // Only a missing attribute falls through to the submodule search; any other error from the
    // lookup propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw py::error_already_set();
    PyErr_Clear();
    py::str full = py::str("{}.{}").format(module, name);
    // A submodule loaded elsewhere is in sys.modules as "module.name" even before it becomes an
    // attribute; when it is absent, NULL comes back with no error set.
    PyObject *sub = PyImport_GetModule(full.ptr());
    if (sub)
        return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred())
        throw py::error_already_set();
    py::object file = py::getattr(mod, "__file__", py::none());
    // Without a str __file__, the message reads "(unknown location)" and the ImportError gets no
    // path.
    const bool known = PyUnicode_Check(file.ptr());
    py::str message = py::str("cannot import name '{}' from '{}' ({})")
                          .format(name, module, known ? file : py::str("unknown location"));
    PyErr_SetImportError(message.ptr(), module.ptr(), known ? file.ptr() : nullptr);
    throw py::error_already_set();
}

} // namespace cvt
