// Waits that Python can interrupt: Ctrl-C and exceptions sent to a thread end them, as they
// end the waits of the threading and queue modules.
#pragma once
#include "cvt/once.hpp"
#include "cvt/threads.hpp"

#include <chrono>
#include <mutex>

namespace cvt {
namespace py = pybind11;

// The longest a wait keeps Python from handling a signal (as threading's waits do).
constexpr std::chrono::milliseconds kWaitSlice{100};

// Between two slices of a wait: lets Python do what it would do between two bytecodes, so
// that Ctrl-C ends the wait as it ends a queue.Queue.get: signal handlers (main thread),
// pending calls and an exception sent to this thread (PyThreadState_SetAsyncExc). What they
// raise is thrown as error_already_set. With the GIL held; may let other threads run.
inline void handle_pending() {
    // The interpreter takes pending calls and an exception sent to the thread at the start of
    // any Python function: an empty one, made once without running Python (compiled, not
    // evaluated) and published without a lock.
    static OnceObject empty;
    py::handle fn = empty.get([] {
        py::object code = py::reinterpret_steal<py::object>(
            Py_CompileString("lambda: None", "<wait>", Py_eval_input));
        if (!code)
            throw py::error_already_set();
        py::object consts = py::reinterpret_steal<py::object>(
            PyObject_GetAttrString(code.ptr(), "co_consts"));
        if (!consts)
            throw py::error_already_set();
        py::dict globals;
        PyObject *made = nullptr;
        for (py::handle item : consts)
            if (PyCode_Check(item.ptr()) && !made)
                made = PyFunction_New(item.ptr(), globals.ptr());
        if (!made) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "no code object for the empty function");
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(made);
    });
    PyObject *result = PyObject_CallNoArgs(fn.ptr());
    if (!result)
        throw py::error_already_set();
    Py_DECREF(result);
    // Last, so that a caller's next step (a return) follows it as closely as can be.
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

// Locks `mu` (a timed mutex) as a threading.Lock is acquired: the GIL released while
// waiting, handle_pending between slices of at most kWaitSlice; what it raises ends the wait
// with the lock not taken.
template <class TimedMutex> std::unique_lock<TimedMutex> lock_interruptibly(TimedMutex &mu) {
    std::unique_lock<TimedMutex> lk(mu, std::try_to_lock);
    while (!lk.owns_lock()) {
        {
            ReleaseGil nogil;
            lk.try_lock_for(kWaitSlice);
        }
        if (!lk.owns_lock())
            handle_pending();
    }
    return lk;
}

} // namespace cvt
