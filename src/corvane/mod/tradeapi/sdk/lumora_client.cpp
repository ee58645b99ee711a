// The process's client of the local desktop client: one authenticated session, JSON requests
// relayed through it, and pushed order records delivered to handlers on threads of their own.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

namespace py = pybind11;

namespace {

using cvt::global;

// What `close` puts on a push queue to end its thread; the receive thread never queues an
// item with a negative code on a push queue, so a registration that is gone is the only cause.
constexpr const char *kStopText = "push registration closed";

// packet_queue maps PacketType members to queues, and this member is the key pushes are routed by.
py::object push_member() { return global(CVT_STR("PacketType")).attr(CVT_STR("Push")); }

// The list is created on first use, so close and unregister work before any registration.
py::list push_queues(py::handle self) {
    py::object queues = cvt::or_missing(
        PyObject_GetAttr(self.ptr(), CVT_STR("_push_queues").ptr()), PyExc_AttributeError);
    if (!queues) {
        queues = py::list();
        self.attr(CVT_STR("_push_queues")) = queues;
    }
    return queues;
}

// Matches by identity, so only the very queue object that was registered is found.
bool holds(py::handle list, py::handle item) {
    for (auto entry : list)
        if (entry.is(item))
            return true;
    return false;
}

// Removes only the first entry that is this object; if none is, the list stays unchanged.
void forget(py::handle list, py::handle item) {
    py::list l = py::reinterpret_borrow<py::list>(list);
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(l.size()); ++i)
        if (py::handle(l[i]).is(item)) {
            PySequence_DelItem(l.ptr(), i);
            return;
        }
}

// ip and port are stored first because _make_session reads them.
void init(py::object self, py::object ip, py::object port) {
    self.attr(CVT_STR("ip")) = ip;
    self.attr(CVT_STR("port")) = port;
    self.attr(CVT_STR("logger")) = global(CVT_STR("system_log"));
    self.attr(CVT_STR("session")) = self.attr(CVT_STR("_make_session"))();
}

// client_auth runs before the session is stored. On failure, any error from close is dropped, so
// the caller sees the auth error.
py::object make_session(py::object self, py::kwargs kw) {
    py::object session = global(CVT_STR("LumoraSession"))(
        *py::make_tuple(self.attr(CVT_STR("ip")), self.attr(CVT_STR("port"))), **kw);
    try {
        session.attr(CVT_STR("client_auth"))();
    } catch (py::error_already_set &e) {
        // A refused session is not used: its connection and receive thread end here.
        cvt::Handling handling(e);
        try {
            session.attr(CVT_STR("close"))();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    return session;
}

py::object call_rpc_json(py::object self, py::object args) {
    return self.attr(CVT_STR("session")).attr(CVT_STR("request_json"))(args);
}

// A push thread that ends takes its queue out of the routing, so pushes stop piling up in a
// queue nobody reads.
void unregister(py::handle self, py::handle queue) {
    // The Push route is dropped only if it still names this queue, so a newer registration that
    // replaced it keeps receiving. A missing session or route leaves nothing to do.
    forget(push_queues(self), queue);
    py::object session = cvt::or_missing(
        PyObject_GetAttr(self.ptr(), CVT_STR("session").ptr()), PyExc_AttributeError);
    if (!session)
        return;
    py::object routes = session.attr(CVT_STR("packet_queue"));
    py::object current = cvt::or_missing(PyObject_GetItem(routes.ptr(), push_member().ptr()),
                                         PyExc_KeyError);
    if (current && current.is(queue))
        routes.attr(CVT_STR("pop"))(push_member(), py::none());
}

// Calls func(type, data) for each pair from its own queue. The guard unregisters on every exit,
// whether by return or by throw, and error_scope keeps a pending error intact meanwhile.
void push_loop(py::object self, py::object func, py::object queue) {
    struct Unregister {
        py::object self, queue;
        ~Unregister() {
            py::error_scope keep;
            try {
                unregister(self, queue);
            } catch (py::error_already_set &) {
            }
        }
    } on_end{self, queue};

    for (;;) {
        py::object pair;
        try {
            pair = self.attr(CVT_STR("session"))
                       .attr(CVT_STR("recv_packet"))(py::arg("queue") = queue);
        } catch (py::error_already_set &e) {
            // Errors outside Exception, such as KeyboardInterrupt, end the thread. The stop item
            // makes recv_packet raise RuntimeError; because close has already removed the queue
            // from the list, the loop returns.
            if (!e.matches(PyExc_Exception))
                throw;
            if (!holds(push_queues(self), queue))
                return; // closed
            continue;   // an undecodable push, already logged
        }
        try {
            func(pair[py::int_(0)], pair[py::int_(1)]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            // A failing handler loses this push only; the next one is still delivered.
            cvt::Handling handling(e);
            py::dict extra;
            extra[CVT_STR("reason")] = py::str(e.value());
            self.attr(CVT_STR("logger")).attr(CVT_STR("exception"))(
                CVT_STR("push_callback_fail"), py::arg("extra") = extra);
        }
    }
}

py::object get_callback(py::object self, py::object func, py::object queue) {
    // The closure holds references to self, func and queue, so the client lives while its push
    // thread runs.
    return cvt::function("_callback", [self, func, queue]() { push_loop(self, func, queue); });
}

// The route is set before the thread starts, so early pushes wait in the queue. A later
// registration replaces the route, and earlier threads then wait until close.
void register_callback(py::object self, py::object fncpush) {
    py::object queue = global(CVT_STR("Queue"))();
    py::dict route;
    route[push_member()] = queue;
    self.attr(CVT_STR("session")).attr(CVT_STR("update_packet_queue"))(route);
    push_queues(self).append(queue);
    py::object thread = global(CVT_STR("Thread"))(
        py::arg("target") = self.attr(CVT_STR("_get_callback"))(fncpush, queue));
    thread.attr(CVT_STR("start"))();
}

// Emptying the list before sending stop items makes each push thread find its queue gone and
// return. The AttributeError of a session that was never stored is ignored, so close also works
// after a failed construction.
void close_client(py::object self) {
    py::list queues = push_queues(self);
    py::list stopping = cvt::steal(PySequence_List(queues.ptr()));
    PySequence_DelSlice(queues.ptr(), 0, PY_SSIZE_T_MAX);
    for (auto queue : stopping)
        queue.attr(CVT_STR("put"))(py::make_tuple(py::int_(-1), py::str(kStopText)));
    try {
        self.attr(CVT_STR("session")).attr(CVT_STR("close"))();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError))
            throw;
    }
}

// An exception raised from __del__ could only be reported as unraisable, so it is dropped.
void del(py::object self) {
    try {
        self.attr(CVT_STR("close"))();
    } catch (py::error_already_set &) {
    }
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("Thread")) = cvt::import_from("threading", "Thread");
    m.attr(CVT_STR("Queue")) = cvt::import_from("queue", "Queue");
    m.attr(CVT_STR("LumoraSession")) =
        cvt::import_from("corvane.mod.tradeapi.sdk.lumora_session", "LumoraSession");
    m.attr(CVT_STR("PacketType")) =
        cvt::import_from("corvane.mod.tradeapi.sdk.common.lumora_enums", "PacketType");
    m.attr(CVT_STR("system_log")) = cvt::import_from("corvane.utils.logger", "system_log");

    cvt::ClassBuilder client(m, "LumoraClient");
    // By default it connects to the desktop client on the local machine at port 9999.
    client.def("__init__", &init, py::arg("self"), py::arg("ip") = "127.0.0.1",
               py::arg("port") = 9999);
    client.def("_make_session", &make_session, py::arg("self"));
    client.def("call_rpc_json", &call_rpc_json, py::arg("self"), py::arg("args"));
    client.def("register_callback", &register_callback, py::arg("self"), py::arg("fncpush"));
    client.def("_get_callback", &get_callback, py::arg("self"), py::arg("func"),
               py::arg("queue"));
    client.def("close", &close_client, py::arg("self"));
    client.def("__del__", &del, py::arg("self"));
    client.finish();
}
