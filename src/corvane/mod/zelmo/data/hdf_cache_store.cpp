// HdfCacheStore: answers of SQL queries from the SDK web service, kept as Feather files named
// by the query text, asked for once and read from the disk ever after.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/entries.hpp"
#include "cvt/files.hpp"
#include "cvt/imports.hpp"

#include <cerrno>
#include <string>

#include <sys/stat.h>

namespace py = pybind11;

namespace {

using cvt::global;

void init(py::object self) {
    self.attr(CVT_STR("path")) =
        global(CVT_STR("os"))
            .attr(CVT_STR("path"))
            .attr(CVT_STR("join"))(global(CVT_STR("setting")).attr(CVT_STR("INFO_PATH")),
                                   "extra_store.h5");
}

py::object enter(py::object self) {
    global(CVT_STR("os"))
        .attr(CVT_STR("makedirs"))(self.attr(CVT_STR("path")), py::arg("exist_ok") = true);
    return self;
}

bool is_empty(py::handle df) {
    if (df.is_none())
        return true;
    Py_ssize_t n = PyObject_Length(df.ptr());
    if (n < 0) {
        PyErr_Clear();  // no length: let the writer judge it
        return false;
    }
    return n == 0;
}

// Writes the frame beside `key` and moves it into place, so that a write that stops
// part-way never leaves a file that later reads would take as the answer; what killed
// writers left behind goes first.
void store(py::handle directory, py::handle key, py::handle df) {
    global(CVT_STR("os")).attr(CVT_STR("makedirs"))(directory, py::arg("exist_ok") = true);
    cvt::remove_stale_temporaries(directory);
    cvt::replace_file_keeping_mode(
        key, [&](py::handle stream) { global(CVT_STR("write_feather"))(df, stream); }, true);
}

// The frame in the cache file `key`; an empty object when there is none, or only a link, a
// FIFO, a socket, a device, or damaged content: all misses, which the write replaces. A
// directory under the name is an error, raised before the service is asked, as the write
// could not replace it and the answer would be lost. The content is checked in full before
// it is converted, as a damaged file can crash the conversion.
py::object read_file(py::handle key) {
    py::object f = cvt::open_regular(key);
    if (f.is_none()) {
        const std::string name =
            py::bytes(global(CVT_STR("os")).attr(CVT_STR("fsencode"))(key));
        struct stat info;
        if (::lstat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            cvt::raise_os_error(PyExc_IsADirectoryError, EISDIR, "Is a directory", key);
        return py::object();
    }
    py::object frame;
    try {
        py::object table = global(CVT_STR("read_table"))(f);
        table.attr(CVT_STR("validate"))(py::arg("full") = true);
        frame = table.attr(CVT_STR("to_pandas"))(py::arg("use_threads") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        cvt::Handling handling(e);
        f.attr(CVT_STR("close"))();
        return py::object();
    }
    f.attr(CVT_STR("close"))();
    return frame;
}

py::object read_cached(py::object self, py::object sql) {
    py::object bsql =
        global(CVT_STR("base64")).attr(CVT_STR("b64encode"))(sql.attr(CVT_STR("encode"))("utf-8"));
    py::object digest =
        global(CVT_STR("hashlib")).attr(CVT_STR("md5"))(bsql).attr(CVT_STR("hexdigest"))();
    py::object directory = self.attr(CVT_STR("path"));
    py::object key =
        global(CVT_STR("os")).attr(CVT_STR("path")).attr(CVT_STR("join"))(directory, digest);
    if (py::object frame = read_file(key))
        return frame;
    py::object df =
        global(CVT_STR("zm_api"))
            .attr(CVT_STR("hdf_cache_store"))(py::arg("sql") = bsql.attr(CVT_STR("decode"))());
    // An empty answer is not kept: the next read asks the service again.
    if (!is_empty(df))
        store(directory, key, df);
    return df;
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("os")) = py::module_::import("os");
    m.attr(CVT_STR("base64")) = py::module_::import("base64");
    m.attr(CVT_STR("hashlib")) = py::module_::import("hashlib");
    m.attr(CVT_STR("write_feather")) = cvt::import_from("pyarrow.feather", "write_feather");
    m.attr(CVT_STR("read_table")) = cvt::import_from("pyarrow.feather", "read_table");
    m.attr(CVT_STR("setting")) = py::module_::import("corvane.mod.zelmo.setting");
    m.attr(CVT_STR("zm_api")) = cvt::import_from("corvane.mod.zelmo.utils.zmrpc", "zm_api");

    cvt::ClassBuilder cls(m, "HdfCacheStore");
    cls.def("__init__", &init, py::arg("self"));
    cls.def("__enter__", &enter, py::arg("self"));
    cls.def(
        "__exit__", [](py::object, py::object, py::object, py::object) { return py::none(); },
        py::arg("self"), py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
    cls.def("read", &read_cached, py::arg("self"), py::arg("sql"));
    cls.finish();
}
