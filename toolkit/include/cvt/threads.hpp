// Threads and interpreter exit: what compiled code needs to behave as a def does when a
// daemon thread is ended at exit, and objects made once when many threads race to first use.
#pragma once
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace cvt {
namespace py = pybind11;

// The unwinding that ends a thread at interpreter exit (pthread_exit from a daemon thread that
// wants the GIL back). Every `catch (...)` lets it through first: `catch (cvt::thread_exit &)
// { throw; }`; swallowing it aborts the process.
#if defined(__GLIBCXX__)
using thread_exit = abi::__forced_unwind;
#else
struct thread_exit {};
#endif

// Blocks the calling thread until the process ends. A daemon thread that the interpreter
// ends at exit is parked here as soon as its unwinding reaches a C++ frame of ours (the
// toolkit's unwinding hook, linked into every module): unwinding further would run the
// destructors of the Python objects those frames hold, without the GIL and while the
// interpreter is torn down. Newer interpreters park such threads themselves.
[[noreturn]] void park_thread();

// Releases the GIL for a blocking or pure C++ stretch. Taking it back after the interpreter
// has finalised ends a daemon thread (pthread_exit, an unwinding), here in a destructor; the
// thread is parked instead (see park_thread).
class ReleaseGil {
  public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ReleaseGil(const ReleaseGil &) = delete;
    ReleaseGil &operator=(const ReleaseGil &) = delete;
    ~ReleaseGil() {
        try {
            PyEval_RestoreThread(state_);
        } catch (thread_exit &) {
            park_thread();
        }
    }

  private:
    PyThreadState *state_;
};

} // namespace cvt

// An object made once per use site by `expr` and kept for the process, as a handle. Unlike a
// function-local static, a thread racing to the first use waits without the GIL, so an
// initialiser that runs Python (and may drop the GIL) cannot deadlock against it.
#define CVT_ONCE(expr)                                                                             \
    ([&]() -> ::pybind11::handle {                                                                 \
        PYBIND11_CONSTINIT static ::pybind11::gil_safe_call_once_and_store<::pybind11::object>     \
            cvt_once_;                                                                             \
        return cvt_once_.call_once_and_store_result([&] { return ::pybind11::object(expr); })      \
            .get_stored();                                                                         \
    }())
