// The per-user configuration file and the info and data directories derived from it.
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/files.hpp"

namespace py = pybind11;

namespace {

// The module's own `os` and `yaml`, bound at load as a module's imports are.
py::object os_module() { return cvt::global(CVT_STR("os")); }
py::object yaml_module() { return cvt::global(CVT_STR("yaml")); }
py::object os_path() { return os_module().attr(CVT_STR("path")); }

py::list split_key(py::handle key) { return key.attr(CVT_STR("split"))("."); }

py::object load(py::object cls, py::object force) {
    // Any object: its truth value decides, as the host's `if force` would.
    if (!static_cast<bool>(py::bool_(force)) && !cls.attr(CVT_STR("conf")).is_none())
        return cls.attr(CVT_STR("conf"));
    py::object path = cls.attr(CVT_STR("path"));
    py::object conf;
    if (os_path().attr(CVT_STR("exists"))(path).cast<bool>()) {
        py::object yaml = yaml_module();
        py::object stream = py::module_::import("builtins")
                                .attr(CVT_STR("open"))(path, "r", py::arg("encoding") = "utf-8");
        try {
            // The safe loader: a configuration file must not construct arbitrary objects.
            conf = yaml.attr(CVT_STR("load"))(stream,
                                              py::arg("Loader") = yaml.attr(CVT_STR("SafeLoader")));
        } catch (...) {
            stream.attr(CVT_STR("close"))();
            throw;
        }
        stream.attr(CVT_STR("close"))();
        // An empty file parses as null; read it as an empty configuration.
        if (conf.is_none())
            conf = py::dict();
    } else {
        conf = py::dict();
    }
    cls.attr(CVT_STR("conf")) = conf;
    return conf;
}

py::object get(py::object cls, py::object key, py::object dflt) {
    py::object conf = cls.attr(CVT_STR("load"))();
    py::list parts = split_key(key);
    const size_t n = parts.size();
    for (size_t i = 0; i + 1 < n; ++i)
        conf = conf.attr(CVT_STR("get"))(parts[i], py::dict());
    return conf.attr(CVT_STR("get"))(parts[n - 1], dflt);
}

// Writes `text` beside `path` and moves it into place, so a failed write never leaves the
// user's file truncated. A linked file is written where the link points, so the link stays.
// An existing file keeps its permission bits, which the temporary file has from the start.
void write_atomically(py::object path, py::object text) {
    py::object os = os_module();
    py::object target = os_path().attr(CVT_STR("realpath"))(path);
    py::object mode = py::none();
    if (os_path().attr(CVT_STR("exists"))(target).cast<bool>())
        mode = py::module_::import("stat").attr(CVT_STR("S_IMODE"))(
            os.attr(CVT_STR("stat"))(target).attr(CVT_STR("st_mode")));
    // One temporary name per process and thread: two writers sharing one would interleave.
    py::object tmp = py::str("{}.{}.{}.tmp")
                         .format(target, os.attr(CVT_STR("getpid"))(), PyThread_get_thread_ident());
    py::object flags =
        os.attr(CVT_STR("O_WRONLY")) | os.attr(CVT_STR("O_CREAT")) | os.attr(CVT_STR("O_TRUNC"));
    py::object fd = os.attr(CVT_STR("open"))(tmp, flags, mode.is_none() ? py::int_(0666) : mode);
    py::object stream;
    try {
        stream = py::module_::import("builtins")
                     .attr(CVT_STR("open"))(fd, "w", py::arg("encoding") = "utf-8");
    } catch (...) {
        os.attr(CVT_STR("close"))(fd);
        os.attr(CVT_STR("unlink"))(tmp);
        throw;
    }
    cvt::replace_file(stream, tmp, target, text, [&] {
        if (!mode.is_none())
            os.attr(CVT_STR("chmod"))(tmp, mode);
    });
}

py::object set(py::object cls, py::object key, py::object value) {
    py::object conf = cls.attr(CVT_STR("load"))(py::arg("force") = true);
    cls.attr(CVT_STR("conf")) = conf;
    py::list parts = split_key(key);
    const size_t n = parts.size();
    py::object node = conf;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (!node.contains(parts[i]))
            node[parts[i]] = py::dict();
        node = node[parts[i]];
    }
    node[parts[n - 1]] = value;
    // Serialise before touching the file; safe_dump writes only what the safe loader reads.
    py::object text = yaml_module().attr(CVT_STR("safe_dump"))(conf);
    write_atomically(cls.attr(CVT_STR("path")), text);
    return conf;
}

} // namespace

CORVANE_MODULE(m) {
    // Both at load: without PyYAML the module does not import.
    m.attr(CVT_STR("os")) = py::module_::import("os");
    m.attr(CVT_STR("yaml")) = py::module_::import("yaml");
    cvt::bind_globals(m);
    py::object path = os_path();
    py::object user_path = path.attr(CVT_STR("expanduser"))("~");
    py::object root_path = path.attr(CVT_STR("join"))(user_path, ".zmquant");
    m.attr(CVT_STR("USER_PATH")) = user_path;
    m.attr(CVT_STR("ROOT_PATH")) = root_path;
    m.attr(CVT_STR("CONF_PATH")) = path.attr(CVT_STR("join"))(root_path, "config.yml");

    cvt::ClassBuilder confile(m, "confile");
    confile.attr("conf", py::none());
    confile.attr("path", path.attr(CVT_STR("join"))(root_path, "config.yml"));
    confile.def_classmethod("load", &load, py::arg("cls"), py::arg("force") = false);
    confile.def_classmethod("get", &get, py::arg("cls"), py::arg("key"),
                            py::arg("default") = py::none());
    confile.def_classmethod("set", &set, py::arg("cls"), py::arg("key"), py::arg("value"));
    py::object cls = confile.finish();

    m.attr(CVT_STR("INFO_PATH")) =
        path.attr(CVT_STR("join"))(cls.attr(CVT_STR("get"))("data.path", root_path), "zmquant");
    m.attr(CVT_STR("DATA_PATH")) =
        path.attr(CVT_STR("join"))(cls.attr(CVT_STR("get"))("data.path", root_path), "zmdata");
}
