// Glue shared by the objects the engine core hands to strategies: module globals read at
// call time, the current environment, exception chaining from C++ handlers, and iterators
// whose source is taken only when iteration begins.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace cvt {
namespace py = pybind11;

// The calling module's own global names, read at every call as a Python module reads its
// globals (so they can be replaced). The toolkit is linked into each extension module, so
// each module binds its own namespace once, from its module body.
void bind_globals(py::module_ &m);
py::object global(const char *name);
py::object global(py::handle name);

// `Environment.get_instance()`, `Environment` being a global of the calling module.
py::object current_env();
// `env.config.base.<name>`: "frequency", "run_type".
py::object base_config(py::handle env, const char *name);
// The run frequency, `env.config.base.frequency`.
py::object run_frequency(py::handle env);
// True for the run frequency "1d".
bool is_daily(py::handle env);

// numpy's nan (the object itself, as the record constants hold it).
py::object nan();
// A float NaN, numpy's float scalars included (anything that is not equal to itself).
bool is_nan(py::handle value);

// While alive, `e` is the exception being handled, as inside an `except` block: exceptions
// raised meanwhile get it as their __context__ and logging's exc_info sees it.
class Handling {
  public:
    explicit Handling(const py::error_already_set &e);
    explicit Handling(py::handle exc);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

  private:
    PyObject *previous_;
};

// A one-pass iterator, like a generator: `source()` runs at the first `next`, then each
// item of `iter(source())` is passed through `map`. After an error or the end it is spent.
py::object lazy_iterator(std::function<py::object()> source,
                         std::function<py::object(py::object)> map);

} // namespace cvt
