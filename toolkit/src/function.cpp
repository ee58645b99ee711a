/*
 * Implements a callable heap type that behaves like a Python def for functions built in C++. It
 * binds as a method, keeps a dict with __name__, __qualname__ and __module__, pickles by name, and
 * builds an inspect signature on demand. make_function creates one around a FunctionRecord and a
 * vectorcall body, and each call enters through reporting_call, which reports to an active
 * profiler before running the body. sort_args maps positional and keyword arguments onto the
 * signature's slots, fills in defaults, and raises TypeErrors worded like the interpreter's.
 * build_signature and name_parameters fill in the Signature from parameter kinds and names.
 */
#include "cvt/function.hpp"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <structmember.h>

#include "cvt/call.hpp"
#include "cvt/names.hpp"

namespace cvt {
namespace detail {
namespace {

// As in the wrapper type, the vectorcall pointer follows the header, and it and the dict are
// published by offset.
struct FunctionObject {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    PyObject *dict;
    // Owned by the function and deleted in fn_dealloc.
    FunctionRecord *rec;
    // The real implementation; vectorcall points at reporting_call, which forwards here.
    vectorcallfunc body;
    // What a profiler is shown for this function: a builtin named by the qualified name (the
    // interpreter reports calls of builtins only), made at the first profiled call.
    PyObject *profiled_as;
};

FunctionObject *as_function(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

// Only its name is shown to the profiler; the builtin is never invoked.
PyObject *never_called(PyObject *, PyObject *) { Py_RETURN_NONE; }

// Cached after the first success. It needs a str __qualname__ and a __module__ in the dict;
// without them nothing is reported.
PyObject *profiled_as(FunctionObject *f) {
    if (f->profiled_as)
        return f->profiled_as;
    PyObject *dict = f->dict;
    PyObject *qualname = dict ? PyDict_GetItemWithError(dict, CVT_STR("__qualname__").ptr()) : nullptr;
    PyObject *module = dict ? PyDict_GetItemWithError(dict, CVT_STR("__module__").ptr()) : nullptr;
    const char *name = qualname && PyUnicode_Check(qualname) ? PyUnicode_AsUTF8(qualname) : nullptr;
    // A lookup error is cleared here along with the case of an absent value.
    if (!name || !module) {
        PyErr_Clear();
        return nullptr;
    }
    // The def and its copied name live on the heap and are not freed once the builtin exists,
    // since the builtin points at them.
    auto *def = new PyMethodDef{nullptr, never_called, METH_NOARGS, nullptr};
    char *copy = new char[std::strlen(name) + 1];
    std::strcpy(copy, name);
    def->ml_name = copy;
    // The module value becomes the builtin's __module__, so the profiler can show module and
    // qualified name.
    PyObject *builtin = PyCFunction_NewEx(def, nullptr, module);
    if (!builtin) {
        delete[] copy;
        delete def;
        PyErr_Clear();
        return nullptr;
    }
    f->profiled_as = builtin;
    return builtin;
}

// Tells the profiler of the thread (`sys.setprofile`, cProfile) of the call as the
// interpreter does for builtins; the function's time is then its own, not its caller's.
PyObject *reporting_call(PyObject *self, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) {
    FunctionObject *f = as_function(self);
    PyThreadState *ts = PyThreadState_Get();
    // With no profiler, or while this thread is already inside one, the body is called directly.
    if (!ts->c_profilefunc || ts->tracing)
        return f->body(self, args, nargsf, kwnames);
    // A profile event needs a frame; with no running Python frame the call is not reported.
    PyFrameObject *frame = PyEval_GetFrame();
    PyObject *shown = frame ? profiled_as(f) : nullptr;
    if (!shown)
        return f->body(self, args, nargsf, kwnames);
    // References to the builtin and the profiler are held across the call, because the body may
    // replace or drop the thread's profiler.
    Py_INCREF(shown);
    Py_tracefunc profile = ts->c_profilefunc;
    PyObject *profiler = ts->c_profileobj;
    Py_XINCREF(profiler);
    // Entering tracing stops the profile callback from being reported to itself.
    PyThreadState_EnterTracing(ts);
    int failed = profile(profiler, frame, PyTrace_C_CALL, shown);
    PyThreadState_LeaveTracing(ts);
    // A failing call event skips the body and returns null, leaving the profiler's error set.
    PyObject *result = failed ? nullptr : f->body(self, args, nargsf, kwnames);
    if (!failed) {
        PyObject *type, *value, *tb;
        // The body's error is set aside so the profiler runs with no pending exception. It is
        // restored afterwards unless the profiler fails, in which case the profiler's error
        // replaces it and the result is dropped.
        PyErr_Fetch(&type, &value, &tb);
        PyThreadState_EnterTracing(ts);
        // C_RETURN follows a result and C_EXCEPTION a raised error.
        int r = profile(profiler, frame, result ? PyTrace_C_RETURN : PyTrace_C_EXCEPTION, shown);
        PyThreadState_LeaveTracing(ts);
        if (r) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            Py_CLEAR(result);
        } else {
            PyErr_Restore(type, value, tb);
        }
    }
    Py_XDECREF(profiler);
    Py_DECREF(shown);
    return result;
}

// Read as a def is: through an instance it is a bound method; through the class, itself.
PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_function(self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int fn_clear(PyObject *self) {
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

void fn_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    FunctionObject *f = as_function(self);
    // Deleting the record releases the name and signature objects it holds.
    delete f->rec;
    // The method def stays: a profiler may still hold the builtin that names it.
    Py_CLEAR(f->profiled_as);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *fn_repr(PyObject *self) {
    PyObject *name = PyObject_GetAttr(self, CVT_STR("__qualname__").ptr());
    if (!name) {
        PyErr_Clear();
        return PyUnicode_FromFormat("<function at %p>", self);
    }
    // %S formats str() of the value, so any object assigned to __qualname__ prints.
    PyObject *r = PyUnicode_FromFormat("<function %S at %p>", name, self);
    Py_DECREF(name);
    return r;
}

// Pickled by reference, as a def is: the name is looked up in __module__ again.
PyObject *fn_reduce(PyObject *self, PyObject *) {
    // A string from __reduce__ makes pickle store a global reference of module plus qualified
    // name.
    return PyObject_GetAttr(self, CVT_STR("__qualname__").ptr());
}

// The parameters as inspect.Signature gives them for a def with the same ones. Made when
// read, so a call pays nothing for it. An assigned __signature__ wins; a wrapper that names
// what it wraps (__wrapped__) has none of its own, so inspect follows the chain as it does
// through a def decorated with functools.wraps.
PyObject *fn_get_signature(PyObject *self, void *) {
    try {
        PyObject *dict = as_function(self)->dict;
        // PyErr_Occurred separates a failed lookup from an absent key.
        if (PyObject *set = PyDict_GetItemWithError(dict, CVT_STR("__signature__").ptr()))
            return Py_NewRef(set);
        if (PyErr_Occurred())
            return nullptr;
        if (PyDict_GetItemWithError(dict, CVT_STR("__wrapped__").ptr())) {
            PyErr_SetString(PyExc_AttributeError, "__signature__");
            return nullptr;
        }
        if (PyErr_Occurred())
            return nullptr;
        const Signature &sig = as_function(self)->rec->sig;
        py::object inspect = py::module_::import("inspect");
        py::object parameter = get_attr(inspect, CVT_STR("Parameter"));
        py::object empty = get_attr(parameter, CVT_STR("empty"));
        // Without names the parameters are positional only, shown as arg0, arg1, ...
        const bool named = !sig.names.empty();
        py::object plain = get_attr(parameter, named ? CVT_STR("POSITIONAL_OR_KEYWORD")
                                                     : CVT_STR("POSITIONAL_ONLY"));
        py::list params;
        auto add = [&](py::handle name, py::handle kind, py::handle deflt) {
            params.append(parameter(name, kind, py::arg("default") = deflt));
        };
        auto name_of = [&](int i) -> py::object {
            if (named)
                return sig.names[i];
            return py::str("arg" + std::to_string(i));
        };
        // Example: names (x, y) with defaults (null, 3) give x and y=3; unnamed parameters never
        // show defaults.
        auto default_of = [&](int i) -> py::handle {
            return named && sig.defaults[i] ? sig.defaults[i] : empty;
        };
        // The order follows a def: positional parameters, *args, keyword-only parameters,
        // **kwargs.
        for (int i = 0; i < sig.positional; ++i)
            add(name_of(i), plain, default_of(i));
        if (sig.star_args)
            add(sig.args_name ? py::handle(sig.args_name) : CVT_STR("args"),
                get_attr(parameter, CVT_STR("VAR_POSITIONAL")), empty);
        for (int i = sig.positional; i < sig.count; ++i)
            add(name_of(i), get_attr(parameter, CVT_STR("KEYWORD_ONLY")), default_of(i));
        if (sig.star_kwargs)
            add(sig.kwargs_name ? py::handle(sig.kwargs_name) : CVT_STR("kwargs"),
                get_attr(parameter, CVT_STR("VAR_KEYWORD")), empty);
        return get_attr(inspect, CVT_STR("Signature"))(params).release().ptr();
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        // pybind11's translators turn other C++ exceptions into the matching Python error before
        // null is returned.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

int fn_set_signature(PyObject *self, PyObject *value, void *) {
    PyObject *dict = as_function(self)->dict;
    if (value)
        return PyDict_SetItem(dict, CVT_STR("__signature__").ptr(), value);
    // Deleting an unset __signature__ raises AttributeError in place of the dict's KeyError.
    if (PyDict_DelItem(dict, CVT_STR("__signature__").ptr()) < 0) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return -1;
    }
    return 0;
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef fn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", fn_get_signature, fn_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(fn_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void *>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(fn_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(fn_repr)},
    {Py_tp_methods, fn_methods},
    {Py_tp_members, fn_members},
    {Py_tp_getset, fn_getset},
    {0, nullptr},
};

PyType_Spec fn_spec = {
    "corvane.function",
    sizeof(FunctionObject),
    0,
    // METHOD_DESCRIPTOR: obj.name(...) calls it with obj first, without a bound method.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    fn_slots,
};

PyTypeObject *function_type() { return type_from_spec<fn_spec>(); }

// The name of the module whose body is running (then of this extension module).
py::object &module_name() {
    // Held on the heap and never deleted, so no destructor runs on it at exit.
    static py::object *name = new py::object(py::str("corvane"));
    return *name;
}

// Always returns false so that error paths can return its result; a null format result leaves the
// formatting error set.
bool type_error(PyObject *format_result) {
    if (format_result) {
        PyErr_SetObject(PyExc_TypeError, format_result);
        Py_DECREF(format_result);
    }
    return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists missing arguments.
std::string name_list(const std::vector<const char *> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += std::string("'") + names[i] + "'";
    }
    return out;
}

// Collects the empty slots in [from, to); returns true when there are none. Example: f(a, b)
// called with nothing gives "f() missing 2 required positional arguments: 'a' and 'b'".
bool missing(const FunctionRecord &rec, int from, int to, PyObject **out, const char *kind) {
    std::vector<const char *> names;
    for (int i = from; i < to; ++i)
        if (!out[i])
            names.push_back(PyUnicode_AsUTF8(rec.sig.names[i].ptr()));
    if (names.empty())
        return true;
    return type_error(PyUnicode_FromFormat("%U() missing %d required %s argument%s: %s",
                                           rec.qualname.ptr(), static_cast<int>(names.size()), kind,
                                           names.size() == 1 ? "" : "s", name_list(names).c_str()));
}

// Example: f(a, b=1) given 3 positionals gives "f() takes from 1 to 2 positional arguments but 3
// were given".
bool too_many_positional(const FunctionRecord &rec, Py_ssize_t given, PyObject **out) {
    const Signature &sig = rec.sig;
    int with_default = 0, kwonly_given = 0;
    for (int i = 0; i < sig.positional; ++i)
        with_default += static_cast<bool>(sig.defaults[i]);
    for (int i = sig.positional; i < sig.count; ++i)
        kwonly_given += out[i] != nullptr;
    std::string takes = with_default ? "from " + std::to_string(sig.positional - with_default) +
                                           " to " + std::to_string(sig.positional)
                                     : std::to_string(sig.positional);
    const bool plural = with_default || sig.positional != 1;
    std::string kwonly;
    // Keyword-only arguments already matched are counted in the message, as the interpreter words
    // it.
    if (kwonly_given)
        kwonly = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" +
                 (kwonly_given != 1 ? "s" : "") + ")";
    return type_error(PyUnicode_FromFormat(
        "%U() takes %s positional argument%s but %zd%s %s given", rec.qualname.ptr(), takes.c_str(),
        plural ? "s" : "", given, kwonly.c_str(), given == 1 && !kwonly_given ? "was" : "were"));
}

// Returns -1 for no match and -2 when a comparison raised. Identity is tried first, so interned
// names match without comparing text.
int find_keyword(const Signature &sig, PyObject *key) {
    for (int i = 0; i < static_cast<int>(sig.names.size()); ++i)
        if (sig.names[i].ptr() == key)
            return i;
    for (int i = 0; i < static_cast<int>(sig.names.size()); ++i) {
        // Plain equality: a key that is not valid text is simply not a parameter's name.
        int eq = PyObject_RichCompareBool(sig.names[i].ptr(), key, Py_EQ);
        if (eq < 0)
            return -2;
        if (eq)
            return i;
    }
    return -1;
}

} // namespace

bool sort_args(const FunctionRecord &rec, PyObject *const *args, Py_ssize_t nargs,
               PyObject *kwnames, PyObject **out, py::object *star, py::object *kwargs) {
    const Signature &sig = rec.sig;
    // Positionals beyond the parameters spill into *args when it exists; slots past the given
    // positionals start empty.
    const Py_ssize_t taken = nargs < sig.positional ? nargs : sig.positional;
    for (int i = 0; i < sig.count; ++i)
        out[i] = i < taken ? args[i] : nullptr;
    if (sig.star_args)
        *star = steal(PyTuple_New(nargs - taken));
    for (Py_ssize_t i = taken; sig.star_args && i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(star->ptr(), i - taken, args[i]);
    }
    if (sig.star_kwargs)
        *kwargs = py::dict();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in args, in kwnames order.
        PyObject *value = args[nargs + k];
        const int slot = find_keyword(sig, key);
        if (slot == -2)
            return false;
        if (slot < 0) {
            if (sig.star_kwargs) {
                if (PyDict_SetItem(kwargs->ptr(), key, value) < 0)
                    return false;
                continue;
            }
            return type_error(PyUnicode_FromFormat("%U() got an unexpected keyword argument '%S'",
                                                   rec.qualname.ptr(), key));
        }
        // A slot already filled, positionally or by an earlier keyword, means a duplicate value.
        if (out[slot])
            return type_error(PyUnicode_FromFormat("%U() got multiple values for argument '%S'",
                                                   rec.qualname.ptr(), key));
        out[slot] = value;
    }
    // Keyword errors come first, as the host reports them.
    if (nargs > sig.positional && !sig.star_args)
        return too_many_positional(rec, nargs, out);
    // Unnamed signatures match no keyword, so every keyword has already gone into **kwargs or been
    // rejected.
    if (sig.names.empty()) {
        // Positional-only parameters, all required.
        if (nargs < sig.positional) {
            const bool plural = sig.positional != 1;
            return type_error(
                PyUnicode_FromFormat("%U() takes exactly %d positional argument%s (%zd given)",
                                     rec.qualname.ptr(), sig.positional, plural ? "s" : "", nargs));
        }
        return true;
    }
    // Defaults fill only the slots still empty after all keywords are placed.
    for (int i = 0; i < sig.count; ++i)
        if (!out[i] && sig.defaults[i])
            out[i] = sig.defaults[i].ptr();
    return missing(rec, 0, sig.positional, out, "positional") &&
           missing(rec, sig.positional, sig.count, out, "keyword-only");
}

void argument_type_error(const FunctionRecord &rec, int param, PyObject *value,
                         const char *expected) {
    // Unnamed parameters are counted from 1, as in "f() argument 2 must be int, not str".
    if (rec.sig.names.empty())
        PyErr_Format(PyExc_TypeError, "%U() argument %d must be %s, not %s", rec.qualname.ptr(),
                     param + 1, expected, Py_TYPE(value)->tp_name);
    else
        PyErr_Format(PyExc_TypeError, "%U() argument '%U' must be %s, not %s", rec.qualname.ptr(),
                     rec.sig.names[param].ptr(), expected, Py_TYPE(value)->tp_name);
}

// Every kind other than var_args and var_kwargs is a plain parameter. Those after *args are
// keyword-only, so positional stops counting once star_args is seen.
void build_signature(Signature &sig, const Extras &extras, const std::vector<int> &kinds) {
    int plain = 0;
    for (int kind : kinds) {
        if (kind == var_args)
            sig.star_args = true;
        else if (kind == var_kwargs)
            sig.star_kwargs = true;
        else {
            if (!sig.star_args)
                ++sig.positional;
            ++plain;
        }
    }
    sig.count = plain;
    if (extras.names.empty()) {
        // Without names, defaults still gets one null entry per plain parameter.
        sig.defaults.resize(plain);
        return;
    }
    // Names cover either only the plain parameters or every entry. Example: kinds (plain,
    // var_args, plain) with 3 names make the middle name the *args name; with 2 names both are
    // plain and *args is shown as args.
    const bool with_stars =
        extras.names.size() == kinds.size() && plain != static_cast<int>(kinds.size());
    if (static_cast<int>(extras.names.size()) != plain && !with_stars)
        throw std::logic_error("cvt::function: one py::arg per parameter");
    for (std::size_t i = 0; i < extras.names.size(); ++i) {
        py::object name = steal(PyUnicode_InternFromString(extras.names[i]));
        if (with_stars && kinds[i] == var_args) {
            sig.args_name = name;
        } else if (with_stars && kinds[i] == var_kwargs) {
            sig.kwargs_name = name;
        } else {
            sig.names.push_back(name);
            sig.defaults.push_back(extras.defaults[i]);
        }
    }
}

FunctionRecord *record_of(PyObject *function) { return as_function(function)->rec; }

// Names only a fully unnamed signature without starred parameters whose count equals the non-null
// names given; anything else is left unchanged.
void name_parameters(FunctionRecord &rec, std::initializer_list<const char *> names) {
    Signature &sig = rec.sig;
    int given = 0;
    for (const char *n : names)
        given += n != nullptr;
    if (!sig.names.empty() || sig.star_args || sig.star_kwargs || sig.count != given)
        return;
    for (const char *n : names)
        if (n)
            sig.names.push_back(steal(PyUnicode_InternFromString(n)));
}

py::object make_function(FunctionRecord *rec, vectorcallfunc call, const char *name,
                         const char *doc) {
    // One interned string serves as __name__, __qualname__ and the record's qualname used in error
    // messages.
    py::str pyname = steal(PyUnicode_InternFromString(name));
    py::dict dict;
    // The module name is read at creation, so functions made while another module's body runs
    // carry that module's name.
    dict[CVT_STR("__module__")] = module_name();
    dict[CVT_STR("__name__")] = pyname;
    dict[CVT_STR("__qualname__")] = pyname;
    dict[CVT_STR("__doc__")] = doc ? py::object(py::str(doc)) : py::object(py::none());
    rec->qualname = pyname;
    FunctionObject *f = PyObject_GC_New(FunctionObject, function_type());
    if (!f)
        throw py::error_already_set();
    f->vectorcall = reporting_call;
    f->body = call;
    f->profiled_as = nullptr;
    // The function takes the dict's reference and ownership of rec; all fields are set before
    // tracking.
    f->dict = dict.release().ptr();
    f->rec = rec;
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

// Affects only functions made afterwards; existing ones keep the name they were given.
void set_module_name(py::handle name) { module_name() = py::reinterpret_borrow<py::object>(name); }

bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

} // namespace detail

// __qualname__ is set in the dict; for functions of this type the record's copy used in error
// messages is updated too, keeping both the same.
void set_qualname(py::handle fn, const std::string &qualname) {
    py::str q(qualname);
    py::setattr(fn, CVT_STR("__qualname__"), q);
    if (detail::is_function(fn))
        detail::record_of(fn.ptr())->qualname = q;
}

} // namespace cvt
