// Methods on the vectorcall protocol for the per-event entry points of classes built with
// ClassBuilder (listeners, record builders): arguments sorted by parse_args, no pybind11
// dispatch. Bind one with `cls.attr(def.ml_name, as_method(builtin(m, def)))`.
#pragma once
#include "cvt/args.hpp"
#include "cvt/fastcall.hpp"

namespace cvt {

// The body gets the parameters of the signature in order, self first for a method;
// nullptr for an optional one not given.
using MethodBody = py::object (*)(PyObject *const *params);

constexpr int kMaxFastParams = 8;

template <const Signature &Sig, MethodBody Fn>
PyObject *fast_method_call(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    return guarded([&]() -> py::object {
        PyObject *params[kMaxFastParams] = {};
        if (Sig.count > kMaxFastParams)
            throw py::type_error("too many parameters for a fast method");
        if (!parse_args(Sig, args, nargs, kwnames, params))
            throw py::error_already_set();
        return Fn(params);
    });
}

template <const Signature &Sig, MethodBody Fn>
PyMethodDef fast_method_def() {
    return {Sig.name,
            reinterpret_cast<PyCFunction>(
                reinterpret_cast<void (*)()>(&fast_method_call<Sig, Fn>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

} // namespace cvt
