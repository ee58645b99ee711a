/*
 * Writes files atomically: content goes into a temporary beside the target, is synced to disk, and
 * the temporary is renamed over the target. Also opens existing files only when they are regular.
 * replace_file_with is the shared core: write, flush, fsync, close, an optional hook, then
 * os.replace, unlinking the temporary on failure. The private variant uses mkstemp. The
 * mode-keeping variant names its temporary after the process and thread, creates it exclusively
 * and carries the old mode over. remove_stale_temporaries clears such names left by dead
 * processes, and open_regular_fd opens without following links or blocking, then classifies what
 * it found.
 */
#include "cvt/files.hpp"
#include "cvt/call.hpp"
#include "cvt/names.hpp"
#include "cvt/threads.hpp"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <pythread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvt {

void replace_file_with(py::object stream, py::handle tmp, py::handle path,
                       const std::function<void(py::handle)> &write,
                       const std::function<void()> &before_replace) {
    py::object os = py::module_::import("os");
    try {
        // A thread_exit passes through both handlers without closing the stream or unlinking the
        // temporary. Any other failure closes the stream here and unlinks the temporary in the
        // outer handler.
        try {
            write(stream);
            cvt::invoke_method(stream, CVT_STR("flush"));
            // fsync before the rename makes the new content durable before the name points at it.
            cvt::get_attr(os, CVT_STR("fsync"))(cvt::invoke_method(stream, CVT_STR("fileno")));
        } catch (cvt::thread_exit &) {
            throw;
        } catch (...) {
            cvt::invoke_method(stream, CVT_STR("close"));
            throw;
        }
        cvt::invoke_method(stream, CVT_STR("close"));
        // The hook runs after close and before the rename, so it can still alter the temporary, as
        // the chmod in replace_file_keeping_mode does.
        if (before_replace)
            before_replace();
        cvt::invoke_method(os, CVT_STR("replace"), tmp, path);
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        // A failing unlink is swallowed so that the original error is the one raised.
        try {
            cvt::invoke_method(os, CVT_STR("unlink"), tmp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

// Writes a single text or bytes object through the stream's write method.
void replace_file(py::object stream, py::handle tmp, py::handle path, py::handle text,
                  const std::function<void()> &before_replace) {
    replace_file_with(
        std::move(stream), tmp, path,
        [&](py::handle s) { cvt::invoke_method(s, CVT_STR("write"), text); }, before_replace);
}

void replace_file_private(py::handle path, py::handle text, const char *prefix) {
    py::object os = py::module_::import("os");
    // mkstemp returns (fd, path) for a new file in the target's own directory, so os.replace stays
    // a rename within one file system. It creates the file for its owner only, and the target
    // keeps that mode after the rename.
    py::tuple made = py::module_::import("tempfile").attr(CVT_STR("mkstemp"))(
        py::arg("prefix") = prefix,
        py::arg("dir") = cvt::invoke_method(cvt::get_attr(os, CVT_STR("path")), CVT_STR("dirname"), path));
    py::object stream;
    try {
        stream = cvt::invoke_method(os, CVT_STR("fdopen"), made[0], "w");
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        // If fdopen fails, the raw descriptor is still open here, so it is closed and the empty
        // temporary removed.
        cvt::invoke_method(os, CVT_STR("close"), made[0]);
        cvt::invoke_method(os, CVT_STR("unlink"), made[1]);
        throw;
    }
    replace_file(stream, made[1], path, text);
}

py::object writer_temporary(py::handle path) {
    // Example: path 'a/b.txt' written by pid 42 on thread 7 gives 'a/b.txt.42.7.tmp', the form
    // temporary_writer parses back.
    return py::str("{}.{}.{}.tmp")
        .format(path, cvt::invoke_method(py::module_::import("os"), CVT_STR("getpid")),
                PyThread_get_thread_ident());
}

namespace {

// Creates `tmp` as a new file, never opening what is already there: a FIFO under the name
// would block the open for good, a link would send the content elsewhere. The name is this
// thread's own, so whatever holds it (a dead writer's leftover under a reused process id, or
// a planted entry) is removed once; a directory there is an error.
py::object create_temporary(py::handle os, py::handle tmp, unsigned mode) {
    // O_EXCL makes the open fail on any existing entry, and O_NOFOLLOW refuses a symbolic link as
    // the last component.
    py::object flags = py::int_(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    try {
        return cvt::invoke_method(os, CVT_STR("open"), tmp, flags, mode);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileExistsError))
            throw;
    }
    try {
        cvt::invoke_method(os, CVT_STR("unlink"), tmp);
    } catch (py::error_already_set &e) {
        // FileNotFoundError means the entry vanished between the two calls, which leaves the name
        // free for the retry.
        if (!e.matches(PyExc_FileNotFoundError))
            throw;
    }
    // Second and last attempt; an entry that reappears raises FileExistsError to the caller.
    return cvt::invoke_method(os, CVT_STR("open"), tmp, flags, mode);
}

} // namespace

// binary selects a byte stream, otherwise a UTF-8 text stream, and write receives that stream.
void replace_file_keeping_mode(py::handle path, const std::function<void(py::handle)> &write,
                               bool binary) {
    py::object os = py::module_::import("os");
    const std::string name = py::bytes(cvt::invoke_method(os, CVT_STR("fsencode"), path));
    struct stat info;
    // lstat is used, so a link or a missing target is not kept and the new file gets 0666 narrowed
    // by the umask.
    const bool keep = ::lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    py::object tmp = writer_temporary(path);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    py::object fd = create_temporary(os, tmp, keep ? (info.st_mode & 07777) : 0666);
    py::object stream;
    try {
        py::object open = py::module_::import("builtins").attr(CVT_STR("open"));
        // Text mode always uses UTF-8, not the locale's encoding.
        stream = binary ? open(fd, "wb") : open(fd, "w", py::arg("encoding") = "utf-8");
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        cvt::invoke_method(os, CVT_STR("close"), fd);
        cvt::invoke_method(os, CVT_STR("unlink"), tmp);
        throw;
    }
    replace_file_with(stream, tmp, path, write, [&] {
        if (keep) // the umask narrowed what open was given
            cvt::invoke_method(os, CVT_STR("chmod"), tmp, info.st_mode & 07777);
    });
}

namespace {

bool process_runs(long pid) {
    // Signal 0 only probes: success, or EPERM for another user's process, means the pid is alive,
    // while ESRCH means it is gone. The INT_MAX bound keeps the cast to pid_t in range.
    return pid > 0 && pid <= INT_MAX && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The writer's process id in `entry` = `<name>.<pid>.<thread>.tmp`, or 0 when the entry is no
// such temporary (of `name`, or of any name when it is empty).
long temporary_writer(const std::string &entry, const std::string &name) {
    const std::string suffix = ".tmp";
    // Example: entry 'notes.txt.123.456.tmp' with name 'notes.txt' gives stem 'notes.txt.123.456',
    // thread '456' and pid '123', and returns 123.
    if (entry.size() <= suffix.size() ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string stem = entry.substr(0, entry.size() - suffix.size());
    const auto thread_dot = stem.rfind('.');
    if (thread_dot == std::string::npos || thread_dot == 0)
        return 0;
    const auto pid_dot = stem.rfind('.', thread_dot - 1);
    if (pid_dot == std::string::npos || pid_dot == 0)
        return 0;
    // With a name, the text before the pid dot must equal it exactly, so 'notes.txt.bak.1.2.tmp'
    // is not taken as a temporary of 'notes.txt'.
    if (!name.empty() && (pid_dot != name.size() || stem.compare(0, pid_dot, name) != 0))
        return 0;
    const std::string pid = stem.substr(pid_dot + 1, thread_dot - pid_dot - 1);
    const std::string thread = stem.substr(thread_dot + 1);
    // At most nine digits keeps std::stol in range and the result below INT_MAX.
    if (pid.empty() || thread.empty() || pid.size() > 9 ||
        pid.find_first_not_of("0123456789") != std::string::npos ||
        thread.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stol(pid);
}

} // namespace

// An empty name matches temporaries written for any target.
void remove_stale_temporaries(py::handle folder, const std::string &name) {
    py::object os = py::module_::import("os");
    py::object os_path = cvt::get_attr(os, CVT_STR("path"));
    py::list names;
    try {
        names = cvt::invoke_method(os, CVT_STR("listdir"), folder);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError))
            throw;
        // An unreadable or missing folder is no error, because there is then nothing to clean.
        return;
    }
    for (py::handle entry : names) {
        // Bytes names, which listdir returns for a bytes folder, are skipped.
        if (!PyUnicode_Check(entry.ptr()))
            continue;
        const long pid = temporary_writer(py::str(entry).cast<std::string>(), name);
        // The temporary of a live writer, this process included, is left alone.
        if (pid == 0 || process_runs(pid))
            continue;
        // What cannot be removed (a directory under such a name, a gone entry) is left: it
        // must not fail the write this cleans up for.
        try {
            cvt::invoke_method(os, CVT_STR("unlink"),
                               cvt::invoke_method(os_path, CVT_STR("join"), folder, entry));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError))
                throw;
        }
    }
}

// Returns the descriptor of a regular file, or -1 with found set to missing, link, special or
// error; errno is kept meaningful for the failed-open and error cases.
int open_regular_fd(const char *path, struct stat &info, Opened &found) {
    int fd;
    do {
        // O_NONBLOCK keeps a FIFO from blocking the open, O_NOFOLLOW makes a final link fail with
        // ELOOP, and O_NOCTTY keeps a terminal from becoming the controlling one.
        fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        found = error == ENOENT ? Opened::missing : error == ELOOP ? Opened::link : Opened::error;
        // A socket, or a device without a driver, refuses the open itself (ENXIO, ENODEV):
        // not a regular file either.
        if (found == Opened::error && ::lstat(path, &info) == 0 && !S_ISREG(info.st_mode))
            found = Opened::special;
        // errno is restored because lstat may overwrite it, and open_regular builds its OSError
        // from errno.
        errno = error;
        return -1;
    }
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        found = Opened::error;
        return -1;
    }
    // fstat checks what the descriptor actually opened, not what the name referred to a moment
    // earlier.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        found = Opened::special;
        return -1;
    }
    found = Opened::file;
    return fd;
}

py::object open_regular(py::handle path) {
    py::object os = py::module_::import("os");
    const std::string name = py::bytes(cvt::invoke_method(os, CVT_STR("fsencode"), path));
    struct stat info;
    Opened found;
    const int fd = open_regular_fd(name.c_str(), info, found);
    // Only real errors raise; missing, link and special entries return None so that callers choose
    // their own error.
    if (found == Opened::error) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    if (fd < 0)
        return py::none();
    // After fdopen succeeds the stream owns fd; if it fails, fd is closed here.
    try {
        return cvt::invoke_method(os, CVT_STR("fdopen"), fd, "rb");
    } catch (py::error_already_set &) {
        ::close(fd);
        throw;
    }
}

void replace_file_in_place(py::handle path, py::handle data) {
    py::object os = py::module_::import("os");
    // A bytes name as str (surrogate escapes give the same bytes back to the system).
    py::object target = cvt::invoke_method(
        os, CVT_STR("fsdecode"),
        cvt::invoke_method(cvt::get_attr(os, CVT_STR("path")), CVT_STR("realpath"), path));
    // realpath resolves links first, so the file a link points to is replaced while the link
    // itself stays. Bytes data selects binary mode.
    replace_file_keeping_mode(
        target, [&](py::handle stream) { cvt::invoke_method(stream, CVT_STR("write"), data); },
        PyBytes_Check(data.ptr()));
}

} // namespace cvt
