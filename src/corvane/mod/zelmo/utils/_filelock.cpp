// The file lock's native part: `acquire`, `release` and `__exit__` of
// corvane.mod.zelmo.utils.filelock.FileLock, and the waits for the kernel's lock. A Python
// signal handler runs at any bytecode, so what must agree whatever it raises (the kernel's
// lock, the owner marker, the descriptor and the lock's record of them) is taken and let go
// of here, where Python runs only at known points with nothing held that a raise would lose.
// Judging and taking over other writers' markers, and telling long waits, stay in Python.
#include "cvc/queued_flock.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/waits.hpp"

#include <cerrno>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace {

// Of a marker read back: as the Python side reads one (its _READ_LIMIT).
constexpr std::size_t kReadLimit = 4096;

py::object lockmod(py::handle name) {
    return cvt::lookup(CVT_STR("corvane.mod.zelmo.utils.filelock"), name);
}

py::handle fcntl_module() { return CVT_ONCE(py::module_::import("fcntl")); }
py::handle os_module() { return CVT_ONCE(py::module_::import("os")); }
py::handle posix_module() { return CVT_ONCE(py::module_::import("posix")); }

[[noreturn]] void raise_errno(int error, py::handle filename = py::handle()) {
    errno = error;
    if (filename)
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// Whether `owner.name` is still the system's own function `name` of the module `origin`.
// Tests stand other file systems in (no lock manager, no symbolic links) by replacing it;
// a replacement is called instead of the system call.
bool untouched(py::handle owner, py::handle origin, py::handle name) {
    py::object fn = cvt::get_attr(owner, name);
    if (!PyCFunction_Check(fn.ptr()) || PyCFunction_GET_SELF(fn.ptr()) != origin.ptr())
        return false;
    const char *own = reinterpret_cast<PyCFunctionObject *>(fn.ptr())->m_ml->ml_name;
    return PyUnicode_CompareWithASCIIString(name.ptr(), own) == 0;
}

// The errno of an OSError `call` raises when it is one of `codes`, 0 when it returns; other
// errors go on as they came.
template <typename F> int errno_of(F &&call, std::initializer_list<int> codes) {
    try {
        call();
        return 0;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) {
            py::object no = cvt::get_attr(e.value(), CVT_STR("errno"));
            const long got = PyLong_Check(no.ptr()) ? PyLong_AsLong(no.ptr()) : -1;
            for (int code : codes)
                if (got == code)
                    return code;
        }
        throw;
    }
}

std::string bytes_of(py::handle value) {
    if (!PyBytes_Check(value.ptr()))
        cvt::raise(PyExc_TypeError, "an owner record is bytes");
    return std::string(PyBytes_AS_STRING(value.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
}

std::string fs_name(py::handle path) {
    PyObject *out = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &out))
        throw py::error_already_set();
    return bytes_of(cvt::steal(out));
}

// What lies at `path` read as a marker: a link's text, or a regular file's first bytes (the
// limit and one more), with its lstat (a link) or fstat (a file). False for nothing there or
// anything else.
bool read_marker(const std::string &path, struct stat &st, std::string &data) {
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    char buf[kReadLimit + 2];
    if (S_ISLNK(st.st_mode)) {
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0)
            return false;
        data.assign(buf, static_cast<std::size_t>(n));
        return true;
    }
    if (!S_ISREG(st.st_mode))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    data.clear();
    while (ok && data.size() <= kReadLimit) {
        const ssize_t n = ::read(fd, buf, kReadLimit + 1 - data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Removes `path` if it is still the marker `dev`/`ino` holding `record`: a file system may
// give a removed file's inode number to the next file at once. The errno of a failed removal.
int unlink_if(const std::string &path, dev_t dev, ino_t ino, const std::string &record) {
    struct stat st;
    std::string data;
    if (!read_marker(path, st, data) || st.st_dev != dev || st.st_ino != ino || data != record)
        return 0;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// Removes `path` if it holds `record`, this acquire's own (its token makes it no one else's).
void unlink_if_holding(const std::string &path, const std::string &record) {
    struct stat st;
    std::string data;
    if (read_marker(path, st, data) && data == record)
        ::unlink(path.c_str());
}

// What an acquire has made so far, taken back unless it returns: the lock file's descriptor,
// and the owner marker and breakers' guard holding its record. Only system calls: no Python
// handler runs while it is taken back.
struct Claim {
    int fd = -1;
    std::string marker, guard, record;
    bool kept = false;

    Claim() = default;
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    ~Claim() {
        if (kept)
            return;
        cvt::ReleaseGil nogil; // on NFS each a round trip
        if (!record.empty()) {
            unlink_if_holding(marker, record);
            unlink_if_holding(guard, record);
        }
        if (fd >= 0)
            ::close(fd);
    }
};

struct Acquire {
    py::object self, path;
    int operation;
    py::object wait; // filelock._Wait, made when first needed

    py::handle the_wait() {
        if (!wait)
            wait = cvt::invoke(lockmod(CVT_STR("_Wait")));
        return wait;
    }
};

bool in_main_thread() {
    py::object main = cvt::invoke(cvt::lookup(CVT_STR("threading"), CVT_STR("main_thread")));
    py::object ident = cvt::get_attr(main, CVT_STR("ident"));
    return PyLong_Check(ident.ptr()) &&
           PyLong_AsUnsignedLong(ident.ptr()) == PyThread_get_thread_ident();
}

// Blocks in the kernel in this thread, letting Python handle signals between interrupted
// tries: where no helper thread can be started.
int block_here(int fd, int operation) {
    for (;;) {
        int r, error;
        {
            cvt::ReleaseGil nogil;
            r = ::flock(fd, operation);
            error = errno;
        }
        if (r == 0)
            return 0;
        if (error != EINTR)
            return error;
        cvt::handle_pending();
    }
}

// The main thread's wait: a helper blocks in the kernel, the caller handles signals every
// slice (at once for one that reaches it). While Python runs (a signal handler, the wait's
// notice) the wait is not the caller's: a lock granted meanwhile is let go of at once, so a
// handler that waits for this lock or another finds none held beneath it; the caller waits
// again afterwards. A wait a handler's error ends is left queued for the next wait of the
// file and kind.
int queued_wait(Acquire &a, int fd) {
    int error = 0;
    std::shared_ptr<cvc::QueuedFlock> q;
    auto queue = [&] {
        cvt::ReleaseGil nogil;
        q = cvc::queue_flock(fd, a.operation, error);
    };
    queue();
    for (;;) {
        if (!q)
            return error ? error : block_here(fd, a.operation);
        cvc::FlockOutcome outcome;
        {
            cvt::ReleaseGil nogil;
            cvc::await_flock(*q, static_cast<int>(cvt::kWaitSlice.count()));
            outcome = cvc::settle_flock(*q, fd, error);
        }
        switch (outcome) {
        case cvc::FlockOutcome::granted:
            return 0;
        case cvc::FlockOutcome::failed:
            return error;
        case cvc::FlockOutcome::pending:
            break;
        }
        try {
            cvt::handle_pending();
            cvt::invoke(lockmod(CVT_STR("_tell_kernel_wait")), a.the_wait(), a.path);
        } catch (...) {
            cvt::ReleaseGil nogil;
            cvc::give_up_flock(*q);
            throw;
        }
        bool reclaimed;
        {
            cvt::ReleaseGil nogil;
            reclaimed = cvc::reclaim_flock(*q);
        }
        if (!reclaimed)
            queue();
    }
}

// The kernel's lock: true once held, false where the file system cannot lock (no lock
// manager, ENOLCK; NFS refusing the descriptor, EBADF); other errors raise.
bool lock_kernel(Acquire &a, int fd) {
    py::handle fcntl_mod = fcntl_module();
    py::object flock = cvt::get_attr(fcntl_mod, CVT_STR("flock"));
    const bool real = untouched(fcntl_mod, fcntl_mod, CVT_STR("flock"));
    auto try_python = [&](int operation) {
        return errno_of([&] { cvt::invoke(flock, fd, operation); },
                        {EWOULDBLOCK, ENOLCK, EBADF});
    };
    int error;
    if (real) {
        cvt::ReleaseGil nogil; // on NFS a round trip
        do
            error = ::flock(fd, a.operation | LOCK_NB) == 0 ? 0 : errno;
        while (error == EINTR);
    } else {
        error = try_python(a.operation | LOCK_NB);
    }
    if (error == EWOULDBLOCK) {
        if (!in_main_thread()) {
            // Python handles signals in the main thread only: another blocks in the kernel
            // itself, its wait told by the watcher.
            error = errno_of(
                [&] {
                    cvt::invoke(lockmod(CVT_STR("_block_in_thread")), fd, a.operation,
                                a.the_wait(), a.path);
                },
                {ENOLCK, EBADF});
        } else {
            error = real ? queued_wait(a, fd) : try_python(a.operation);
        }
    }
    if (error == 0)
        return true;
    if (error == ENOLCK || error == EBADF)
        return false;
    raise_errno(error);
}

bool holds(const std::string &path, const std::string &record, struct stat &st) {
    std::string data;
    return read_marker(path, st, data) && S_ISLNK(st.st_mode) && data == record;
}

// The owner marker of an exclusive holder: its (st_dev, st_ino), or None where the disk is
// too full to make it and the kernel's lock excludes alone. The common case, no marker there
// and links made, in system calls; anything else in Python.
py::object take_marker(Acquire &a, Claim &claim, py::handle held, py::handle record) {
    py::handle os_mod = os_module(), posix = posix_module();
    if (untouched(os_mod, posix, CVT_STR("symlink")) && untouched(os_mod, posix, CVT_STR("lstat")) &&
        untouched(os_mod, posix, CVT_STR("readlink"))) {
        struct stat st;
        bool made = false, guarded = false;
        {
            cvt::ReleaseGil nogil; // on NFS each a round trip
            made = ::symlink(claim.record.c_str(), claim.marker.c_str()) == 0 &&
                   holds(claim.marker, claim.record, st);
            if (made) {
                struct stat guard;
                guarded = !(::lstat(claim.guard.c_str(), &guard) != 0 && errno == ENOENT);
            }
        }
        if (made) {
            py::object ident = py::make_tuple(st.st_dev, st.st_ino);
            if (guarded) {
                // What a writer killed while it broke a marker left beside it.
                py::object marker =
                    cvt::steal(PyNumber_Add(a.path.ptr(), CVT_STR(".owner").ptr()));
                cvt::invoke(lockmod(CVT_STR("_sweep")), marker, held, record, false);
            }
            return ident;
        }
    }
    return cvt::invoke_method(a.self, CVT_STR("_take_marker"), held, record, a.the_wait());
}

void take(py::object self) {
    Acquire a;
    a.self = self;
    a.path = cvt::get_attr(self, CVT_STR("path"));
    if (!cvt::get_attr(self, CVT_STR("_fd")).is_none())
        // Its own marker would look like a live holder: it would wait for itself.
        cvt::raise(PyExc_RuntimeError, py::str("{}: this lock is held already").format(a.path));
    const bool share = cvt::truthy(cvt::get_attr(self, CVT_STR("share")));
    a.operation = share ? LOCK_SH : LOCK_EX;
    const std::string name = fs_name(a.path);

    Claim claim;
    int error = 0;
    struct stat st;
    {
        cvt::ReleaseGil nogil;
        // A link is refused: it could make the lock file somewhere else.
        do
            claim.fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        while (claim.fd < 0 && errno == EINTR);
        if (claim.fd < 0 || (!share && ::fstat(claim.fd, &st) != 0))
            error = errno;
    }
    if (error != 0)
        raise_errno(error, a.path);

    py::object record;
    py::object held = py::none();
    if (!share) {
        // Made before the kernel's lock is taken: Python runs while nothing is held.
        held = py::int_(st.st_ino);
        record = cvt::invoke(lockmod(CVT_STR("_own_record")), held);
    }
    if (!lock_kernel(a, claim.fd) && !share) {
        held = py::none();
        record = cvt::invoke(lockmod(CVT_STR("_own_record")), held);
    }

    py::object marker = py::none();
    if (!share) {
        // Taken even when flock worked, so processes on either side of a failing flock still
        // exclude each other.
        claim.marker = name + ".owner";
        claim.guard = claim.marker + ".breaking";
        claim.record = bytes_of(record);
        py::object ident = take_marker(a, claim, held, record);
        if (!ident.is_none())
            marker = py::make_tuple(ident, record, getpid(), py::bytes(claim.marker));
    }
    cvt::set_attr(self, CVT_STR("_marker"), marker);
    cvt::set_attr(self, CVT_STR("_fd"), py::int_(claim.fd));
    claim.kept = true;
}

// The owner marker a lock made, as its `_marker` holds it. False for anything else (a value
// planted there), which release leaves alone; never raises.
struct OwnMarker {
    std::string name, record;
    dev_t dev = 0;
    ino_t ino = 0;
};

bool unsigned_of(PyObject *value, unsigned long long &out) {
    if (!PyLong_Check(value))
        return false;
    out = PyLong_AsUnsignedLongLong(value);
    if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool read_own_marker(py::handle marker, OwnMarker &out) {
    PyObject *m = marker.ptr();
    if (!PyTuple_Check(m) || PyTuple_GET_SIZE(m) != 4)
        return false;
    PyObject *ident = PyTuple_GET_ITEM(m, 0), *record = PyTuple_GET_ITEM(m, 1);
    PyObject *pid = PyTuple_GET_ITEM(m, 2), *name = PyTuple_GET_ITEM(m, 3);
    unsigned long long owner, dev, ino;
    if (!PyTuple_Check(ident) || PyTuple_GET_SIZE(ident) != 2 || !PyBytes_Check(record) ||
        !PyBytes_Check(name) || !unsigned_of(pid, owner) ||
        !unsigned_of(PyTuple_GET_ITEM(ident, 0), dev) ||
        !unsigned_of(PyTuple_GET_ITEM(ident, 1), ino))
        return false;
    // A child forked while we hold must not drop its parent's marker.
    if (owner != static_cast<unsigned long long>(getpid()) ||
        dev != static_cast<unsigned long long>(static_cast<dev_t>(dev)) ||
        ino != static_cast<unsigned long long>(static_cast<ino_t>(ino)))
        return false;
    out.dev = static_cast<dev_t>(dev);
    out.ino = static_cast<ino_t>(ino);
    out.record = bytes_of(record);
    out.name = bytes_of(name);
    return true;
}

void release(py::object self) {
    py::object fd_obj = cvt::get_attr(self, CVT_STR("_fd"));
    if (fd_obj.is_none())
        return;
    const int fd = cvt::to_integer<int>(fd_obj);
    py::object marker = cvt::get_attr(self, CVT_STR("_marker"));
    // Only ours goes: after ours was broken the name may be someone else's.
    OwnMarker own;
    const bool ours = read_own_marker(marker, own);
    cvt::set_attr(self, CVT_STR("_fd"), py::none());
    cvt::set_attr(self, CVT_STR("_marker"), py::none());
    int error = 0;
    {
        cvt::ReleaseGil nogil;
        if (ours)
            error = unlink_if(own.name, own.dev, own.ino, own.record);
        ::close(fd);
    }
    if (error != 0)
        raise_errno(error, cvt::steal(PyUnicode_DecodeFSDefaultAndSize(
                               own.name.data(), static_cast<Py_ssize_t>(own.name.size()))));
}

py::object acquire(py::object self) {
    take(self);
    // A signal that came during the system calls of the take would have its handler run as
    // this call returns, before the caller's `try`: it runs here, as the last step, and what
    // it raises lets go of the lock.
    try {
        cvt::handle_pending();
    } catch (py::error_already_set &) {
        try {
            release(self);
        } catch (py::error_already_set &) { // the handler's error is the one to raise
        }
        throw;
    }
    return self;
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "The file lock's native part: taking and letting go of the lock, and its waits.";
    cvt::def(m, "acquire", &acquire, py::arg("self"));
    cvt::def(m, "release", &release, py::arg("self"));
    cvt::def(
        m, "exit",
        [](py::object self, py::object, py::object, py::object) {
            // Never swallows the block's error: returns None.
            release(self);
        },
        py::arg("self"), py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
}
