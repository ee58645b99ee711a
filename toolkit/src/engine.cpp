/*
 * Runtime support for compiled module code: it reads this module's globals as a def would, reaches
 * the current Environment and its base config, tests for NaN, sets the handled exception around an
 * except body, and provides a lazy iterator type. bind_globals must run before any call to
 * global(), which reads whatever pointer was stored last. The lazy iterator keeps its C++ state
 * behind a heap object; it calls `source` on the first next(), passes each item through `map`, and
 * drops everything once it ends or fails.
 */
#include "cvt/engine.hpp"

#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/names.hpp"

#include <atomic>
#include <cmath>
#include <memory>

namespace cvt {

namespace {

// The namespace of this extension module's newest module object. A module whose import
// failed part-way is made again by the next import, and its body runs again in a fresh
// namespace: from then on that one is read. Namespaces are never released (a reader holds
// the pointer without a reference).
std::atomic<PyObject *> module_globals{nullptr};

} // namespace

// The dict's reference is released into the slot and never dropped, so readers may hold it
// borrowed.
void bind_globals(py::module_ &m) {
    module_globals.store(cvt::get_attr(m, CVT_STR("__dict__")).release().ptr(),
                         std::memory_order_release);
}

py::object global(py::handle name) {
    PyObject *globals = module_globals.load(std::memory_order_acquire);
    // Only the module dict is searched, not builtins: a name missing from it raises NameError even
    // if it is a builtin.
    PyObject *value = PyDict_GetItemWithError(globals, name.ptr());
    if (!value) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        raise(PyExc_NameError, py::str("name '{}' is not defined").format(name));
    }
    // The value is borrowed from the dict and then given its own reference, so it stays valid if
    // the name is later rebound.
    return py::reinterpret_borrow<py::object>(value);
}

py::object global(const char *name) { return global(py::str(name)); }

py::object current_env() {
    return invoke_method(global(CVT_STR("Environment")), CVT_STR("get_instance"));
}

py::object base_config(py::handle env, const char *name) {
    return cvt::get_attr(cvt::get_attr(env, CVT_STR("config")), CVT_STR("base")).attr(name);
}

py::object run_frequency(py::handle env) {
    return cvt::get_attr(cvt::get_attr(cvt::get_attr(env, CVT_STR("config")), CVT_STR("base")),
                         CVT_STR("frequency"));
}

// True only when the frequency equals the string "1d"; "1m" or "5d" give false.
bool is_daily(py::handle env) { return run_frequency(env).equal(CVT_STR("1d")); }

py::object nan() {
    // numpy.nan is looked up once per process and shared by every call.
    static OnceObject storage;
    return py::reinterpret_borrow<py::object>(
        storage.get([] { return lookup(CVT_STR("numpy"), CVT_STR("nan")); }));
}

bool is_nan(py::handle value) {
    if (PyFloat_Check(value.ptr()))
        return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    // Other objects are NaN when they compare unequal to themselves, e.g. a numpy float32 NaN; an
    // exact float or a float subclass takes the C test instead.
    return compare(value, value, Py_NE);
}

// The exception handled before (a new reference) is saved and restored on destruction, so nested
// Handling scopes unwind as nested except blocks do.
Handling::Handling(const py::error_already_set &e) : previous_(PyErr_GetHandledException()) {
    // A fetched exception keeps its traceback apart until it is handled.
    if (e.trace())
        PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    PyErr_SetHandledException(e.value().ptr());
}

Handling::Handling(py::handle exc) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    // The saved reference is dropped after it has been restored.
    Py_XDECREF(previous_);
}

namespace {

// The state of one lazy iterator: `it` stays empty until the first next() calls `source`, and
// `spent` makes every later call end at once.
struct LazyIterator {
    std::function<py::object()> source;
    std::function<py::object(py::object)> map;
    py::object it;
    bool spent = false;

    py::object next() {
        if (spent)
            throw py::stop_iteration();
        try {
            // `source` runs on the first next(), not when the iterator is made, so creating one
            // does no work.
            if (!it)
                it = py::iter(source());
            py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
            // A null item with no error set is the end of the source.
            if (!item) {
                if (PyErr_Occurred())
                    throw py::error_already_set();
                // Exhaustion releases the source iterator and both callables, so they do not keep
                // what they captured alive.
                finish();
                throw py::stop_iteration();
            }
            return map(std::move(item));
        } catch (cvt::thread_exit &) {
            // The unwinding of a thread ended at exit passes through untouched.
            throw;
        } catch (...) {
            // Any other error also ends the iterator: the error propagates, and every later next()
            // raises StopIteration.
            finish();
            throw;
        }
    }

    void finish() {
        spent = true;
        it = py::object();
        source = nullptr;
        map = nullptr;
    }
};

struct LazyIterObject {
    PyObject ob_base;
    LazyIterator *state;
};

// A null return with no error set tells Python the iterator has ended; other C++ exceptions are
// turned into the matching Python error before returning null.
PyObject *lazy_next(PyObject *self) {
    try {
        return reinterpret_cast<LazyIterObject *>(self)->state->next().release().ptr();
    } catch (py::stop_iteration &) {
        return nullptr; // the end: no error set
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

void lazy_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // The C++ state is deleted first, then the memory; the type is released last, because an
    // instance of a heap type holds a reference to its type.
    delete reinterpret_cast<LazyIterObject *>(self)->state;
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot lazy_slots[] = {
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(lazy_next)},
    {Py_tp_dealloc, reinterpret_cast<void *>(lazy_dealloc)},
    {0, nullptr},
};

// The basic size covers the object header plus the state pointer.
PyType_Spec lazy_spec = {"corvane.lazy_iterator", sizeof(LazyIterObject), 0, Py_TPFLAGS_DEFAULT,
                         lazy_slots};

PyTypeObject *lazy_iterator_type() { return type_from_spec<lazy_spec>(); }

} // namespace

py::object lazy_iterator(std::function<py::object()> source,
                         std::function<py::object(py::object)> map) {
    // The state is owned by the unique_ptr until tp_alloc succeeds, so a failed allocation frees
    // it.
    auto state = std::make_unique<LazyIterator>(
        LazyIterator{std::move(source), std::move(map), py::object(), false});
    PyTypeObject *type = lazy_iterator_type();
    auto *obj = reinterpret_cast<LazyIterObject *>(type->tp_alloc(type, 0));
    if (!obj)
        throw py::error_already_set();
    // From here the object owns the state, and lazy_dealloc deletes it.
    obj->state = state.release();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(obj));
}

} // namespace cvt
