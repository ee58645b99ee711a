// Replacing a file's content in one step; opening files that may be hostile; names that must
// stay one directory entry.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace cvt {
namespace py = pybind11;

// Writes `text` through `stream` (a text stream open on the temporary file `tmp`, which lies
// beside `path`), makes it durable, runs `before_replace` (e.g. to set permission bits) and
// moves `tmp` over `path`, so readers see the old content or the new, never a part. Closes
// the stream and removes `tmp` when anything fails.
void replace_file(py::object stream, py::handle tmp, py::handle path, py::handle text,
                  const std::function<void()> &before_replace = {});

// The same through a new private file (mode 0600) beside `path`, its name starting with
// `prefix`.
void replace_file_private(py::handle path, py::handle text, const char *prefix);

// Raises ValueError "<what> <value!r> is not a single path component" unless `value` is a
// non-empty text naming one entry of a directory (not ".", "..", no separator or NUL).
void check_component(py::handle value, const char *what);

// Opens `path` for reading (`mode` "r" or "rb", as `open` takes it) when it is a regular file
// whose resolved place lies in the folder `folder`: a FIFO or device is refused without
// waiting on a writer, a directory gives IsADirectoryError, a link out of `folder` is
// refused (OSError), a missing file gives FileNotFoundError as `open` does.
py::object open_regular(py::handle path, py::handle folder, const char *mode);

} // namespace cvt
