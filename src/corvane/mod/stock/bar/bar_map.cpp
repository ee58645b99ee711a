// BarMap: the lazy bar dictionary of the current step. Bars are fetched on first lookup and
// kept until the next step; listing, counting and membership follow the engine's universe.
#include "bar.hpp"

namespace bar {
namespace {

// Called afresh each time, so `keys`, `values`, `items`, `__len__` and `__contains__` see the
// universe as the environment reports it at that moment, not what the cache holds.
py::object universe() { return cvt::get_attr(env(), CVT_STR("get_universe"))(); }

// Raises what the engine returns for `exc`, marked as the strategy's own error.
[[noreturn]] void raise_user(py::handle type, py::handle text) {
    // `type(text)` builds the exception instance; it is raised under the type of whatever
    // `patch_user_exc` returns, so a replacement object of another class keeps its own class.
    py::object exc = global(CVT_STR("patch_user_exc"))(type(text));
    cvt::raise(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), exc);
}

// `_dt` stays None until `update_dt` is called, and `get_bar` is then asked with a None time.
void init(py::object self, py::object data_proxy, py::object frequency) {
    cvt::set_attr(self, CVT_STR("_dt"), py::none());
    cvt::set_attr(self, CVT_STR("_data_proxy"), data_proxy);
    cvt::set_attr(self, CVT_STR("_frequency"), frequency);
    cvt::set_attr(self, CVT_STR("_cache"), py::dict());
}

// Clearing the cache here ties each cached bar to one `_dt`: after the step moves on, every key is
// fetched again on its next lookup.
void update_dt(py::object self, py::object dt) {
    cvt::set_attr(self, CVT_STR("_dt"), dt);
    cvt::invoke_method(cvt::get_attr(self, CVT_STR("_cache")), CVT_STR("clear"));
}

// Both a symbol and an order_book_id are accepted; `instruments` resolves either one, and the
// cache is keyed by the resolved order_book_id, so the two spellings share one entry.
py::object get_item(py::object self, py::object key) {
    if (!PyUnicode_Check(key.ptr()))
        raise_user(PyExc_ValueError,
                   py::str("invalid key {} (use order_book_id please)").format(key));
    py::object proxy = cvt::get_attr(self, CVT_STR("_data_proxy"));
    py::object instrument = cvt::invoke_method(proxy, CVT_STR("instruments"), key);
    if (instrument.is_none())
        raise_user(PyExc_ValueError, py::str("invalid order book id or symbol: {}").format(key));
    py::object order_book_id = cvt::get_attr(instrument, CVT_STR("order_book_id"));

    py::object cache = cvt::get_attr(self, CVT_STR("_cache"));
    if (contains(cache, order_book_id))
        return cache[order_book_id];
    py::object bar;
    try {
        bar = cvt::get_attr(proxy, CVT_STR("get_bar"))(order_book_id,
                                                       cvt::get_attr(self, CVT_STR("_dt")),
                                                       cvt::get_attr(self, CVT_STR("_frequency")));
    } catch (py::error_already_set &e) {
        // Only `Exception` subclasses become the user-facing KeyError; `KeyboardInterrupt`,
        // `SystemExit` and other base exceptions pass through unchanged.
        if (!e.matches(PyExc_Exception))
            throw;
        cvt::Handling handling(e);
        // The original failure is logged before it is replaced, so its traceback is not lost.
        cvt::get_attr(global(CVT_STR("system_log")), CVT_STR("exception"))(e.value());
        raise_user(PyExc_KeyError,
                   cvt::get_attr(global(CVT_STR("_"))("id_or_symbols {} does not exist"),
                                 CVT_STR("format"))(key));
    }
    // A missing bar is no error; its NaN view is not kept, so a later lookup asks again.
    if (bar.is_none())
        return global(CVT_STR("BarObject"))(instrument, global(CVT_STR("NANDict")),
                                            cvt::get_attr(self, CVT_STR("_dt")));
    // Only real bars are cached; a None from `get_bar` took the return above.
    cache[order_book_id] = bar;
    return bar;
}

// Iterators over the universe as it is when iteration begins; values go through the
// instance's own lookup.
py::object keys(py::object self) {
    return cvt::lazy_iterator(universe, [](py::object x) { return x; });
}

py::object values(py::object self) {
    // `self` is captured by value so the iterator outlives this call; each value goes through
    // `__getitem__`, so it uses and fills the cache and raises for any id it cannot resolve.
    return cvt::lazy_iterator(universe, [self](py::object x) { return py::object(self[x]); });
}

py::object items(py::object self) {
    return cvt::lazy_iterator(universe, [self](py::object x) {
        py::object bar = self[x];
        return py::object(py::make_tuple(std::move(x), std::move(bar)));
    });
}

py::str map_repr(py::object self) {
    // At most ten ids are shown: with 12 keys the first 10 are joined and " ..." is appended; 10
    // or fewer are shown in full.
    py::list ids(cvt::invoke_method(self, CVT_STR("keys")));
    py::str shown = cvt::get_attr(py::str(", "), CVT_STR("join"))(ids[py::slice(0, 10, 1)]);
    if (py::len(ids) > 10)
        shown = shown + py::str(" ...");
    // The name is read from the instance's type, so a subclass shows its own name.
    return py::str("{}({})").format(cvt::get_attr(py::type::of(self), CVT_STR("__name__")), shown);
}

} // namespace

void init_bar_map(py::module_ &m) {
    cvt::ClassBuilder cls(m, "BarMap");
    cls.def("__init__", &init, py::arg("self"), py::arg("data_proxy"), py::arg("frequency"));
    cls.def("update_dt", &update_dt, py::arg("self"), py::arg("dt"));
    cls.def("items", &items, py::arg("self"));
    cls.def("keys", &keys, py::arg("self"));
    cls.def("values", &values, py::arg("self"));
    cls.def(
        "__contains__", [](py::object self, py::object o) { return contains(universe(), o); },
        py::arg("self"), py::arg("o"));
    cls.def("__len__", [](py::object self) { return py::len(universe()); }, py::arg("self"));
    cls.def("__getitem__", &get_item, py::arg("self"), py::arg("key"));
    cls.def_property_readonly("dt",
                              [](py::object self) { return cvt::get_attr(self, CVT_STR("_dt")); });
    cls.def("__repr__", &map_repr, py::arg("self"));
    cls.finish();
}

} // namespace bar
