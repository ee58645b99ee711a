/*
 * Validates single path components and opens existing regular files, raising OSError subclasses
 * shaped like the system's own. check_component refuses non-str values, empty text, '.', '..' and
 * any text containing a slash, backslash or NUL. open_existing_regular takes None from
 * open_regular for anything that is not a plain file, asks lstat which error fits, and can wrap
 * the binary stream as text.
 */
#include "cvt/entries.hpp"
#include "cvt/call.hpp"
#include "cvt/closing.hpp"
#include "cvt/cvt.hpp"
#include "cvt/files.hpp"
#include "cvt/names.hpp"

#include <cerrno>
#include <string>

#include <sys/stat.h>

namespace cvt {

namespace {

bool has_char(py::handle text, Py_UCS4 ch) {
    // PyUnicode_FindChar returns the index, -1 when the character is absent, or -2 with an
    // exception set; only -2 becomes a C++ exception.
    const Py_ssize_t at = PyUnicode_FindChar(text.ptr(), ch, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2)
        throw py::error_already_set();
    return at >= 0;
}

} // namespace

void raise_os_error(PyObject *type, int code, const char *text, py::handle path) {
    // The (errno, message, filename) tuple fills the exception's errno, strerror and filename
    // attributes.
    PyErr_SetObject(type, py::make_tuple(code, text, path).ptr());
    throw py::error_already_set();
}

void check_component(py::handle value, const char *what) {
    bool ok = PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0 &&
              !cvt::compare(value, CVT_STR("."), Py_EQ) && !cvt::compare(value, CVT_STR(".."), Py_EQ);
    // Example: 'a/b' and 'x\\y' fail on a separator, while 'a.b' passes because only exact '.' and
    // '..' are refused.
    for (Py_UCS4 ch : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4(0)})
        ok = ok && !has_char(value, ch);
    if (!ok)
        cvt::raise(PyExc_ValueError, py::str("{} {!r} is not a single path component")
                                         .format(what, value)
                                         .cast<std::string>());
}

py::object open_existing_regular(py::handle path, bool text) {
    py::object stream = open_regular(path);
    if (stream.is_none()) {
        // lstat raises FileNotFoundError itself when nothing is there.
        py::object os = py::module_::import("os");
        const long mode =
            cvt::get_attr(cvt::invoke_method(os, CVT_STR("lstat"), path), CVT_STR("st_mode"))
                .cast<long>();
        // lstat describes the entry itself, so a symbolic link is reported as a link, not as its
        // target.
        if (S_ISDIR(mode))
            raise_os_error(PyExc_IsADirectoryError, EISDIR, "Is a directory", path);
        // Any other kind of entry, such as a link or a FIFO, gets EINVAL.
        raise_os_error(PyExc_OSError, EINVAL, "not a regular file", path);
    }
    if (!text)
        return stream;
    py::object wrapped;
    cvt::close_on_error(
        stream, [&] { wrapped = cvt::lookup(CVT_STR("io"), CVT_STR("TextIOWrapper"))(stream); });
    return wrapped;
}

} // namespace cvt
