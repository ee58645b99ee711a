/*
 * Shared runtime helpers: raising Python exceptions from C++, and looking up module attributes
 * through sys.modules before importing. They also convert values pandas understands to and from
 * int64 nanoseconds, and intern strings. Lazily made objects are published into atomic slots,
 * where the first stored object wins. An item lookup can return the missing-key exception instead
 * of raising it.
 */
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/threads.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace cvt {

void raise(py::handle type, py::handle value) {
    // An instance is raised as it is; any other value becomes the one argument of
    // `type(value)` (PyErr_SetObject would read None as no argument and spread a tuple).
    const int is_instance = PyObject_IsInstance(value.ptr(), type.ptr());
    if (is_instance < 0)
        throw py::error_already_set();
    py::object exc = is_instance ? py::reinterpret_borrow<py::object>(value)
                                 : py::reinterpret_borrow<py::object>(type)(value);
    // The error type comes from the instance, so an instance of a subclass keeps its own type.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) { raise(type, py::str(message)); }

// The type is resolved by name on each call, through lookup.
py::object exception_type(const char *name) { return lookup("corvane.utils.exception", name); }

py::object lookup(const char *module, const char *name) {
    return lookup(py::str(module), py::str(name));
}

py::object lookup(py::handle module, py::handle name) {
    // sys.modules first: a plain dict lookup once the module is loaded.
    PyObject *mod = PyImport_GetModule(module.ptr());
    // NULL with no error set means the module is not loaded yet; only then is the full import run.
    if (!mod) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        mod = PyImport_Import(module.ptr());
        if (!mod)
            throw py::error_already_set();
    }
    py::object owner = py::reinterpret_steal<py::object>(mod);
    return steal(PyObject_GetAttr(owner.ptr(), name.ptr()));
}

std::int64_t to_ns(py::handle value) {
    // bool is an int subclass, so True and False skip this path and go through pandas.Timestamp.
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()))
        return to_integer<std::int64_t>(value);
    // pandas reads None and NaN as NaT, whose value is the int64 minimum: not a time.
    if (value.is_none())
        throw py::type_error("a time is required, not None");
    if (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())))
        throw py::value_error("cannot convert float NaN to a time");
    // Strings, datetimes and other values go through pandas.Timestamp, whose value attribute is
    // nanoseconds since the epoch.
    py::object ts = lookup(CVT_STR("pandas"), CVT_STR("Timestamp"))(value);
    if (ts.is(lookup(CVT_STR("pandas"), CVT_STR("NaT"))))
        throw py::value_error("NaT has no time");
    return to_integer<std::int64_t>(ts.attr(CVT_STR("value")));
}

py::object ns_to_timestamp(std::int64_t ns) {
    return lookup(CVT_STR("pandas"), CVT_STR("Timestamp"))(ns);
}

std::string to_date8(py::handle value) {
    // An int is taken as nanoseconds since the epoch, e.g. 0 gives "19700101"; any other value is
    // parsed by pandas.Timestamp.
    py::object ts = PyLong_Check(value.ptr())
                        ? ns_to_timestamp(to_integer<std::int64_t>(value))
                        : lookup(CVT_STR("pandas"), CVT_STR("Timestamp"))(value);
    return cvt::get_attr(ts, CVT_STR("strftime"))("%Y%m%d").cast<std::string>();
}

void park_thread() {
    // Sleeps in one-hour steps forever, so the calling thread never returns from here.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

py::str interned(const char *text) { return steal(PyUnicode_InternFromString(text)); }

namespace detail {

PyObject *publish_once(std::atomic<PyObject *> &slot, PyObject *made) {
    // Only the first compare-exchange stores its object. A later caller drops its own reference
    // and returns the stored one, so every caller gets the same object.
    PyObject *expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return made;
    Py_DECREF(made); // another thread was first
    return expected;
}

PyObject *intern_once(std::atomic<PyObject *> &slot, const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name)
        throw py::error_already_set();
    return publish_once(slot, name);
}

} // namespace detail

py::object find_item(py::handle record, py::handle key, py::object *missing) {
    PyObject *value = PyObject_GetItem(record.ptr(), key.ptr());
    if (value)
        return py::reinterpret_steal<py::object>(value);
    // Only KeyError and ValueError count as a missing key; any other error propagates.
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    // Without an out-parameter the error is cleared and an empty (null) object is returned.
    if (!missing) {
        PyErr_Clear();
        return py::object();
    }
    PyObject *type, *exc, *trace;
    PyErr_Fetch(&type, &exc, &trace);
    // Normalising makes exc an instance; the traceback is attached to it before the type and
    // traceback references are dropped, so the handed-back exception keeps it.
    PyErr_NormalizeException(&type, &exc, &trace);
    if (trace)
        PyException_SetTraceback(exc, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    *missing = py::reinterpret_steal<py::object>(exc);
    return py::object();
}

} // namespace cvt
