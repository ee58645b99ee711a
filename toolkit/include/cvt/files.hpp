// Replacing a file's content in one step, and reading files that may be hostile.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include <sys/stat.h>

namespace cvt {
namespace py = pybind11;

// Writes through `write(stream)` (a stream open on the temporary file `tmp`, which lies
// beside `path`), makes it durable, runs `before_replace` (e.g. to set permission bits) and
// moves `tmp` over `path`, so readers see the old content or the new, never a part. Closes
// the stream and removes `tmp` when anything fails.
void replace_file_with(py::object stream, py::handle tmp, py::handle path,
                       const std::function<void(py::handle)> &write,
                       const std::function<void()> &before_replace = {});

// The same, writing `text`.
void replace_file(py::object stream, py::handle tmp, py::handle path, py::handle text,
                  const std::function<void()> &before_replace = {});

// The same through a new private file (mode 0600) beside `path`, its name starting with
// `prefix`.
void replace_file_private(py::handle path, py::handle text, const char *prefix);

// Replaces `path` (not followed when it is a link) through its `writer_temporary`, written by
// `write(stream)` on a binary or a UTF-8 text stream. The temporary is created exclusively and
// not through a link; whatever already holds its name (a FIFO, a link, a leftover) is removed
// first, a directory there is an error. An existing file keeps its permission bits; a new one
// gets those a plain open for writing gives (the umask's).
void replace_file_keeping_mode(py::handle path, const std::function<void(py::handle)> &write,
                               bool binary);

// `<path>.<pid>.<thread>.tmp`: one temporary name per process and thread, so two writers
// never share one and a dead writer's leftovers can be told from a live writer's.
py::object writer_temporary(py::handle path);

// Removes the temporaries that `writer_temporary` names in `folder` whose process no longer
// runs: those of the file `name` only, or of any file when `name` is empty. An unreadable
// folder removes nothing (the write that follows reports it); an entry that cannot be removed
// (a directory under such a name) is left.
void remove_stale_temporaries(py::handle folder, const std::string &name = "");

// `path` opened for reading as a binary file object, without following a link in its last
// component and without blocking on a FIFO or device: None when nothing is there, or a link,
// or anything but a regular file. Other errors (no permission) raise.
py::object open_regular(py::handle path);

// What `open_regular_fd` found at a path.
enum class Opened { file, missing, link, special, error };

// The same at the descriptor level, callable without the GIL: the descriptor (close-on-exec)
// of the regular file `path` with its status in `info`, or -1 with what was found instead
// (`error`: the open or stat failed, errno tells why).
int open_regular_fd(const char *path, struct stat &info, Opened &found);

// A file that others may own the place of: `path` (str, bytes or path-like, as
// `open` takes it) is followed through symbolic links and the final target is replaced, so a
// link stays a link; an existing file keeps its permission bits, a new one gets what a plain
// open gives (the umask's). `data` is bytes, or str written as UTF-8.
void replace_file_in_place(py::handle path, py::handle data);

} // namespace cvt
