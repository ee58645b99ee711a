// Replacing a file's content in one step.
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

// The same for a file that others may own the place of: `path` (str, bytes or path-like, as
// `open` takes it) is followed through symbolic links and the final target is replaced, so a
// link stays a link; an existing file keeps its permission bits, a new one gets what a plain
// open gives (the umask's). `data` is bytes, or str written as UTF-8.
void replace_file_in_place(py::handle path, py::handle data);

} // namespace cvt
