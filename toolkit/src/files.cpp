#include "cvt/files.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/names.hpp"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace cvt {

void replace_file(py::object stream, py::handle tmp, py::handle path, py::handle text,
                  const std::function<void()> &before_replace) {
    py::object os = py::module_::import("os");
    try {
        try {
            cvt::invoke_method(stream, CVT_STR("write"), text);
            cvt::invoke_method(stream, CVT_STR("flush"));
            cvt::get_attr(os, CVT_STR("fsync"))(cvt::invoke_method(stream, CVT_STR("fileno")));
        } catch (...) {
            cvt::invoke_method(stream, CVT_STR("close"));
            throw;
        }
        cvt::invoke_method(stream, CVT_STR("close"));
        if (before_replace)
            before_replace();
        cvt::invoke_method(os, CVT_STR("replace"), tmp, path);
    } catch (...) {
        try {
            cvt::invoke_method(os, CVT_STR("unlink"), tmp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

void replace_file_private(py::handle path, py::handle text, const char *prefix) {
    py::object os = py::module_::import("os");
    py::tuple made = py::module_::import("tempfile").attr(CVT_STR("mkstemp"))(
        py::arg("prefix") = prefix,
        py::arg("dir") = cvt::invoke_method(cvt::get_attr(os, CVT_STR("path")), CVT_STR("dirname"), path));
    py::object stream;
    try {
        stream = cvt::invoke_method(os, CVT_STR("fdopen"), made[0], "w");
    } catch (...) {
        cvt::invoke_method(os, CVT_STR("close"), made[0]);
        cvt::invoke_method(os, CVT_STR("unlink"), made[1]);
        throw;
    }
    replace_file(stream, made[1], path, text);
}

namespace {

bool has_char(py::handle text, Py_UCS4 ch) {
    const Py_ssize_t at = PyUnicode_FindChar(text.ptr(), ch, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2)
        throw py::error_already_set();
    return at >= 0;
}

[[noreturn]] void raise_os_error(PyObject *type, int code, const char *text, py::handle path) {
    PyErr_SetObject(type, py::make_tuple(code, text, path).ptr());
    throw py::error_already_set();
}

} // namespace

void check_component(py::handle value, const char *what) {
    bool ok = PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0 &&
              !cvt::compare(value, CVT_STR("."), Py_EQ) && !cvt::compare(value, CVT_STR(".."), Py_EQ);
    for (Py_UCS4 ch : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4(0)})
        ok = ok && !has_char(value, ch);
    if (!ok)
        cvt::raise(PyExc_ValueError, py::str("{} {!r} is not a single path component")
                                         .format(what, value)
                                         .cast<std::string>());
}

py::object open_regular(py::handle path, py::handle folder, const char *mode) {
    py::object os = py::module_::import("os");
    py::object ospath = cvt::get_attr(os, CVT_STR("path"));
    py::object real_folder = cvt::invoke_method(ospath, CVT_STR("realpath"), folder);
    py::object real = cvt::invoke_method(ospath, CVT_STR("realpath"), path);
    if (!cvt::compare(cvt::invoke_method(ospath, CVT_STR("dirname"), real), real_folder, Py_EQ))
        raise_os_error(PyExc_OSError, ELOOP, "a link out of its folder", path);
    // Non-blocking, so a FIFO is seen for what it is instead of waiting for a writer.
    py::object fd = cvt::invoke_method(
        os, CVT_STR("open"), path,
        py::int_(cvt::get_attr(os, CVT_STR("O_RDONLY")).cast<long>() |
                 cvt::get_attr(os, CVT_STR("O_NONBLOCK")).cast<long>() |
                 cvt::get_attr(os, CVT_STR("O_CLOEXEC")).cast<long>()));
    try {
        const long st_mode =
            cvt::get_attr(cvt::invoke_method(os, CVT_STR("fstat"), fd), CVT_STR("st_mode"))
                .cast<long>();
        if (S_ISDIR(st_mode))
            raise_os_error(PyExc_IsADirectoryError, EISDIR, "Is a directory", path);
        if (!S_ISREG(st_mode))
            raise_os_error(PyExc_OSError, EINVAL, "not a regular file", path);
        cvt::invoke_method(os, CVT_STR("set_blocking"), fd, py::bool_(true));
        return cvt::invoke_method(os, CVT_STR("fdopen"), fd, py::str(mode));
    } catch (...) {
        try {
            cvt::invoke_method(os, CVT_STR("close"), fd);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

} // namespace cvt
