// The per-user configuration file and the info and data directories derived from it.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/files.hpp"

#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace {

// The module's own `os` and `yaml`, bound at load as a module's imports are.
py::object os_module() { return cvt::global(CVT_STR("os")); }
py::object yaml_module() { return cvt::global(CVT_STR("yaml")); }
py::object os_path() { return cvt::get_attr(os_module(), CVT_STR("path")); }

py::list split_key(py::handle key) { return cvt::invoke_method(key, CVT_STR("split"), "."); }

// What the configuration holds where a key steps down must be a mapping; say which file
// and which section is not, instead of failing on a missing `get`.
void check_mapping(py::handle cls, py::handle node, py::handle section) {
    if (PyDict_Check(node.ptr()) ||
        py::isinstance(node, cvt::lookup(CVT_STR("collections.abc"), CVT_STR("Mapping"))))
        return;
    py::str kind = py::type::of(node).attr(CVT_STR("__name__"));
    py::str what = section.is_none() ? py::str("the configuration")
                                     : py::str("the section {!r}").format(section);
    cvt::raise(PyExc_ValueError, py::str("{}: {} must be a mapping, not {}")
                                     .format(cvt::get_attr(cls, CVT_STR("path")), what, kind));
}

// The dotted key up to and including segment i, as the user wrote it.
py::object section_name(const py::list &parts, size_t i) {
    return py::str(".").attr(CVT_STR("join"))(
        parts[py::slice(0, static_cast<py::ssize_t>(i + 1), 1)]);
}

py::object load(py::object cls, py::object force) {
    // Any object: its truth value decides, as the host's `if force` would.
    if (!static_cast<bool>(py::bool_(force)) && !cvt::get_attr(cls, CVT_STR("conf")).is_none())
        return cvt::get_attr(cls, CVT_STR("conf"));
    py::object path = cvt::get_attr(cls, CVT_STR("path"));
    py::object conf;
    if (cvt::invoke_method(os_path(), CVT_STR("exists"), path).cast<bool>()) {
        py::object yaml = yaml_module();
        py::object stream = cvt::lookup(CVT_STR("builtins"),
                                        CVT_STR("open"))(path, "r", py::arg("encoding") = "utf-8");
        try {
            // The safe loader: a configuration file must not construct arbitrary objects.
            conf = yaml.attr(CVT_STR("load"))(
                stream, py::arg("Loader") = cvt::get_attr(yaml, CVT_STR("SafeLoader")));
        } catch (cvt::thread_exit &) {
            throw;
        } catch (...) {
            cvt::invoke_method(stream, CVT_STR("close"));
            throw;
        }
        cvt::invoke_method(stream, CVT_STR("close"));
        // An empty file parses as null; read it as an empty configuration.
        if (conf.is_none())
            conf = py::dict();
        check_mapping(cls, conf, py::none());
    } else {
        conf = py::dict();
    }
    cvt::set_attr(cls, CVT_STR("conf"), conf);
    return conf;
}

py::object get(py::object cls, py::object key, py::object dflt) {
    py::object conf = cvt::invoke_method(cls, CVT_STR("load"));
    py::list parts = split_key(key);
    const size_t n = parts.size();
    check_mapping(cls, conf, py::none());
    for (size_t i = 0; i + 1 < n; ++i) {
        conf = cvt::invoke_method(conf, CVT_STR("get"), parts[i], py::dict());
        check_mapping(cls, conf, section_name(parts, i));
    }
    return cvt::invoke_method(conf, CVT_STR("get"), parts[n - 1], dflt);
}

// Whether a failed flock says the file system cannot lock at all, rather than that the lock
// was not had.
bool cannot_lock(py::error_already_set &e) {
    if (!e.matches(PyExc_OSError))
        return false;
    py::object code = cvt::get_attr(e.value(), CVT_STR("errno"));
    if (!PyLong_Check(code.ptr()))
        return false;
    const long error = PyLong_AsLong(code.ptr());
    return error == ENOLCK || error == EBADF;
}

// Writes `text` beside `path` and moves it into place, so a failed write never leaves the
// user's file truncated; a linked file is written where the link points, so the link stays,
// and an existing file keeps its permission bits.
void write_atomically(py::object path, py::object text) { cvt::replace_file_in_place(path, text); }

// An exclusive lock on `<config>.lock` beside the real file, held for the object's life, so
// that one process's re-read, store and write never interleave with another's (threads each
// open their own description, so they exclude each other too). When the lock file cannot be
// opened, the directory is missing or closed to us and the write reports that. Where the file
// system cannot lock (no lock manager answers; NFS with a lock file we may only read), the
// write goes on unlocked, as it did before there was a lock.
class ConfigLock {
  public:
    explicit ConfigLock(py::handle path) {
        py::object target = cvt::invoke_method(os_path(), CVT_STR("realpath"), path);
        const std::string name = py::bytes(
            cvt::invoke_method(os_module(), CVT_STR("fsencode"), target + py::str(".lock")));
        struct stat info;
        const std::string config =
            py::bytes(cvt::invoke_method(os_module(), CVT_STR("fsencode"), target));
        const mode_t mode = ::stat(config.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0666;
        // NFS emulates flock with a byte-range lock, and an exclusive one needs a descriptor
        // open for writing; a lock file another user created is opened read-only.
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
        if (fd_ < 0 && errno == EACCES)
            fd_ = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
        if (fd_ < 0)
            return;
        try {
            // Python's flock releases the GIL and runs signal handlers while it waits.
            cvt::lookup(CVT_STR("fcntl"), CVT_STR("flock"))(fd_, LOCK_EX);
        } catch (py::error_already_set &e) {
            ::close(fd_);
            fd_ = -1;
            if (!cannot_lock(e))
                throw;
        }
    }
    ~ConfigLock() {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    ConfigLock(const ConfigLock &) = delete;
    ConfigLock &operator=(const ConfigLock &) = delete;

  private:
    int fd_ = -1;
};

// Temporaries of writers killed before their replace. Run under the lock: every writer that
// still runs is then outside its write.
void remove_stale_temporaries(py::handle path) {
    py::object target = cvt::invoke_method(os_path(), CVT_STR("realpath"), path);
    cvt::remove_stale_temporaries(
        cvt::invoke_method(os_path(), CVT_STR("dirname"), target),
        py::str(cvt::invoke_method(os_path(), CVT_STR("basename"), target)).cast<std::string>());
}

py::object set(py::object cls, py::object key, py::object value) {
    ConfigLock lock(cvt::get_attr(cls, CVT_STR("path")));
    py::object conf = cls.attr(CVT_STR("load"))(py::arg("force") = true);
    cvt::set_attr(cls, CVT_STR("conf"), conf);
    py::list parts = split_key(key);
    const size_t n = parts.size();
    py::object node = conf;
    check_mapping(cls, node, py::none());
    for (size_t i = 0; i + 1 < n; ++i) {
        if (!node.contains(parts[i]))
            node[parts[i]] = py::dict();
        node = node[parts[i]];
        check_mapping(cls, node, section_name(parts, i));
    }
    node[parts[n - 1]] = value;
    // Serialise before touching the file; safe_dump writes only what the safe loader reads.
    py::object text = cvt::invoke_method(yaml_module(), CVT_STR("safe_dump"), conf);
    remove_stale_temporaries(cvt::get_attr(cls, CVT_STR("path")));
    write_atomically(cvt::get_attr(cls, CVT_STR("path")), text);
    return conf;
}

} // namespace

CORVANE_MODULE(m) {
    // Both at load: without PyYAML the module does not import.
    m.attr(CVT_STR("os")) = py::module_::import("os");
    m.attr(CVT_STR("yaml")) = py::module_::import("yaml");
    cvt::bind_globals(m);
    py::object path = os_path();
    py::object user_path = cvt::invoke_method(path, CVT_STR("expanduser"), "~");
    py::object root_path = cvt::invoke_method(path, CVT_STR("join"), user_path, ".zmquant");
    m.attr(CVT_STR("USER_PATH")) = user_path;
    m.attr(CVT_STR("ROOT_PATH")) = root_path;
    m.attr(CVT_STR("CONF_PATH")) =
        cvt::invoke_method(path, CVT_STR("join"), root_path, "config.yml");

    cvt::ClassBuilder confile(m, "confile");
    confile.attr("conf", py::none());
    confile.attr("path", cvt::invoke_method(path, CVT_STR("join"), root_path, "config.yml"));
    confile.def_classmethod("load", &load, py::arg("cls"), py::arg("force") = false);
    confile.def_classmethod("get", &get, py::arg("cls"), py::arg("key"),
                            py::arg("default") = py::none());
    confile.def_classmethod("set", &set, py::arg("cls"), py::arg("key"), py::arg("value"));
    py::object cls = confile.finish();

    m.attr(CVT_STR("INFO_PATH")) = cvt::invoke_method(
        path, CVT_STR("join"), cvt::invoke_method(cls, CVT_STR("get"), "data.path", root_path),
        "zmquant");
    m.attr(CVT_STR("DATA_PATH")) = cvt::invoke_method(
        path, CVT_STR("join"), cvt::invoke_method(cls, CVT_STR("get"), "data.path", root_path),
        "zmdata");
}
