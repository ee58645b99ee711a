// The TCP session to the local desktop client: GBK JSON bodies in 12-byte framed packets, a
// receive thread sorting packets into queues, client authentication and replies matched by id.
#include "cvt/bytes.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/waits.hpp"
#include "cvc/lumora_frame.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace py = pybind11;
namespace lf = cvc::lumora;

namespace {

constexpr const char *kDisconnect = "服务端连接断开。";
constexpr const char *kAuthRefused = "认证失败，请确认客户端是否开启";
// A peer's length field is not trusted beyond this many body bytes (module attribute, read
// for every packet); a longer packet ends the session like a lost connection.
constexpr const char *kLimitName = "MAX_PACKET_SIZE";
constexpr std::uint64_t kDefaultLimit = 256ull << 20;
// Body bytes are taken as they arrive, never allocated up front from the header.
constexpr std::size_t kChunk = 64 * 1024;

using cvt::global;
using cvt::steal;
using cvt::truthy;

// What the session keeps besides its documented fields: the write lock (one whole packet at a
// time, also against `close`), the request lock (one send-and-wait at a time) and whether the
// receive thread has ended. Callers wait for the locks as for a threading.Lock, so Ctrl-C
// ends the wait (cvt::lock_interruptibly).
struct State {
    std::timed_mutex send_mu;
    std::timed_mutex request_mu;
    std::atomic<bool> ended{false};
};

// Locks `mu` with the GIL released, so a holder that needs the GIL can finish.
std::unique_lock<std::timed_mutex> lock_released(std::timed_mutex &mu) {
    std::unique_lock<std::timed_mutex> lk(mu, std::defer_lock);
    cvt::ReleaseGil release;
    lk.lock();
    return lk;
}

// The session's State, in a capsule of this name (freed with it).
constexpr const char *kStateCapsule = "corvane.lumora_session.State";

py::object new_state() {
    return py::capsule(new State(), kStateCapsule, [](PyObject *capsule) {
        delete static_cast<State *>(PyCapsule_GetPointer(capsule, kStateCapsule));
    });
}

State &state_in(py::handle capsule) {
    auto *state = static_cast<State *>(PyCapsule_GetPointer(capsule.ptr(), kStateCapsule));
    if (!state)
        throw py::error_already_set();
    return *state;
}

State &state_of(py::handle self) { return state_in(cvt::get_attr(self, CVT_STR("_state"))); }

py::object packet_type_enum() { return global(CVT_STR("PacketType")); }

py::object queue_empty() { return global(CVT_STR("Empty")); }

// ---- logging of bodies ----

// Keys whose values never reach a log record: fund tokens, passwords, the program id that
// carries the session key.
bool is_secret_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    std::string k = py::str(key);
    for (auto &c : k)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char *word : {"token", "password", "passwd", "pwd", "programid"})
        if (k.find(word) != std::string::npos)
            return true;
    return false;
}

py::object masked(py::handle value) {
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            out[item.first] = is_secret_key(item.first) ? py::str("***") : masked(item.second);
        return std::move(out);
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (auto item : value)
            out.append(masked(item));
        return std::move(out);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Read through JSON escapes: a key written "fund_\u0074oken" is the key fund_token.
bool may_hold_secret(const std::uint8_t *data, std::size_t size) {
    for (const char *word : {"token", "pw", "passw", "programid"})
        if (lf::text_contains_nocase(data, size, word))
            return true;
    return false;
}

// The body as a log record shows it: the bytes themselves, or, when they may hold a secret,
// the JSON value re-encoded with secrets masked (or only its size when it does not parse).
py::object loggable(py::handle self, py::handle body) {
    cvt::ByteView view(body);
    if (!may_hold_secret(view.data(), view.size()))
        return py::reinterpret_borrow<py::object>(body);
    try {
        py::bytes stripped(reinterpret_cast<const char *>(view.data()),
                           lf::strip_nuls(view.data(), view.size()));
        py::object value = global(CVT_STR("json")).attr(CVT_STR("loads"))(
            stripped.attr(CVT_STR("decode"))("gbk"));
        return self.attr(CVT_STR("_encode_json_data"))(masked(value));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return py::str("<{} bytes>").format(view.size());
    }
}

void log_debug(py::handle self, py::handle message, std::uint64_t length, py::handle data) {
    py::dict extra;
    extra[CVT_STR("length")] = py::int_(length);
    extra[CVT_STR("data")] = loggable(self, data);
    self.attr(CVT_STR("logger")).attr(CVT_STR("debug"))(message, py::arg("extra") = extra);
}

// ---- socket reads of the receive thread (GIL released) ----

enum class Read { ok, closed };

// Reads exactly `n` bytes into `out`; `closed` on an empty read or a socket error.
Read read_exact(int fd, std::uint8_t *out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return Read::closed;
    }
    return Read::ok;
}

// Reads `n` bytes, growing the buffer only as bytes arrive.
Read read_body(int fd, std::string &out, std::uint64_t n) {
    out.clear();
    while (out.size() < n) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(n - out.size(), kChunk));
        const std::size_t at = out.size();
        out.resize(at + want);
        ssize_t r;
        do {
            r = ::recv(fd, &out[at], want, 0);
        } while (r < 0 && errno == EINTR);
        if (r <= 0)
            return Read::closed;
        out.resize(at + static_cast<std::size_t>(r));
    }
    return Read::ok;
}

std::uint64_t packet_limit() {
    py::object value;
    try {
        value = global(CVT_STR(kLimitName));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NameError))
            throw;
        return kDefaultLimit;
    }
    return cvt::size_setting(value, kLimitName, ~0ull);
}

// The packet-type member of a header value, or an empty object for a value of no member.
py::object packet_member(std::uint32_t value) {
    try {
        return packet_type_enum()(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        return py::object();
    }
}

// Takes one item off the session's default queue. Once the receive thread has ended, an
// empty queue answers the disconnect at once, so no caller waits for ever.
py::object take_default(py::handle q, State &state) {
    for (;;) {
        const bool ended = state.ended.load();
        try {
            if (ended)
                return q.attr(CVT_STR("get_nowait"))();
            return q.attr(CVT_STR("get"))(true, 0.1);
        } catch (py::error_already_set &e) {
            if (!e.matches(queue_empty()))
                throw;
            if (ended)
                cvt::raise(PyExc_RuntimeError, kDisconnect);
        }
    }
}

py::object take(py::handle self, py::handle q) {
    if (!q.is(self.attr(CVT_STR("_queue"))))
        return q.attr(CVT_STR("get"))();
    return take_default(q, state_of(self));
}

// ---- the session ----

void init(py::object self, py::object ip, py::object port, py::object begin,
          py::object packet_queue) {
    self.attr(CVT_STR("ip")) = ip;
    self.attr(CVT_STR("port")) = port;
    self.attr(CVT_STR("begin")) = begin;
    self.attr(CVT_STR("_id_counter")) = py::int_(5);
    self.attr(CVT_STR("connect"))();
    self.attr(CVT_STR("packet_queue")) = packet_queue.is_none() ? py::dict() : packet_queue;
    self.attr(CVT_STR("logger")) = global(CVT_STR("system_log"));
    self.attr(CVT_STR("_queue")) = global(CVT_STR("Queue"))();
    self.attr(CVT_STR("_state")) = new_state();
    py::object thread =
        global(CVT_STR("Thread"))(py::arg("target") = self.attr(CVT_STR("_recv_data")));
    self.attr(CVT_STR("_recv_d")) = thread;
    thread.attr(CVT_STR("start"))();
    self.attr(CVT_STR("_key")) = self.attr(CVT_STR("_gen_key"))();
}

void connect_session(py::object self) {
    py::object socket = global(CVT_STR("socket"));
    py::object sock = socket.attr(CVT_STR("socket"))(socket.attr(CVT_STR("AF_INET")),
                                                     socket.attr(CVT_STR("SOCK_STREAM")));
    self.attr(CVT_STR("_socket")) = sock;
    try {
        sock.attr(CVT_STR("setsockopt"))(socket.attr(CVT_STR("SOL_SOCKET")),
                                         socket.attr(CVT_STR("SO_KEEPALIVE")), 1);
        sock.attr(CVT_STR("connect"))(
            py::make_tuple(self.attr(CVT_STR("ip")), self.attr(CVT_STR("port"))));
    } catch (py::error_already_set &) {
        // A refused connection leaves no open socket behind.
        sock.attr(CVT_STR("close"))();
        throw;
    }
    self.attr(CVT_STR("_closed")) = py::bool_(false);
}

void update_packet_queue(py::object self, py::object packet_queue) {
    self.attr(CVT_STR("packet_queue")).attr(CVT_STR("update"))(packet_queue);
}

py::object encode_json(py::object, py::object d) {
    py::object text = global(CVT_STR("json")).attr(CVT_STR("dumps"))(
        d, py::arg("separators") = py::make_tuple(",", ":"));
    return text.attr(CVT_STR("encode"))("gbk");
}

py::object decode_json(py::object, py::object d) {
    if (!truthy(d))
        return d;
    return global(CVT_STR("json")).attr(CVT_STR("loads"))(d.attr(CVT_STR("decode"))("gbk"));
}

void send_packet(py::object self, py::object packet_type, py::object data) {
    py::object value = packet_type.attr(CVT_STR("value"));
    py::object body = self.attr(CVT_STR("_encode_json_data"))(data);
    cvt::ByteView view(body);
    py::object begin = self.attr(CVT_STR("begin"));
    cvt::ByteView start(begin);
    if (view.size() > UINT32_MAX)
        cvt::raise(PyExc_ValueError, "packet body too large");
    char *out = nullptr;
    py::bytes packet = cvt::new_bytes(lf::kHeaderSize + view.size() + 1, &out);
    auto *p = reinterpret_cast<std::uint8_t *>(out);
    lf::pack_header(start.data(), start.size(), value.cast<std::uint32_t>(),
                    static_cast<std::uint32_t>(view.size()), p);
    std::memcpy(p + lf::kHeaderSize, view.data(), view.size());
    p[lf::kHeaderSize + view.size()] = 0;
    {
        State &state = state_of(self);
        auto lk = cvt::lock_interruptibly(state.send_mu);
        self.attr(CVT_STR("_socket")).attr(CVT_STR("sendall"))(packet);
    }
    log_debug(self, CVT_STR("send_packet"), view.size(), body);
}

// The receive thread's duplicate of the socket: reads go on under `close`, which shuts the
// connection down (waking the read) without the descriptor number being reused meanwhile.
int reader_fd(py::handle self) {
    int fd = self.attr(CVT_STR("_socket")).attr(CVT_STR("fileno"))().cast<int>();
    return fd < 0 ? -1 : ::dup(fd);
}

void recv_loop(py::handle self, int fd) {
    std::uint8_t raw[lf::kHeaderSize];
    std::string body;
    for (;;) {
        if (truthy(self.attr(CVT_STR("_closed"))))
            return;
        Read r;
        {
            cvt::ReleaseGil release;
            r = read_exact(fd, raw, lf::kHeaderSize);
        }
        if (r != Read::ok)
            throw std::runtime_error("closed");
        const lf::Header h = lf::parse_header(raw);
        py::object begin = self.attr(CVT_STR("begin"));
        cvt::ByteView start(begin);
        if (!lf::starts_with(h, start.data(), start.size()))
            continue;
        const std::uint64_t length = h.length;
        if (length > packet_limit()) {
            py::dict extra;
            extra[CVT_STR("reason")] = py::str("packet length {} beyond the limit").format(length);
            self.attr(CVT_STR("logger")).attr(CVT_STR("error"))(CVT_STR("recv_data_fail"),
                                                                 py::arg("extra") = extra);
            throw std::runtime_error("closed");
        }
        {
            cvt::ReleaseGil release;
            r = read_body(fd, body, length + 1);
        }
        if (r != Read::ok)
            throw std::runtime_error("closed");
        py::object member = packet_member(h.packet_type);
        if (!member) {
            // Not a kind this side knows: no reader expects it, the stream goes on.
            py::dict extra;
            extra[CVT_STR("packet_type")] = py::int_(h.packet_type);
            extra[CVT_STR("length")] = py::int_(length);
            self.attr(CVT_STR("logger")).attr(CVT_STR("warn"))(CVT_STR("recv_data_ignore"),
                                                                py::arg("extra") = extra);
            continue;
        }
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(body.data());
        py::dict fields;
        fields[CVT_STR("packet_type")] = member;
        fields[CVT_STR("data")] =
            py::bytes(body.data(), lf::strip_nuls(bytes, body.size()));
        py::object record = global(CVT_STR("NameDict"))(fields);
        py::object routes = self.attr(CVT_STR("packet_queue"));
        py::object q = cvt::or_missing(PyObject_GetItem(routes.ptr(), member.ptr()),
                                       PyExc_KeyError);
        if (!q)
            q = self.attr(CVT_STR("_queue"));
        q.attr(CVT_STR("put"))(py::make_tuple(py::int_(h.packet_type), record));
        log_debug(self, CVT_STR("recv_data"), length, py::bytes(body));
    }
}

void recv_data(py::object self) {
    State &state = state_of(self);
    int fd = -1;
    bool lost = true;
    try {
        if (truthy(self.attr(CVT_STR("_closed")))) {
            lost = false;
        } else {
            fd = reader_fd(self);
            if (fd >= 0) {
                recv_loop(self, fd);
                lost = false;
            }
        }
    } catch (std::runtime_error &) {
        // An empty read, a socket error or an oversized packet: the connection is lost.
    } catch (py::error_already_set &e) {
        // Anything else ends the thread as a lost connection too, so no caller waits for ever.
        py::dict extra;
        extra[CVT_STR("reason")] = py::str(e.value());
        try {
            self.attr(CVT_STR("logger")).attr(CVT_STR("error"))(CVT_STR("recv_data_fail"),
                                                                 py::arg("extra") = extra);
        } catch (py::error_already_set &) {
        }
    }
    if (fd >= 0)
        ::close(fd);
    state.ended.store(true);
    if (lost)
        self.attr(CVT_STR("_queue")).attr(CVT_STR("put"))(
            py::make_tuple(py::int_(-1), py::str(kDisconnect)));
}

py::object recv_packet(py::object self, py::object packet_type, py::object queue) {
    py::object q = queue.is_none() ? self.attr(CVT_STR("_queue")) : queue;
    for (;;) {
        py::object item = take(self, q);
        py::object code = item[py::int_(0)];
        py::object payload = item[py::int_(1)];
        if (cvt::compare(code, py::int_(0), Py_LT))
            cvt::raise(PyExc_RuntimeError, payload);
        py::object member = payload.attr(CVT_STR("packet_type"));
        if (!packet_type.is_none() && !member.is(packet_type))
            continue;
        try {
            return py::make_tuple(member, self.attr(CVT_STR("_decode_json_data"))(
                                              payload.attr(CVT_STR("data"))));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            cvt::Handling handling(e);
            py::dict extra;
            extra[CVT_STR("reason")] = py::str(e.value());
            self.attr(CVT_STR("logger")).attr(CVT_STR("error"))(CVT_STR("recv_packet_fail"),
                                                                 py::arg("extra") = extra);
            throw;
        }
    }
}

py::object get_context_id(py::object self) {
    // One name for the read and the write, taken first: nothing between them may let another
    // thread run, or two requests would share an id.
    py::handle name = CVT_STR("_id_counter");
    py::object next = steal(PyNumber_Add(cvt::get_attr(self, name).ptr(), py::int_(1).ptr()));
    if (PyObject_SetAttr(self.ptr(), name.ptr(), next.ptr()) != 0)
        throw py::error_already_set();
    return py::str(next);
}

py::object gen_key(py::object) {
    static const char *alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    py::object picked = global(CVT_STR("SystemRandom"))().attr(CVT_STR("sample"))(
        py::str(alphabet), 8);
    return py::str("").attr(CVT_STR("join"))(picked);
}

py::object request_json(py::object self, py::object args) {
    py::object id = self.attr(CVT_STR("_get_context_id"))();
    py::dict body;
    if (!PyDict_Check(args.ptr()) && !py::hasattr(args, "keys"))
        cvt::raise(PyExc_TypeError,
                   py::str("argument after ** must be a mapping, not {}")
                       .format(py::type::handle_of(args).attr(CVT_STR("__name__"))));
    if (PyDict_Merge(body.ptr(), args.ptr(), 1) < 0)
        throw py::error_already_set();
    body[CVT_STR("id")] = id;

    State &state = state_of(self);
    auto lk = cvt::lock_interruptibly(state.request_mu);
    py::object response = packet_type_enum().attr(CVT_STR("Response"));
    self.attr(CVT_STR("send_packet"))(packet_type_enum().attr(CVT_STR("Request")), body);
    for (;;) {
        py::object pair = self.attr(CVT_STR("recv_packet"))(py::arg("packet_type") = response);
        py::object d = pair[py::int_(1)];
        py::object got = steal(PyObject_GetItem(d.ptr(), CVT_STR("id").ptr()));
        if (cvt::compare(got, id, Py_EQ))
            return d;
    }
}

void client_auth(py::object self) {
    py::dict params;
    params[CVT_STR("ProgramName")] = "lumora_sdk";
    params[CVT_STR("ProgramID")] = py::str("lumora_sdk_{}").format(self.attr(CVT_STR("_key")));
    py::dict request;
    request[CVT_STR("ReqType")] = 594176;
    request[CVT_STR("params")] = params;
    py::object d = self.attr(CVT_STR("request_json"))(request);
    py::object result = steal(PyObject_GetItem(d.ptr(), CVT_STR("result").ptr()));
    py::object permission = steal(PyObject_GetItem(result.ptr(), CVT_STR("Permission").ptr()));
    // Checked in every interpreter mode: a refused client must never go on as granted.
    if (!truthy(permission))
        cvt::raise(PyExc_AssertionError, kAuthRefused);
}

void close_session(py::object self) {
    self.attr(CVT_STR("_closed")) = py::bool_(true);
    py::object sock = self.attr(CVT_STR("_socket"));
    // Shut down before taking the write lock: a send blocked on a peer that stopped reading
    // then fails with the socket's error and lets the lock go, and a read in progress in the
    // receive thread wakes. A socket never connected has nothing to shut down.
    try {
        sock.attr(CVT_STR("shutdown"))(global(CVT_STR("socket")).attr(CVT_STR("SHUT_RDWR")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError))
            throw;
    }
    py::object st = cvt::or_missing(PyObject_GetAttr(self.ptr(), CVT_STR("_state").ptr()),
                                    PyExc_AttributeError);
    std::unique_lock<std::timed_mutex> lk;
    if (st)
        lk = lock_released(state_in(st).send_mu);
    sock.attr(CVT_STR("close"))();
}

void del(py::object self) {
    try {
        self.attr(CVT_STR("close"))();
    } catch (py::error_already_set &) {
    }
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("json")) = py::module_::import("json");
    m.attr(CVT_STR("socket")) = py::module_::import("socket");
    m.attr(CVT_STR("Thread")) = cvt::import_from("threading", "Thread");
    m.attr(CVT_STR("Queue")) = cvt::import_from("queue", "Queue");
    m.attr(CVT_STR("Empty")) = cvt::import_from("queue", "Empty");
    m.attr(CVT_STR("SystemRandom")) = cvt::import_from("random", "SystemRandom");
    m.attr(CVT_STR("NameDict")) = cvt::import_from("corvane.mod.tradeapi.sdk.utils", "NameDict");
    m.attr(CVT_STR("PacketType")) =
        cvt::import_from("corvane.mod.tradeapi.sdk.common.lumora_enums", "PacketType");
    m.attr(CVT_STR("system_log")) = cvt::import_from("corvane.utils.logger", "system_log");
    m.attr(kLimitName) = py::int_(kDefaultLimit);

    cvt::ClassBuilder session(m, "LumoraSession");
    session.def("__init__", &init, py::arg("self"), py::arg("ip"), py::arg("port"),
                py::arg("begin") = py::bytes("\xaa", 1), py::arg("packet_queue") = py::none());
    session.def("update_packet_queue", &update_packet_queue, py::arg("self"),
                py::arg("packet_queue"));
    session.def("connect", &connect_session, py::arg("self"));
    session.def("send_packet", &send_packet, py::arg("self"), py::arg("packet_type"),
                py::arg("data"));
    session.def("_encode_json_data", &encode_json, py::arg("self"), py::arg("d"));
    session.def("_decode_json_data", &decode_json, py::arg("self"), py::arg("d"));
    session.def("_recv_data", &recv_data, py::arg("self"));
    session.def("recv_packet", &recv_packet, py::arg("self"), py::arg("packet_type") = py::none(),
                py::arg("queue") = py::none());
    session.def("request_json", &request_json, py::arg("self"), py::arg("args"));
    session.def("client_auth", &client_auth, py::arg("self"));
    session.def("_gen_key", &gen_key, py::arg("self"));
    session.def("_get_context_id", &get_context_id, py::arg("self"));
    session.def("close", &close_session, py::arg("self"));
    session.def("__del__", &del, py::arg("self"));
    session.finish();
}
