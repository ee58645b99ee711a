#include "cvt/files.hpp"
#include "cvt/call.hpp"
#include "cvt/names.hpp"
#include "cvt/threads.hpp"

namespace cvt {

void replace_file(py::object stream, py::handle tmp, py::handle path, py::handle text,
                  const std::function<void()> &before_replace) {
    py::object os = py::module_::import("os");
    try {
        try {
            cvt::invoke_method(stream, CVT_STR("write"), text);
            cvt::invoke_method(stream, CVT_STR("flush"));
            cvt::get_attr(os, CVT_STR("fsync"))(cvt::invoke_method(stream, CVT_STR("fileno")));
        } catch (cvt::thread_exit &) {
            throw;
        } catch (...) {
            cvt::invoke_method(stream, CVT_STR("close"));
            throw;
        }
        cvt::invoke_method(stream, CVT_STR("close"));
        if (before_replace)
            before_replace();
        cvt::invoke_method(os, CVT_STR("replace"), tmp, path);
    } catch (cvt::thread_exit &) {
        throw;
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
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        cvt::invoke_method(os, CVT_STR("close"), made[0]);
        cvt::invoke_method(os, CVT_STR("unlink"), made[1]);
        throw;
    }
    replace_file(stream, made[1], path, text);
}

} // namespace cvt
