#include "cvt/files.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/names.hpp"

#include <pythread.h>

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

void replace_file_in_place(py::handle path, py::handle data) {
    py::object os = py::module_::import("os");
    py::object os_path = cvt::get_attr(os, CVT_STR("path"));
    // A bytes name as str (surrogate escapes give the same bytes back to the system).
    py::object target = cvt::invoke_method(
        os, CVT_STR("fsdecode"), cvt::invoke_method(os_path, CVT_STR("realpath"), path));
    py::object mode = py::none();
    if (cvt::invoke_method(os_path, CVT_STR("exists"), target).cast<bool>())
        mode = cvt::lookup(CVT_STR("stat"), CVT_STR("S_IMODE"))(
            cvt::get_attr(cvt::invoke_method(os, CVT_STR("stat"), target), CVT_STR("st_mode")));
    // One temporary name per process and thread: two writers sharing one would interleave.
    py::object tmp =
        py::str("{}.{}.{}.tmp")
            .format(target, cvt::invoke_method(os, CVT_STR("getpid")), PyThread_get_thread_ident());
    py::object flags = cvt::get_attr(os, CVT_STR("O_WRONLY")) |
                       cvt::get_attr(os, CVT_STR("O_CREAT")) |
                       cvt::get_attr(os, CVT_STR("O_TRUNC"));
    py::object fd =
        cvt::invoke_method(os, CVT_STR("open"), tmp, flags, mode.is_none() ? py::int_(0666) : mode);
    py::object stream;
    try {
        py::object open = cvt::lookup(CVT_STR("builtins"), CVT_STR("open"));
        stream = PyBytes_Check(data.ptr()) ? open(fd, "wb")
                                           : open(fd, "w", py::arg("encoding") = "utf-8");
    } catch (...) {
        cvt::invoke_method(os, CVT_STR("close"), fd);
        cvt::invoke_method(os, CVT_STR("unlink"), tmp);
        throw;
    }
    // The mode given to open is masked (and an existing temporary file keeps its own).
    cvt::replace_file(stream, tmp, target, data, [&] {
        if (!mode.is_none())
            cvt::invoke_method(os, CVT_STR("chmod"), tmp, mode);
    });
}

} // namespace cvt
