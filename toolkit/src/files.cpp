#include "cvt/files.hpp"
#include "cvt/names.hpp"

namespace cvt {

void replace_file(py::object stream, py::handle tmp, py::handle path, py::handle text,
                  const std::function<void()> &before_replace) {
    py::object os = py::module_::import("os");
    try {
        try {
            stream.attr(CVT_STR("write"))(text);
            stream.attr(CVT_STR("flush"))();
            os.attr(CVT_STR("fsync"))(stream.attr(CVT_STR("fileno"))());
        } catch (...) {
            stream.attr(CVT_STR("close"))();
            throw;
        }
        stream.attr(CVT_STR("close"))();
        if (before_replace)
            before_replace();
        os.attr(CVT_STR("replace"))(tmp, path);
    } catch (...) {
        try {
            os.attr(CVT_STR("unlink"))(tmp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

} // namespace cvt
