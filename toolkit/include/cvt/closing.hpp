// Objects that own a connection and must not outlive a failed setup step.
#pragma once
#include "cvt/engine.hpp"
#include "cvt/call.hpp"
#include "cvt/names.hpp"
#include "cvt/threads.hpp"

#include <utility>

namespace cvt {
namespace py = pybind11;

// Runs `body()`; when it raises, runs `cleanup()` while the error is being handled and lets
// the error through (an error of `cleanup` itself takes its place). Thread-exit unwinding
// passes without `cleanup`: it must not run Python code.
template <typename F, typename G> void on_error(F &&body, G &&cleanup) {
    try {
        std::forward<F>(body)();
    } catch (py::error_already_set &e) {
        Handling handling(e);
        cleanup();
        throw;
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
}

// Runs `body()`; when it raises, calls `resource.close()` while the error is being handled
// (errors of `close` itself are dropped) and lets the first error through.
template <typename F> void close_on_error(py::handle resource, F &&body) {
    on_error(std::forward<F>(body), [&resource] {
        try {
            invoke_method(resource, CVT_STR("close"));
        } catch (py::error_already_set &) {
        }
    });
}

} // namespace cvt
