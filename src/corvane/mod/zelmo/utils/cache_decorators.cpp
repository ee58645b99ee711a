// Retry decorators, cached attribute descriptors, the process-wide result cache and the
// copying decorator.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

#include <memory>
#include <string>

namespace py = pybind11;

namespace {

// cache[key], or an empty object when the key is missing (KeyError); other errors propagate.
py::object find(py::handle cache, py::handle key) {
    // The result is tested by pointer, not truthiness, in the callers' `if (py::object v =
    // find(...))`, so a stored None, 0 or empty value still counts as found.
    return cvt::or_missing(PyObject_GetItem(cache.ptr(), key.ptr()), PyExc_KeyError);
}

// One repeat: the warning, then the wait.
void pause(py::handle logger, py::handle text, py::handle delay) {
    // The logger passed in must have a `warn` method, and the message goes out before the sleep
    // starts.
    cvt::invoke_method(logger, CVT_STR("warn"), text);
    cvt::lookup(CVT_STR("time"), CVT_STR("sleep"))(delay);
}

// ---- retry decorators -------------------------------------------------------------------

py::object retry(py::object except_check, py::object tries, py::object delay, py::object backoff,
                 py::object logger) {
    // Each call of the wrapped function makes at most `tries` calls. With tries=3, delay=1 and
    // backoff=2 it calls, fails, waits 1 s, calls, fails, waits 2 s, then makes the last call
    // after the loop, whose error reaches the caller. With the default tries=1 the loop never
    // runs.
    return cvt::function("decorator", [=](py::object func) {
        return cvt::wraps(func, [=](py::args args, py::kwargs kwargs) -> py::object {
            // These are local copies: the captured tries and delay stay as given, so every call of
            // the wrapped function starts its count and wait over.
            py::object mtries = tries, mdelay = delay;
            const py::int_ one(1);
            // The comparison runs through Python: tries=2.5 gives two guarded calls (at 2.5, then
            // 1.5) before the last one.
            while (cvt::compare(mtries, one, Py_GT)) {
                try {
                    return cvt::call(func, args, kwargs);
                } catch (py::error_already_set &e) {
                    // `except_check` may be one class or a tuple of them; any other error leaves
                    // at once, with no wait and no further call.
                    if (!e.matches(except_check))
                        throw;
                    // The warning and the wait belong to the handling of this error.
                    cvt::Handling handling(e);
                    // The error's text first, then the wait; int(): an int subclass (True,
                    // say) is written as its number too.
                    py::str reason(e.value());
                    // int() is used for the message only: a delay of 1.5 is written as 1, while
                    // the sleep still waits 1.5 s.
                    py::object whole = cvt::steal(PyNumber_Long(mdelay.ptr()));
                    py::str text = reason + py::str(", Retrying in ") +
                                   cvt::steal(PyObject_Str(whole.ptr())) + py::str(" seconds...");
                    pause(logger, text, mdelay);
                    mtries = mtries - one;
                    // The delay is multiplied after the wait, so the first wait is `delay` itself:
                    // delay=2 and backoff=3 wait 2 s, then 6 s.
                    mdelay = mdelay * backoff;
                }
            }
            return cvt::call(func, args, kwargs);
        });
    });
}

py::object retry_on_result(py::object except_result, py::object except_return, py::object tries,
                           py::object delay, py::object backoff, py::object logger) {
    return cvt::function("decorator", [=](py::object func) {
        return cvt::wraps(func, [=](py::args args, py::kwargs kwargs) -> py::object {
            py::object mtries = tries, mdelay = delay;
            const py::int_ one(1);
            while (cvt::compare(mtries, one, Py_GT)) {
                py::object result = cvt::call(func, args, kwargs);
                // Equality uses Python's ==, so a result equal to except_result (None, False, an
                // empty list) is retried and any other result returns at once.
                if (!cvt::compare(result, except_result, Py_EQ))
                    return result;
                // %d writes the delay as a whole number: 2.5 reads "Retrying in 2 seconds...".
                py::object text = cvt::steal(
                    PyUnicode_Format(py::str("Retrying in %d seconds...").ptr(), mdelay.ptr()));
                pause(logger, text, mdelay);
                mtries = mtries - one;
                mdelay = mdelay * backoff;
            }
            // The last call is made outside the loop; with tries=1 it is the only call.
            py::object result = cvt::call(func, args, kwargs);
            // Without an except_return, the last result comes back even when it equals
            // except_result.
            if (except_return.is_none())
                return result;
            // The caller gets the shared object itself, as documented, not a copy.
            return cvt::compare(result, except_result, Py_EQ) ? except_return : result;
        });
    });
}

// ---- descriptors ------------------------------------------------------------------------

py::object lazy_property_get(py::object self, py::object instance, py::object cls) {
    py::object func = cvt::get_attr(self, CVT_STR("func"));
    py::object value = func(instance);
    // The result is stored on the instance under the function's name; lazy_property defines no
    // __set__, so that instance attribute wins over the descriptor on later reads and func runs
    // once per instance.
    py::setattr(instance, cvt::get_attr(func, CVT_STR("__name__")), value);
    return value;
}

py::object lazyval_get(py::object self, py::object instance) {
    // A read through the class gets the descriptor itself, which is how `del Foo.bar[foo]` reaches
    // __delitem__.
    if (instance.is_none())
        return self;
    // There is one weak-key cache per descriptor, shared by every instance. The instance must be
    // hashable and weakly referable, and its entry goes when the instance is collected.
    py::object cache = cvt::get_attr(self, CVT_STR("_cache"));
    if (py::object value = find(cache, instance))
        return value;
    // An exception from `_get` stores nothing, so the next read tries again.
    py::object value = cvt::invoke_method(self, CVT_STR("_get"), instance);
    cache[instance] = value;
    return value;
}

py::object ttllazyval_get(py::object self, py::object instance) {
    if (instance.is_none())
        return self;
    // The time is read before `_get` runs and is stored with the value, so the computation's own
    // duration counts toward the entry's age.
    py::object now = cvt::lookup(CVT_STR("time"), CVT_STR("time"))();
    py::object cache = cvt::get_attr(self, CVT_STR("_cache"));
    if (py::object entry = find(cache, instance)) {
        py::object ttl = cvt::get_attr(self, CVT_STR("ttl"));
        py::object value = entry[py::int_(0)], last = entry[py::int_(1)];
        // A clock set back gives a negative age, which never expires.
        if (!(cvt::truthy(ttl) && cvt::compare(ttl, now - last, Py_LT)))
            return value;
    }
    py::object value = cvt::invoke_method(self, CVT_STR("_get"), instance);
    cache[instance] = py::make_tuple(value, now);
    return value;
}

py::object weak_key_dict() {
    return cvt::lookup(CVT_STR("weakref"), CVT_STR("WeakKeyDictionary"))();
}

// The proxy keeps its descriptor and instance in its own __dict__; its attribute reads go to
// the mapping, so these two are read past its __getattribute__.
py::object proxy_field(py::handle proxy, py::handle name) {
    // Reading through the proxy's own __getattribute__ would send the name to the mapping, and
    // reaching the mapping needs these fields, so current_mapping would recurse without end.
    return cvt::steal(PyObject_GenericGetAttr(proxy.ptr(), py::str(name).ptr()));
}

py::object current_mapping(py::handle proxy) {
    // The decorated function is called on every read, so the proxy never keeps a mapping of its
    // own and follows whatever the function currently returns.
    return proxy_field(proxy, CVT_STR("descriptor"))
        .attr(CVT_STR("func"))(proxy_field(proxy, CVT_STR("instance")));
}

void keep_func(py::object self, py::object func) { self.attr(CVT_STR("func")) = func; }

py::object proxy_getattribute(py::object self, py::object name) {
    // Every attribute name goes to the mapping, so `proxy.get`, `proxy.keys` and the like are the
    // current mapping's methods.
    return py::getattr(current_mapping(self), name);
}

// Reached when the mapping has no such attribute: the key of that name, or None.
py::object proxy_getattr(py::object self, py::object item) {
    // Python falls back here when the mapping lookup raises AttributeError: with the mapping
    // {'AAPL': x}, `proxy.AAPL` gives x and `proxy.MSFT` gives None.
    return cvt::get_attr(current_mapping(self), CVT_STR("get"))(item);
}

py::object proxy_getitem(py::object self, py::object key) { return current_mapping(self)[key]; }

py::object proxy_get(py::object self, py::object instance, py::object owner) {
    return current_mapping(self);
}

void lazyval_init(py::object self, py::object get) {
    // The cache is made per descriptor, so every instance of the owning class shares it.
    cvt::set_attr(self, CVT_STR("_get"), get);
    cvt::set_attr(self, CVT_STR("_cache"), weak_key_dict());
}

void lazyval_set(py::object self, py::object instance, py::object value) {
    // Defining __set__ makes lazyval a data descriptor: `foo.bar = v` raises, and an entry in the
    // instance's __dict__ cannot shadow the cached value.
    cvt::raise(PyExc_AttributeError, "Can't set read-only attribute.");
}

void lazyval_delitem(py::object self, py::object instance) {
    // This drops one instance's entry; WeakKeyDictionary raises KeyError when nothing was cached
    // for that instance.
    cvt::invoke_method(cvt::get_attr(self, CVT_STR("_cache")), CVT_STR("__delitem__"), instance);
}

void ttllazyval_init(py::object self, py::object ttl) {
    // The bare decorator form hands over the function itself.
    if (PyCallable_Check(ttl.ptr())) {
        cvt::set_attr(self, CVT_STR("_get"), ttl);
        // With ttl None, values made through the bare form never expire. The called form
        // @ttllazyval(60) leaves `_get` unset until __call__ supplies it.
        ttl = py::none();
    }
    cvt::set_attr(self, CVT_STR("ttl"), ttl);
    cvt::set_attr(self, CVT_STR("_cache"), weak_key_dict());
}

py::object ttllazyval_call(py::object self, py::object func) {
    // This is the second step of @ttllazyval(60): it takes the function and returns the descriptor
    // to stand in the class body.
    cvt::set_attr(self, CVT_STR("_get"), func);
    return self;
}

// __get__ of a descriptor class: `Get` gets the cache key, the instance or (for the class
// variants) the owner class.
template <py::object (*Get)(py::object, py::object), bool PerClass>
py::object descriptor_get(py::object self, py::object instance, py::object owner) {
    // For the class variants the key is the owner class, which is never None on an attribute read.
    // So `Foo.bar` computes with Foo rather than returning the descriptor, and a subclass is a
    // separate key.
    return Get(self, PerClass ? owner : instance);
}

template <py::object (*Get)(py::object, py::object), bool PerClass>
void def_get(cvt::ClassBuilder &cls) {
    cls.def("__get__", &descriptor_get<Get, PerClass>, py::arg("self"), py::arg("instance"),
            py::arg("owner"));
}

void init_descriptors(py::module_ &m) {
    cvt::ClassBuilder lazy_property(m, "lazy_property");
    lazy_property.doc("lazy_property for lazy load only once");
    lazy_property.def("__init__", &keep_func, py::arg("self"), py::arg("func"));
    lazy_property.def("__get__", &lazy_property_get, py::arg("self"), py::arg("instance"),
                      py::arg("cls"));
    lazy_property.finish();

    // The proxy class is defined after activedictval, which only needs it when read.
    auto proxy_cls = std::make_shared<py::object>();
    cvt::ClassBuilder activedictval(m, "activedictval");
    activedictval.doc("Decorator for an attribute that reads a mapping live.\n\n"
                      "    Example::\n\n"
                      "        class Source(object):\n"
                      "            @activedictval\n"
                      "            def _instruments_dict(self):\n"
                      "                return self.instrument_dict\n\n"
                      "    ``src._instruments_dict.get(key)`` always reads the current mapping.\n"
                      "    ");
    activedictval.def("__init__", &keep_func, py::arg("self"), py::arg("func"));
    activedictval.def(
        "__get__",
        [proxy_cls](py::object self, py::object instance, py::object owner) {
            // A new proxy is made for each read; it keeps only the descriptor and the instance,
            // never the mapping.
            py::object p = (*proxy_cls)();
            cvt::set_attr(p, CVT_STR("descriptor"), self);
            cvt::set_attr(p, CVT_STR("instance"), instance);
            return p;
        },
        py::arg("self"), py::arg("instance"), py::arg("owner"));
    activedictval.finish();

    // Only attribute and item reads are forwarded; every one asks the function anew.
    cvt::ClassBuilder proxy(m, "ActiveDescriptor");
    proxy.doc("Live view of the mapping an activedictval computes: every read calls it again.");
    proxy.def("__getattribute__", &proxy_getattribute, py::arg("self"), py::arg("name"));
    proxy.def("__getattr__", &proxy_getattr, py::arg("self"), py::arg("item"));
    proxy.def("__getitem__", &proxy_getitem, py::arg("self"), py::arg("key"));
    proxy.def("__get__", &proxy_get, py::arg("self"), py::arg("instance"), py::arg("owner"));
    *proxy_cls = proxy.finish();

    cvt::ClassBuilder lazyval(m, "lazyval");
    lazyval.doc("Decorator for a read-only attribute computed once per instance.\n\n"
                "    Example::\n\n"
                "        class Foo(object):\n"
                "            @lazyval\n"
                "            def bar(self):\n"
                "                return compute(self)\n\n"
                "    Values are kept per instance in a weak-key cache; ``del Foo.bar[foo]``\n"
                "    makes the next read of ``foo.bar`` compute it again.\n    ");
    lazyval.def("__init__", &lazyval_init, py::arg("self"), py::arg("get"));
    def_get<lazyval_get, false>(lazyval);
    lazyval.def("__set__", &lazyval_set, py::arg("self"), py::arg("instance"), py::arg("value"));
    lazyval.def("__delitem__", &lazyval_delitem, py::arg("self"), py::arg("instance"));
    py::object lazyval_cls = lazyval.finish();

    // As a subclass of lazyval it keeps __init__, the read-only __set__ and __delitem__, and
    // changes only __get__ to key by class.
    cvt::ClassBuilder classlazyval(m, "classlazyval", py::make_tuple(lazyval_cls));
    classlazyval.doc("Decorator for a read-only attribute computed once per class.\n\n"
                     "    Example::\n\n"
                     "        class Foo(object):\n"
                     "            @classlazyval\n"
                     "            def bar(cls):\n"
                     "                return compute(cls)\n\n"
                     "    ``Foo.bar`` and ``Foo().bar`` share one value; a subclass gets its own.\n"
                     "    ");
    def_get<lazyval_get, true>(classlazyval);
    classlazyval.finish();

    // It inherits __set__ and __delitem__ from lazyval; its own __init__ and __call__ allow both
    // the bare and the called decorator form.
    cvt::ClassBuilder ttllazyval(m, "ttllazyval", py::make_tuple(lazyval_cls));
    ttllazyval.doc("Decorator for a read-only attribute that is computed again once it is older\n"
                   "    than ``ttl`` seconds (never, when ``ttl`` is None or 0).\n\n"
                   "    Example::\n\n"
                   "        class Foo(object):\n"
                   "            @ttllazyval(28800)\n"
                   "            def bar(self):\n"
                   "                return compute(self)\n\n"
                   "            @ttllazyval\n"
                   "            def baz(self):\n"
                   "                return compute(self)\n    ");
    ttllazyval.def("__init__", &ttllazyval_init, py::arg("self"), py::arg("ttl") = py::none());
    ttllazyval.def("__call__", &ttllazyval_call, py::arg("self"), py::arg("func"));
    def_get<ttllazyval_get, false>(ttllazyval);
    py::object ttllazyval_cls = ttllazyval.finish();

    // It takes __init__ and __call__ from ttllazyval, so both forms work here too; only the cache
    // key changes.
    cvt::ClassBuilder classttllazyval(m, "classttllazyval", py::make_tuple(ttllazyval_cls));
    classttllazyval.doc("As ttllazyval, computed once per class.\n\n"
                        "    Example::\n\n"
                        "        class Foo(object):\n"
                        "            @classttllazyval(60)\n"
                        "            def bar(cls):\n"
                        "                return compute(cls)\n    ");
    def_get<ttllazyval_get, true>(classttllazyval);
    classttllazyval.finish();
}

// ---- process-wide cache and copies ------------------------------------------------------

void init_global_cache(py::module_ &m) {
    // Storing a 129th key in this LRU cache evicts the entry used least recently.
    cvt::set_attr(
        m, CVT_STR("GLOBAL_CACHE"),
        cvt::lookup(CVT_STR("cachetools"), CVT_STR("LRUCache"))(py::arg("maxsize") = 128));
    // Read at every call, so the module attribute is the one cache in use.
    cvt::bind_globals(m);

    cvt::def(
        m, "global_cache",
        [](py::object f) {
            return cvt::wraps(f, [f](py::args args, py::kwargs kwargs) -> py::object {
                // The key is text: f(1, b=2) on a function named f gives "f-(1,)-{'b': 2}", so
                // hashing the arguments is not needed.
                py::object key = py::str("{0}-{1}-{2}")
                                     .format(cvt::get_attr(f, CVT_STR("__name__")), args, kwargs);
                py::object cache = cvt::global(CVT_STR("GLOBAL_CACHE"));
                // The hit is found by pointer, so a cached None or other falsy result is returned
                // instead of being computed again.
                if (py::object hit = find(cache, key))
                    return hit;
                // An exception from f caches nothing, so the next call runs f again.
                cache[key] = cvt::call(f, args, kwargs);
                return cache[key];
            });
        },
        "Keeps the results of the function in GLOBAL_CACHE, keyed by its name and arguments.",
        py::arg("f"));

    cvt::def(
        m, "copy_val",
        [](py::object func) {
            return cvt::wraps(func, [func](py::args args, py::kwargs kwargs) {
                py::object result = cvt::call(func, args, kwargs);
                // The function runs on every call. Only the top-level object is copied; anything
                // nested in it is still shared between callers.
                return cvt::lookup(CVT_STR("copy"), CVT_STR("copy"))(result);
            });
        },
        "Hands every caller a shallow copy of the function's result.", py::arg("func"));
}

void init_retry(py::module_ &m) {
    // This is looked up when the module loads: that module must be importable then, and the
    // default logger is the object found at that time.
    py::object system_log = cvt::lookup(CVT_STR("zmquant.utils.logger"), CVT_STR("system_log"));
    // Errors derived only from BaseException, KeyboardInterrupt among them, never match this
    // default and are never retried.
    py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    cvt::def(
        m, "retry", &retry,
        "Calls the function again, up to `tries` calls in all, while it raises an error of\n"
        "`except_check`; waits `delay` seconds before the second call, multiplied by `backoff`\n"
        "after every failure.",
        py::arg("except_check") = exception, py::arg("tries") = 1, py::arg("delay") = 1,
        py::arg("backoff") = 1, py::arg("logger") = system_log);
    // except_result has no default, and except_return is handed back as the very object passed in.
    cvt::def(m, "retry_on_result", &retry_on_result,
             "Calls the function again, up to `tries` calls in all, while it returns\n"
             "`except_result`; a last such result gives `except_return` unless that is None.",
             py::arg("except_result"), py::arg("except_return") = py::none(), py::arg("tries") = 1,
             py::arg("delay") = 1, py::arg("backoff") = 1, py::arg("logger") = system_log);
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Retry decorators, cached attribute descriptors and the process-wide result cache.";
    init_retry(m);
    init_descriptors(m);
    init_global_cache(m);
}
