/*
 * Runs a module body under the CPython init protocol. On success it returns the module; otherwise
 * it turns any C++ exception into a set Python error and returns NULL.
 */
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"

namespace cvt::detail {

PyObject *init_module(py::module_ &m, void (*body)(py::module_ &)) {
    try {
        py::options opts;
        opts.disable_function_signatures();
        set_module_name(cvt::get_attr(m, CVT_STR("__name__")));
        body(m);
        return m.ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        // Any other standard exception reaches Python as an ImportError carrying its message.
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

} // namespace cvt::detail
