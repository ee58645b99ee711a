/*
 * Parses a call's arguments, given as an array of positionals followed by keyword values named in
 * `kwnames`, into one slot per parameter, raising TypeError worded as the host words it, and turns
 * PyMethodDef tables into builtin functions of a module. parse_args fills slots from positionals,
 * then from keywords, then checks the positional count and the required slots, in that order.
 * name_list only formats the names for the last of these errors. add_functions walks a table up to
 * its nameless entry and binds each function as a module attribute.
 */
#include "cvt/args.hpp"

#include <string>

namespace cvt {
namespace {

// Returns false so that a caller can set the error and fail in a single return.
bool type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists missing arguments.
std::string name_list(const Signature &sig, PyObject **out) {
    std::string names;
    // `total` counts every missing required slot first, because the separator depends on it: with
    // three missing, the second name gets ", " (seen 1, total 3) and the third gets ", and " (seen
    // 2); with two missing, the second gets " and ".
    int total = 0, seen = 0;
    for (int i = 0; i < sig.required; ++i)
        total += out[i] == nullptr;
    for (int i = 0; i < sig.required; ++i) {
        if (out[i])
            continue;
        if (seen)
            names += total == 2 ? " and " : (seen == total - 1 ? ", and " : ", ");
        names += std::string("'") + sig.params[i] + "'";
        ++seen;
    }
    // With only 'a' missing, this gives "1 required positional argument: 'a'".
    return std::to_string(total) + " required positional argument" + (total == 1 ? "" : "s") +
           ": " + names;
}

} // namespace

bool parse_args(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                PyObject **out) {
    // Built only on the error paths: the call itself must stay cheap.
    auto fname = [&] { return std::string(sig.name) + "()"; };
    // Positionals beyond sig.count are not stored here; they are rejected below, after the
    // keywords.
    for (int i = 0; i < sig.count; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    // Keyword values sit in `args` right after the nargs positionals, in the order of kwnames.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < sig.count && slot < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0)
                slot = i;
        if (slot < 0) {
            // %S, not the UTF-8 form: a name that is not valid text is still reported.
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.name,
                         key);
            return false;
        }
        // The slot was already filled, either by a positional or by an earlier keyword of the same
        // name.
        if (out[slot])
            return type_error(fname() + " got multiple values for argument '" + sig.params[slot] +
                              "'");
        // The slots hold borrowed pointers into `args`; no reference is taken.
        out[slot] = args[nargs + k];
    }
    // Keyword errors come first, as the host reports them.
    if (nargs > sig.count) {
        // With required 1 and count 3, passing 4 positionals gives "f() takes from 1 to 3
        // positional arguments but 4 were given".
        std::string takes = sig.required == sig.count ? std::to_string(sig.count)
                                                      : "from " + std::to_string(sig.required) +
                                                            " to " + std::to_string(sig.count);
        return type_error(fname() + " takes " + takes + " positional argument" +
                          (sig.count == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                          (nargs == 1 ? " was" : " were") + " given");
    }
    // Slots past `required` stay null when they are not passed; filling their defaults is left to
    // the caller.
    for (int i = 0; i < sig.required; ++i)
        if (!out[i])
            return type_error(fname() + " missing " + name_list(sig, out));
    return true;
}

py::object builtin(py::module_ &m, PyMethodDef &def) {
    // The module is passed to the C function as its self, and the module's __name__ becomes the
    // function's __module__; `def` is held by pointer and must outlive the function.
    PyObject *fn = PyCFunction_NewEx(&def, m.ptr(), py::object(m.attr("__name__")).ptr());
    if (!fn)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

void add_functions(py::module_ &m, PyMethodDef *defs) {
    // The table ends at the first entry whose ml_name is null.
    for (PyMethodDef *def = defs; def->ml_name; ++def)
        m.attr(def->ml_name) = builtin(m, *def);
}

} // namespace cvt
