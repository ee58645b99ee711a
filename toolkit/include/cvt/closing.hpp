// Objects that own a connection and must not outlive a failed setup step.
#pragma once
#include "cvt/engine.hpp"
#include "cvt/call.hpp"
#include "cvt/names.hpp"
#include "cvt/threads.hpp"

#include <utility>

namespace cvt {
namespace py = pybind11;

// Runs `body()`; when it raises, calls `resource.close()` while the error is being handled
// (errors of `close` itself are dropped) and lets the first error through.
template <typename F> void close_on_error(py::handle resource, F &&body) {
    auto close = [&resource] {
        try {
            invoke_method(resource, CVT_STR("close"));
        } catch (py::error_already_set &) {
        }
    };
    try {
        std::forward<F>(body)();
    } catch (py::error_already_set &e) {
        Handling handling(e);
        close();
        throw;
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        close();
        throw;
    }
}

} // namespace cvt
