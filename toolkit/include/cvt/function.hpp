// The toolkit's one way to make a callable: a vectorcall function that sorts its arguments as
// a def does (names, defaults, *args, **kwargs, the host's wording for a wrong call), converts
// them with pybind11's casters and calls the C++ body directly. Read through an instance it
// binds like a def, and `obj.name(...)` calls it with `obj` first without a bound method.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/ints.hpp"
#include "cvt/threads.hpp"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace cvt {
namespace py = pybind11;

// The call's arguments as they came: positional ones, then the keyword values named by
// `kwnames` (or null). A body taking only this gets them unsorted, for wrappers that pass
// them on as they are.
struct Arguments {
    PyObject *const *args;
    Py_ssize_t nargs;
    PyObject *kwnames;
};

namespace detail {

// The parameters of a callable, as a def lists them: positional-or-keyword parameters, then
// *args, then keyword-only ones, then **kwargs. Without names the parameters are positional
// only.
struct Signature {
    std::vector<py::object> names;    // interned str per parameter (empty: positional only)
    std::vector<py::object> defaults; // per parameter; a null object marks a required one
    int count = 0;                    // parameters other than *args / **kwargs
    int positional = 0;               // of them, those before *args
    bool star_args = false;
    bool star_kwargs = false;
    py::object args_name, kwargs_name; // of *args / **kwargs when given, for the signature
};

struct FunctionRecord {
    virtual ~FunctionRecord() = default;
    Signature sig;
    py::object qualname; // the name the host's messages give
};

// Sorts the call's arguments into out[0..sig.count) (borrowed; defaults filled in) and, when
// the signature has them, a new tuple of surplus positionals and a new dict of surplus
// keywords. Returns false with the host's TypeError set on a call a def would refuse.
bool sort_args(const FunctionRecord &rec, PyObject *const *args, Py_ssize_t nargs,
               PyObject *kwnames, PyObject **out, py::object *star, py::object *kwargs);

// TypeError for an argument that the body's C++ type does not take.
void argument_type_error(const FunctionRecord &rec, int param, PyObject *value,
                         const char *expected);

// A function object over `rec` (owned) called through `call`.
py::object make_function(FunctionRecord *rec, vectorcallfunc call, const char *name,
                         const char *doc);

enum Kind { plain = 0, var_args = 1, var_kwargs = 2 };

} // namespace detail

// In the extras of a body over cvt::Arguments (which sorts its arguments itself), these name
// its *args and **kwargs, so that its signature reads as the def's it stands for:
// py::arg("self"), py::arg("msg"), cvt::star_args("args"), cvt::star_kwargs("kwargs").
struct star_args {
    const char *name;
};
struct star_kwargs {
    const char *name;
};

namespace detail {

// Collects the py::arg / doc extras of a definition.
struct Extras {
    std::vector<const char *> names;
    std::vector<py::object> defaults;
    std::vector<int> kinds; // per name
    const char *doc = nullptr;
    py::object scope;
    void add(const py::arg_v &a) {
        names.push_back(a.name);
        defaults.push_back(a.value);
        kinds.push_back(plain);
    }
    void add(const py::arg &a) {
        names.push_back(a.name);
        defaults.emplace_back();
        kinds.push_back(plain);
    }
    void add(const star_args &a) {
        names.push_back(a.name);
        defaults.emplace_back();
        kinds.push_back(var_args);
    }
    void add(const star_kwargs &a) {
        names.push_back(a.name);
        defaults.emplace_back();
        kinds.push_back(var_kwargs);
    }
    void add(const char *d) { doc = d; }
    void add(const py::doc &d) { doc = d.value; }
    void add(const py::scope &s) { scope = py::reinterpret_borrow<py::object>(s.value); }
    void add(const py::name &) {}
};

// Fills the signature from the body's parameter kinds and the named extras.
void build_signature(Signature &sig, const Extras &extras, const std::vector<int> &kinds);

template <typename T> constexpr int kind_of() {
    using U = py::detail::intrinsic_t<T>;
    if (std::is_same<U, py::args>::value)
        return var_args;
    if (std::is_same<U, py::kwargs>::value)
        return var_kwargs;
    return plain;
}

template <typename T>
constexpr bool is_number = std::is_arithmetic<T>::value && !std::is_same<T, bool>::value;

// A C number parameter: an int as operator.index() takes it, a float as float() takes it
// (__float__, then __index__), and the errors those raise unchanged (OverflowError for a
// value out of T's range, whatever __index__ or __float__ raise). Other kinds (a float for an
// int, a text, a Decimal for an int) are refused for the argument type error.
template <typename T> struct NumberCaster : py::detail::make_caster<T> {
    // 1 taken, 0 refused, -1 with the error set.
    int take(PyObject *src) {
        if constexpr (std::is_floating_point<T>::value) {
            if (PyFloat_CheckExact(src)) {
                this->value = static_cast<T>(PyFloat_AS_DOUBLE(src));
                return 1;
            }
            PyNumberMethods *nb = Py_TYPE(src)->tp_as_number;
            if (!PyFloat_Check(src) && (!nb || (!nb->nb_float && !nb->nb_index)))
                return 0;
            const double v = PyFloat_AsDouble(src);
            if (v == -1.0 && PyErr_Occurred())
                return -1;
            this->value = static_cast<T>(v);
            return 1;
        } else {
            if (PyFloat_Check(src) || !PyIndex_Check(src))
                return 0;
            try {
                this->value = to_integer<T>(src);
            } catch (py::error_already_set &e) {
                e.restore();
                return -1;
            }
            return 1;
        }
    }
};

template <typename A>
using caster_t = std::conditional_t<is_number<py::detail::intrinsic_t<A>>,
                                    NumberCaster<py::detail::intrinsic_t<A>>,
                                    py::detail::make_caster<A>>;

template <typename Sig> struct Body;

template <typename R, typename... Args> struct Body<R(Args...)> {
    static constexpr bool raw = false;
    static constexpr std::size_t N = sizeof...(Args);
    static constexpr int kinds[N + 1] = {kind_of<Args>()..., 0};
    static constexpr int plain_count = ((kind_of<Args>() == plain ? 1 : 0) + ... + 0);
    static constexpr bool has_star = ((kind_of<Args>() != plain ? 1 : 0) + ... + 0) != 0;

    // The slot of parameter I among the plain ones.
    template <std::size_t I> static constexpr int slot() {
        int s = 0;
        for (std::size_t i = 0; i < I; ++i)
            s += kinds[i] == plain;
        return s;
    }

    template <typename F> struct Record : FunctionRecord {
        explicit Record(F &&fn) : f(std::move(fn)) {}
        F f;
    };

    template <typename F, std::size_t... I>
    static PyObject *invoke(Record<F> &rec, PyObject *const *in, py::object &star,
                            py::object &kwargs, std::index_sequence<I...>) {
        std::tuple<caster_t<Args>...> casters;
        bool ok = true;
        ((ok = ok && load<I>(rec, std::get<I>(casters), in, star, kwargs)), ...);
        if (!ok)
            return nullptr;
        if constexpr (std::is_void<R>::value) {
            rec.f(py::detail::cast_op<Args>(std::move(std::get<I>(casters)))...);
            Py_RETURN_NONE;
        } else if constexpr (std::is_base_of<py::object, R>::value) {
            return rec.f(py::detail::cast_op<Args>(std::move(std::get<I>(casters)))...)
                .release()
                .ptr();
        } else {
            return py::detail::make_caster<R>::cast(
                       rec.f(py::detail::cast_op<Args>(std::move(std::get<I>(casters)))...),
                       py::return_value_policy::move, py::handle())
                .ptr();
        }
    }

    template <std::size_t I, typename F, typename C>
    static bool load(Record<F> &rec, C &caster, PyObject *const *in, py::object &star,
                     py::object &kwargs) {
        constexpr int kind = kinds[I];
        if constexpr (kind == var_args) {
            if (!star)
                star = py::tuple();
            return caster.load(star, true);
        } else if constexpr (kind == var_kwargs) {
            if (!kwargs)
                kwargs = py::dict();
            return caster.load(kwargs, true);
        } else {
            constexpr int s = slot<I>();
            using T = py::detail::intrinsic_t<std::tuple_element_t<I, std::tuple<Args...>>>;
            if constexpr (is_number<T>) {
                const int taken = caster.take(in[s]);
                if (taken)
                    return taken > 0;
            } else if (caster.load(in[s], true)) {
                return true;
            }
            argument_type_error(rec, s, in[s], py::detail::make_caster<T>::name.text);
            return false;
        }
    }

    // Not noexcept: the unwinding that ends a thread at exit must leave through it.
    template <typename F>
    static PyObject *call(PyObject *self, PyObject *const *args, std::size_t nargsf,
                          PyObject *kwnames);
};

FunctionRecord *record_of(PyObject *function);

// Names the parameters of a body made without names when it takes exactly the given ones
// (the non-null ones of `names`) and no *args / **kwargs; otherwise leaves it.
void name_parameters(FunctionRecord &rec, std::initializer_list<const char *> names);
bool is_function(py::handle obj);

// A body over the arguments as they came.
template <typename R, typename A> struct RawBody {
    static constexpr bool raw = true;
    static constexpr std::size_t N = 0;
    static constexpr int kinds[1] = {0};

    template <typename F> struct Record : FunctionRecord {
        explicit Record(F &&fn) : f(std::move(fn)) {}
        F f;
    };

    template <typename F>
    static PyObject *call(PyObject *self, PyObject *const *args, std::size_t nargsf,
                          PyObject *kwnames) {
        auto &rec = *static_cast<Record<F> *>(record_of(self));
        try {
            Arguments a{args, PyVectorcall_NARGS(nargsf), kwnames};
            if constexpr (std::is_void<R>::value) {
                rec.f(a);
                Py_RETURN_NONE;
            } else {
                return py::detail::make_caster<R>::cast(rec.f(a), py::return_value_policy::move,
                                                        py::handle())
                    .ptr();
            }
        } catch (thread_exit &) {
            throw;
        } catch (...) {
            py::detail::try_translate_exceptions();
            return nullptr;
        }
    }
};

template <typename R> struct Body<R(Arguments)> : RawBody<R, Arguments> {};
template <typename R> struct Body<R(const Arguments &)> : RawBody<R, Arguments> {};

template <typename R, typename... Args>
template <typename F>
PyObject *Body<R(Args...)>::call(PyObject *self, PyObject *const *args, std::size_t nargsf,
                                 PyObject *kwnames) {
    auto &rec = *static_cast<Record<F> *>(record_of(self));
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *slots[plain_count > 0 ? plain_count : 1];
    PyObject *const *in = args;
    py::object star, kwargs;
    try {
        // The common call: every parameter given by position, nothing to sort.
        if (has_star || kwnames || nargs != plain_count) {
            if (!sort_args(rec, args, nargs, kwnames, slots, &star, &kwargs))
                return nullptr;
            in = slots;
        }
        return invoke(rec, in, star, kwargs, std::make_index_sequence<N>());
    } catch (thread_exit &) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

template <typename F> struct signature {
    using type = typename py::detail::strip_function_object<F>::type;
};
template <typename R, typename... A> struct signature<R(A...)> {
    using type = R(A...);
};
template <typename R, typename... A> struct signature<R (*)(A...)> {
    using type = R(A...);
};
template <typename F> using signature_of = typename signature<std::decay_t<F>>::type;

template <typename F>
using stored_t =
    std::conditional_t<std::is_function<std::remove_reference_t<F>>::value,
                       std::add_pointer_t<std::remove_reference_t<F>>, std::decay_t<F>>;

template <typename F, typename... Extra>
py::object make(const char *name, F &&f, const Extra &...extra) {
    using B = Body<signature_of<F>>;
    using Fn = stored_t<F>;
    auto rec = std::make_unique<typename B::template Record<Fn>>(Fn(std::forward<F>(f)));
    Extras ex;
    (ex.add(extra), ...);
    if constexpr (B::raw) {
        // What the body takes is its own affair: (*args, **kwargs) unless the extras say.
        if (ex.names.empty()) {
            ex.add(star_args{"args"});
            ex.add(star_kwargs{"kwargs"});
        }
        build_signature(rec->sig, ex, ex.kinds);
    } else {
        build_signature(rec->sig, ex, std::vector<int>(B::kinds, B::kinds + B::N));
    }
    py::object fn = make_function(rec.get(), &B::template call<Fn>, name, ex.doc);
    rec.release();
    if (ex.scope)
        py::setattr(fn, "__module__", ex.scope.attr("__name__"));
    return fn;
}

} // namespace detail

// A function named `name` over the C++ body `f` (a lambda, a function or its pointer).
// `extra`: py::arg("a"), py::arg("b") = default (one per parameter other than py::args /
// py::kwargs, or none for positional-only parameters; or one per parameter, py::args and
// py::kwargs included, to name those too), a doc string, py::scope(module). A body over
// cvt::Arguments shows (*args, **kwargs), or what its py::arg, cvt::star_args and
// cvt::star_kwargs extras list. __module__ is the module being loaded (or the scope's), __qualname__ is `name`.
template <typename F, typename... Extra>
py::object function(const char *name, F &&f, const Extra &...extra) {
    return detail::make(name, std::forward<F>(f), extra...);
}

// The same; kept for the class-body helpers (a function binds as a method anyway).
template <typename F, typename... Extra>
py::object method(const char *name, F &&f, const Extra &...extra) {
    return detail::make(name, std::forward<F>(f), extra...);
}

// A module function: the drop-in for pybind11's `m.def(name, f, extra...)`.
template <typename F, typename... Extra>
py::object def(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    py::object fn = detail::make(name, std::forward<F>(f), extra..., py::scope(m));
    m.attr(name) = fn;
    return fn;
}

// Sets __qualname__ (and the name the messages of a wrong call give).
void set_qualname(py::handle fn, const std::string &qualname);

} // namespace cvt
