// Values made once and kept for the process, without a lock. The maker runs under the GIL
// and may run Python code (which may drop the GIL): two threads may then both make the value,
// the first to publish wins and the other drops what it made. Nobody waits for a maker, so a
// maker that never returns (a daemon thread ended at interpreter exit) blocks no one, and a
// first use never drops the GIL on its own. The fast path is one acquire load.
#pragma once
#include <pybind11/pybind11.h>

#include <atomic>
#include <utility>

namespace cvt {
namespace py = pybind11;

namespace detail {
// Publishes `made` (a new reference) unless another thread published first; returns the
// published object. The loser's object is released.
PyObject *publish_once(std::atomic<PyObject *> &slot, PyObject *made);
// The interned `text`, published in `slot`.
PyObject *intern_once(std::atomic<PyObject *> &slot, const char *text);
} // namespace detail

// An object made once by `make()` (returning py::object), kept for the process.
class OnceObject {
  public:
    constexpr OnceObject() noexcept : value_(nullptr) {}
    OnceObject(const OnceObject &) = delete;
    OnceObject &operator=(const OnceObject &) = delete;

    template <typename F> py::handle get(F &&make) {
        PyObject *v = value_.load(std::memory_order_acquire);
        if (v)
            return v;
        return detail::publish_once(value_, py::object(std::forward<F>(make)()).release().ptr());
    }

  private:
    std::atomic<PyObject *> value_;
};

// A value of any type (a struct of objects, say) made once by `make()`, kept for the process
// (never destroyed: its objects must not be released after the interpreter has ended).
template <typename T> class Once {
  public:
    constexpr Once() noexcept : value_(nullptr) {}
    Once(const Once &) = delete;
    Once &operator=(const Once &) = delete;

    template <typename F> T &get(F &&make) {
        T *v = value_.load(std::memory_order_acquire);
        if (v)
            return *v;
        return publish(new T(std::forward<F>(make)()));
    }

  private:
    T &publish(T *made) {
        T *expected = nullptr;
        if (value_.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return *made;
        delete made; // another thread was first
        return *expected;
    }

    std::atomic<T *> value_;
};

} // namespace cvt
