// Names that must stay one entry of a directory, and entries that must be regular files.
#pragma once
#include <pybind11/pybind11.h>

namespace cvt {
namespace py = pybind11;

// Raises ValueError "<what> <value!r> is not a single path component" unless `value` is a
// non-empty text naming one entry of a directory (not ".", "..", no separator or NUL).
void check_component(py::handle value, const char *what);

// `open_regular` for a file that must be there, its refusals told apart: FileNotFoundError
// when nothing is at `path`, IsADirectoryError for a directory, OSError "not a regular file"
// for a link, FIFO or device (never followed or waited on). With `text`, a text stream in the
// encoding `open` would take.
py::object open_existing_regular(py::handle path, bool text);

// Raises `type` (an OSError class) as the host raises it for a failed call on `path`:
// `type(code, text, path)`, so its errno, strerror and filename are set.
[[noreturn]] void raise_os_error(PyObject *type, int code, const char *text, py::handle path);

} // namespace cvt
