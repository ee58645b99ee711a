// Binds a strategy's on_order / on_trade functions to the engine's order and trade events.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

// Each name is looked up on EVENT when the strategy loads; TRADE is listed too, so on_order also
// runs on trades, given that event's order field.
const char *const ORDER_EVENTS[] = {"ORDER_PENDING_NEW",        "ORDER_CREATION_PASS",
                                    "ORDER_CREATION_REJECT",    "ORDER_PENDING_CANCEL",
                                    "ORDER_CANCELLATION_PASS",  "ORDER_CANCELLATION_REJECT",
                                    "ORDER_UNSOLICITED_UPDATE", "TRADE"};

// register_event and load_strategy read _env, so __init__ must run before either.
void init(py::object self, py::object env) { self.attr(CVT_STR("_env")) = env; }

py::object register_(py::object cls, py::object name) {
    // The decorator returns func unchanged, so the decorated name still refers to the plain
    // function; a falsy name (None by default) falls back to func.__name__.
    return cvt::function("decorator", [cls, name](py::object func) {
        py::object key = cvt::truthy(name) ? name : cvt::get_attr(func, CVT_STR("__name__"));
        // Stored as a staticmethod so that reading it through an instance does not bind self as
        // the first argument.
        py::object wrapped = cvt::steal(PyStaticMethod_New(func.ptr()));
        if (PyObject_SetAttr(cls.ptr(), key.ptr(), wrapped.ptr()) < 0)
            throw py::error_already_set();
        return func;
    });
}

// A handler that hands the strategy's function its context and one field of the event.
py::object handler(py::object strategy, py::object func, const char *field) {
    py::str key = cvt::interned(field);
    // user_context is read on each event, not when the handler is built, so a context replaced
    // later is still the one passed.
    return cvt::function(field, [strategy, func, key](py::object event) {
        return func(cvt::get_attr(strategy, CVT_STR("user_context")), event.attr(key));
    });
}

// Runs on PRE_STRATEGY_RUN; scope.get gives a falsy value for an absent callback, which is then
// not bound.
void load_strategy(py::object self, py::object event) {
    py::object env = cvt::get_attr(self, CVT_STR("_env"));
    py::object strategy = cvt::invoke_method(env, CVT_STR("get_user_strategy"));
    py::object scope = cvt::get_attr(strategy, CVT_STR("scope"));
    py::object EVENT = cvt::global(CVT_STR("EVENT"));
    py::object add_listener =
        cvt::get_attr(cvt::get_attr(env, CVT_STR("event_bus")), CVT_STR("add_listener"));
    py::object on_order = cvt::invoke_method(scope, CVT_STR("get"), "on_order");
    if (cvt::truthy(on_order)) {
        // One handler object is shared by all eight order events.
        py::object h = handler(strategy, on_order, "order");
        for (const char *name : ORDER_EVENTS)
            add_listener(EVENT.attr(cvt::interned(name)), h);
    }
    py::object on_trade = cvt::invoke_method(scope, CVT_STR("get"), "on_trade");
    if (cvt::truthy(on_trade))
        add_listener(EVENT.attr(CVT_STR("TRADE")), handler(strategy, on_trade, "trade"));
}

void register_event(py::object self) {
    py::object env = cvt::get_attr(self, CVT_STR("_env"));
    // The bound load_strategy is what listens, so nothing about the strategy is read until that
    // event fires.
    cvt::invoke_method(cvt::get_attr(env, CVT_STR("event_bus")), CVT_STR("add_listener"),
                       cvt::get_attr(cvt::global(CVT_STR("EVENT")), CVT_STR("PRE_STRATEGY_RUN")),
                       cvt::get_attr(self, CVT_STR("load_strategy")));
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Order and trade callbacks of the user strategy on the engine's event bus.";
    cvt::bind_globals(m);
    m.attr(CVT_STR("EVENT")) = cvt::import_from("zmquant.events", "EVENT");

    cvt::ClassBuilder cls(m, "EventHooks");
    cls.def("__init__", &init, py::arg("self"), py::arg("env"));
    cls.def_classmethod("register", &register_, py::arg("cls"), py::arg("name") = py::none());
    cls.def("register_event", &register_event, py::arg("self"));
    cls.def("load_strategy", &load_strategy, py::arg("self"), py::arg("event"));
    cls.finish();
}
