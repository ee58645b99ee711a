#include "cvt/files.hpp"

namespace cvt {

void replace_file(py::object stream, py::handle tmp, py::handle path, py::handle text,
                  const std::function<void()> &before_replace) {
    py::object os = py::module_::import("os");
    try {
        try {
            stream.attr("write")(text);
            stream.attr("flush")();
            os.attr("fsync")(stream.attr("fileno")());
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
        if (before_replace)
            before_replace();
        os.attr("replace")(tmp, path);
    } catch (...) {
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

} // namespace cvt
