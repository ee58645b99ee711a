// Threads and interpreter exit: what compiled code needs to behave as a def does when a
// daemon thread is ended at exit, and objects made once when many threads race to first use.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/once.hpp"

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

// An object made once per use site by `expr` and kept for the process, as a handle. `expr`
// runs under the GIL; threads racing to the first use may each evaluate it, and all get the
// one published first (see cvt::OnceObject). Nobody waits on another thread's evaluation.
#define CVT_ONCE(expr)                                                                             \
    ([&]() -> ::pybind11::handle {                                                                 \
        static ::cvt::OnceObject cvt_once_;                                                        \
        return cvt_once_.get([&] { return ::pybind11::object(expr); });                            \
    }())
