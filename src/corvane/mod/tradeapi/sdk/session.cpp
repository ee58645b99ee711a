// The TCP session to a broker trading gateway: framed packets (13-byte header, protobuf meta
// block, encoded payload), a receive thread sorting inbound packets into queues, the opening
// exchanges, requests matched by context id, streamed replies and pushes.
#include "cvt/bytes.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/waits.hpp"
#include "cvc/gateway_frame.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace py = pybind11;
namespace gw = cvc::gateway;

namespace {

constexpr const char *kDisconnected = "服务端连接断开。";
// A peer announces the size of every packet; refuse more than this (module attribute, read
// for every packet).
constexpr const char *kLimitName = "MAX_PACKET_SIZE";
constexpr unsigned long long kDefaultLimit = 256ull << 20;
// Waiters wake this often to notice a session whose receive loop has ended.
constexpr double kPollSeconds = 0.1;
constexpr std::uint8_t kHeartbeat = 6;
constexpr std::uint8_t kResponse = 8;

struct Collaborators {
    py::object packet_type, protocol_type, compress_type, encryption_type;
    py::object hb, confirm, protocol_auth, auth, login, logout, request, response, push;
    py::object json, protobuf, binary, normal_compress, normal_cipher, base64_cipher, rsa_cipher;
    py::object request_meta, response_meta, push_meta;
    py::object confirm_req, confirm_rsp, protocol_auth_req, protocol_auth_rsp, client_auth_req,
        client_auth_rsp, user_auth_req, user_auth_rsp;
    py::object compress_facory, encryption_factory, rpc_encode, rpc_decode;
    py::object json_dumps, json_loads, queue_class, queue_empty, thread_class, socket_class,
        af_inet, sock_stream, sol_socket, so_keepalive, name_dict, random_sample, struct_error,
        system_log_module;
};

const Collaborators &co() {
    static cvt::Once<Collaborators> store;
    return store.get([] {
        Collaborators c;
        py::module_ enums = py::module_::import("corvane.mod.tradeapi.sdk.common.enums");
        c.packet_type = enums.attr(CVT_STR("PacketType"));
        c.protocol_type = enums.attr(CVT_STR("ProtocolType"));
        c.compress_type = enums.attr(CVT_STR("CompressType"));
        c.encryption_type = enums.attr(CVT_STR("EncryptionType"));
        c.hb = c.packet_type.attr(CVT_STR("Heartbeat"));
        c.confirm = c.packet_type.attr(CVT_STR("ProtocolConfirm"));
        c.protocol_auth = c.packet_type.attr(CVT_STR("ProtocolAuth"));
        c.auth = c.packet_type.attr(CVT_STR("Auth"));
        c.login = c.packet_type.attr(CVT_STR("Login"));
        c.logout = c.packet_type.attr(CVT_STR("Logout"));
        c.request = c.packet_type.attr(CVT_STR("Request"));
        c.response = c.packet_type.attr(CVT_STR("Response"));
        c.push = c.packet_type.attr(CVT_STR("Push"));
        c.json = c.protocol_type.attr(CVT_STR("Json"));
        c.protobuf = c.protocol_type.attr(CVT_STR("Protobuf"));
        c.binary = c.protocol_type.attr(CVT_STR("Binary"));
        c.normal_compress = c.compress_type.attr(CVT_STR("Normal"));
        c.normal_cipher = c.encryption_type.attr(CVT_STR("Normal"));
        c.base64_cipher = c.encryption_type.attr(CVT_STR("Base64"));
        c.rsa_cipher = c.encryption_type.attr(CVT_STR("RsaBase64"));
        py::module_ meta = py::module_::import("corvane.mod.tradeapi.sdk.protogen.meta_schema");
        c.request_meta = meta.attr(CVT_STR("RequestMeta"));
        c.response_meta = meta.attr(CVT_STR("ResponseMeta"));
        c.push_meta = meta.attr(CVT_STR("PushMeta"));
        py::module_ auth = py::module_::import("corvane.mod.tradeapi.sdk.protogen.auth_schema");
        c.confirm_req = auth.attr(CVT_STR("ProtocolConfirmReq"));
        c.confirm_rsp = auth.attr(CVT_STR("ProtocolConfirmRsp"));
        c.protocol_auth_req = auth.attr(CVT_STR("ProtocolAuthReq"));
        c.protocol_auth_rsp = auth.attr(CVT_STR("ProtocolAuthRsp"));
        c.client_auth_req = auth.attr(CVT_STR("ClientAuthReq"));
        c.client_auth_rsp = auth.attr(CVT_STR("ClientAuthRsp"));
        py::module_ account = py::module_::import("corvane.mod.tradeapi.sdk.protogen.account_pb2");
        c.user_auth_req = account.attr(CVT_STR("UserAuthReq"));
        c.user_auth_rsp = account.attr(CVT_STR("UserAuthRsp"));
        c.compress_facory = py::module_::import("corvane.mod.tradeapi.sdk.common.compress")
                                .attr(CVT_STR("compress_facory"));
        c.encryption_factory = py::module_::import("corvane.mod.tradeapi.sdk.common.encryption")
                                   .attr(CVT_STR("encryption_factory"));
        py::module_ rpc = py::module_::import("corvane.mod.tradeapi.sdk.protogen.rpc_pb");
        c.rpc_encode = rpc.attr(CVT_STR("encode"));
        c.rpc_decode = rpc.attr(CVT_STR("decode"));
        py::module_ json = py::module_::import("json");
        c.json_dumps = json.attr(CVT_STR("dumps"));
        c.json_loads = json.attr(CVT_STR("loads"));
        py::module_ queue = py::module_::import("queue");
        // Not the host's SimpleQueue: its get with a timeout can block for good when
        // another waiter takes the item it was woken for (CPython 3.11), and every
        // waiter of a session polls the default queue with a timeout.
        c.queue_class = queue.attr(CVT_STR("Queue"));
        c.queue_empty = queue.attr(CVT_STR("Empty"));
        c.thread_class = py::module_::import("threading").attr(CVT_STR("Thread"));
        py::module_ socket = py::module_::import("socket");
        c.socket_class = socket.attr(CVT_STR("socket"));
        c.af_inet = socket.attr(CVT_STR("AF_INET"));
        c.sock_stream = socket.attr(CVT_STR("SOCK_STREAM"));
        c.sol_socket = socket.attr(CVT_STR("SOL_SOCKET"));
        c.so_keepalive = socket.attr(CVT_STR("SO_KEEPALIVE"));
        c.name_dict =
            py::module_::import("corvane.mod.tradeapi.sdk.utils").attr(CVT_STR("NameDict"));
        // The session key is the DES key of the whole session: drawn from the OS source.
        c.random_sample = py::module_::import("random").attr(CVT_STR("SystemRandom"))().attr(
            CVT_STR("sample"));
        c.struct_error = py::module_::import("struct").attr(CVT_STR("error"));
        c.system_log_module = py::module_::import("corvane.utils.logger");
        return c;
    });
}

using cvt::invoke;
using cvt::invoke_method;

py::object get_field(py::handle obj, py::handle name) {
    return cvt::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}
void set_field(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0)
        throw py::error_already_set();
}

// A field of a queued record: its key when it is a dict (the record type is one), else the
// attribute of that name.
py::object field(py::handle record, py::handle name) {
    if (PyDict_Check(record.ptr())) {
        PyObject *v = PyDict_GetItemWithError(record.ptr(), name.ptr());
        if (v)
            return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred())
            throw py::error_already_set();
    }
    return get_field(record, name);
}

[[noreturn]] void raise_disconnected() { cvt::raise(PyExc_RuntimeError, kDisconnected); }

// ---------------------------------------------------------------------------------------
// Native state of one session: a private duplicate of the socket's descriptor for the native
// reads and writes (closed only once no call uses it, so a number freed by close is never
// read by mistake), the write lock, the read-ahead buffer, the ended mark, the replies of the
// requests in flight and the parts of other replies that wait behind the one cached part of
// their context id.

// The reply of one request in flight: the receive thread hands its parts over here in arrival
// order (owned references, touched with the GIL held), so no other waiter takes them.
struct Slot {
    std::deque<PyObject *> parts;
    std::condition_variable cv;
    std::atomic<bool> released{false};
};
using SlotPtr = std::shared_ptr<Slot>;

struct State {
    std::mutex io_mu;
    int fd = -1;
    int users = 0;
    bool closing = false;
    bool adopted = false;

    std::mutex send_mu;
    std::mutex read_mu;
    gw::FrameBuffer rbuf;
    std::atomic<bool> ended{false};
    // Threads waiting in recv_response: while there are any, unrouted packets other than
    // responses are dropped as they arrive (they would take them off the queue and drop them).
    std::atomic<int> reply_waiters{0};

    // Replies nobody claimed, kept for whoever asks for their id (under the GIL): the first
    // of an id in _response_cache, or in failed_heads when it could not be decoded (the
    // error goes to that asker alone); later ones of the same id behind it in arrival order.
    struct Kept {
        py::object pair, error;
    };
    std::unordered_map<std::string, std::deque<Kept>> later_parts;
    std::unordered_map<std::string, py::object> failed_heads;

    std::mutex board_mu;
    std::unordered_map<std::string, SlotPtr> claims;
    // Ids claimed once: parts that come after their claim ended are dropped.
    gw::ClaimedIds claimed_ids;

    ~State() {
        if (fd >= 0)
            ::close(fd);
        if (Py_IsInitialized() && PyGILState_Check())
            for (auto &kv : claims)
                for (PyObject *part : kv.second->parts)
                    Py_DECREF(part);
    }
    int use() {
        std::lock_guard<std::mutex> lk(io_mu);
        if (closing || fd < 0)
            return -1;
        ++users;
        return fd;
    }
    void unuse() {
        std::lock_guard<std::mutex> lk(io_mu);
        if (--users == 0 && closing && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // Wakes a blocked read or write (shutdown), then closes once nobody uses the descriptor.
    void shut() {
        std::lock_guard<std::mutex> lk(io_mu);
        if (closing)
            return;
        closing = true;
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            if (users == 0) {
                ::close(fd);
                fd = -1;
            }
        }
    }
};
using StatePtr = std::shared_ptr<State>;

// ---------------------------------------------------------------------------------------
// Replies of requests in flight, claimed by context id before the request is sent.

void claim(State &st, const std::string &id) {
    std::lock_guard<std::mutex> lk(st.board_mu);
    st.claims.emplace(id, std::make_shared<Slot>());
    st.claimed_ids.add(id);
}

// Ends a claim; parts nobody read are dropped. With the GIL held.
void release(State &st, const std::string &id) {
    SlotPtr slot;
    {
        std::lock_guard<std::mutex> lk(st.board_mu);
        auto it = st.claims.find(id);
        if (it == st.claims.end())
            return;
        slot = std::move(it->second);
        st.claims.erase(it);
        slot->released = true;
        slot->cv.notify_all();
    }
    for (PyObject *part : slot->parts)
        Py_DECREF(part);
    slot->parts.clear();
}

SlotPtr slot_of(State &st, const std::string &id) {
    std::lock_guard<std::mutex> lk(st.board_mu);
    auto it = st.claims.find(id);
    return it == st.claims.end() ? nullptr : it->second;
}

enum class Route { handed, dropped, unclaimed };

// Hands a Response record to the request that claimed its id, or drops it when the claim of
// its id has ended (receive thread, GIL held).
Route route_reply(State &st, const gw::ReplyMeta &meta, PyObject *record) {
    std::lock_guard<std::mutex> lk(st.board_mu);
    auto it = st.claims.find(meta.context_id);
    if (it != st.claims.end()) {
        Py_INCREF(record);
        it->second->parts.push_back(record);
        it->second->cv.notify_all();
        return Route::handed;
    }
    return st.claimed_ids.has(meta.context_id) ? Route::dropped : Route::unclaimed;
}

// The oldest part handed over to `slot`, or an empty object.
py::object next_part(State &st, Slot &slot) {
    std::lock_guard<std::mutex> lk(st.board_mu);
    if (slot.parts.empty())
        return py::object();
    PyObject *part = slot.parts.front();
    slot.parts.pop_front();
    return py::reinterpret_steal<py::object>(part);
}

// Waits until a part is there, the claim ends or the session ends.
void wait_part(State &st, Slot &slot, double seconds) {
    cvt::ReleaseGil nogil;
    std::unique_lock<std::mutex> lk(st.board_mu);
    slot.cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] {
        return !slot.parts.empty() || slot.released || st.ended.load();
    });
}

// Wakes every waiting request: the session has ended.
void wake_all(State &st) {
    std::lock_guard<std::mutex> lk(st.board_mu);
    for (auto &kv : st.claims)
        kv.second->cv.notify_all();
}

// A claim held by a request, or by the reply sequence it returned; ends with its holder.
struct Claim {
    StatePtr st;
    std::string id;
    Claim(StatePtr state, std::string context_id) : st(std::move(state)), id(std::move(context_id)) {
        claim(*st, id);
    }
    ~Claim() { release(*st, id); }
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
};

py::object claim_capsule(std::unique_ptr<Claim> held) {
    return py::capsule(held.release(), [](void *p) { delete static_cast<Claim *>(p); });
}

py::object make_state_capsule(StatePtr st) {
    return py::capsule(new StatePtr(std::move(st)),
                       [](void *p) { delete static_cast<StatePtr *>(p); });
}

StatePtr state(py::handle self) {
    // Named before the test-and-set: nothing between them lets another thread run.
    py::handle name = CVT_STR("_native");
    py::object cap = cvt::or_missing(PyObject_GetAttr(self.ptr(), name.ptr()), PyExc_AttributeError);
    if (cap && PyCapsule_CheckExact(cap.ptr()))
        return *static_cast<StatePtr *>(PyCapsule_GetPointer(cap.ptr(), nullptr));
    auto st = std::make_shared<State>();
    set_field(self, name, make_state_capsule(st));
    return st;
}

// Takes a private duplicate of the session socket's descriptor the first time it is needed.
void adopt(State &st, py::handle self) {
    if (st.adopted)
        return;
    st.adopted = true;
    py::object sock = get_field(self, CVT_STR("_socket"));
    const long fileno = invoke_method(sock, CVT_STR("fileno")).cast<long>();
    if (fileno < 0)
        return;
    const int fd = ::fcntl(static_cast<int>(fileno), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    std::lock_guard<std::mutex> lk(st.io_mu);
    st.fd = fd;
}

[[noreturn]] void raise_errno(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// Reads until `need` bytes are held. Runs without the GIL. False at the end of the stream
// (`*err` 0) or on an error (`*err` its errno).
bool fill(State &st, std::size_t need, int *err) {
    if (st.rbuf.size() >= need)
        return true;
    const int fd = st.use();
    if (fd < 0) {
        *err = EBADF;
        return false;
    }
    bool ok = true;
    try {
        while (st.rbuf.size() < need) {
            std::size_t room = 0;
            std::uint8_t *p = st.rbuf.reserve(need - st.rbuf.size(), &room);
            const ssize_t n = ::recv(fd, p, room, 0);
            if (n > 0) {
                st.rbuf.commit(static_cast<std::size_t>(n));
            } else if (n == 0) {
                *err = 0;
                ok = false;
                break;
            } else if (errno != EINTR) {
                *err = errno;
                ok = false;
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        *err = ENOMEM;
        ok = false;
    }
    st.unuse();
    return ok;
}

bool fill_released(State &st, std::size_t need, int *err) {
    if (st.rbuf.size() >= need)
        return true;
    cvt::ReleaseGil nogil;
    return fill(st, need, err);
}

// Writes every byte of the buffers, or fails with the errno of the socket.
int write_all(State &st, iovec *iov, int count) {
    const int fd = st.use();
    if (fd < 0)
        return EBADF;
    int err = 0;
    {
        std::lock_guard<std::mutex> lk(st.send_mu);
        while (count > 0) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                err = errno;
                break;
            }
            std::size_t left = static_cast<std::size_t>(n);
            while (count > 0 && left >= iov->iov_len) {
                left -= iov->iov_len;
                ++iov;
                --count;
            }
            if (count > 0) {
                iov->iov_base = static_cast<char *>(iov->iov_base) + left;
                iov->iov_len -= left;
            }
        }
    }
    st.unuse();
    return err;
}

// ---------------------------------------------------------------------------------------
// Payload codec.

py::object cipher_for(py::handle type) { return invoke(co().encryption_factory, type); }
py::object codec_for(py::handle type) { return invoke(co().compress_facory, type); }

py::object encode_payload(py::object raw, py::handle compress_type, py::handle encryption_type,
                          py::handle key) {
    py::object packed = invoke_method(codec_for(compress_type), CVT_STR("compress"), raw);
    return invoke_method(cipher_for(encryption_type), CVT_STR("encode"), packed, key);
}

py::object encode_pb_data(py::object, py::object pb, py::object compress_type,
                          py::object encryption_type, py::object key) {
    return encode_payload(invoke(co().rpc_encode, pb), compress_type, encryption_type, key);
}

py::object encode_json_data(py::object, py::object pb, py::object compress_type,
                            py::object encryption_type, py::object key) {
    return encode_payload(invoke(co().json_dumps, pb), compress_type, encryption_type, key);
}

py::object decoded_bytes(py::handle response, py::handle key) {
    py::object plain = invoke_method(cipher_for(field(response, CVT_STR("encryption_type"))),
                                   CVT_STR("decode"), field(response, CVT_STR("data")), key);
    return invoke_method(codec_for(field(response, CVT_STR("compress_type"))),
                       CVT_STR("uncompress"), plain);
}

py::object decode_pb_data(py::object, py::object response, py::object key) {
    return invoke(co().rpc_decode, decoded_bytes(response, key));
}

py::object decode_json_data(py::object, py::object response, py::object key) {
    py::object raw = decoded_bytes(response, key);
    py::object text = cvt::steal(PyUnicode_FromEncodedObject(raw.ptr(), "utf-8", "strict"));
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0)
        return text;
    return invoke(co().json_loads, text);
}

// Gateway texts are shown to people, never trusted to be valid UTF-8.
py::object lenient_text(py::handle raw) {
    if (PyUnicode_Check(raw.ptr()))
        return py::reinterpret_borrow<py::object>(raw);
    return cvt::steal(PyUnicode_FromEncodedObject(raw.ptr(), "utf-8", "replace"));
}

// ---------------------------------------------------------------------------------------
// Sending.

std::uint8_t byte_value(py::handle member) {
    py::object v = get_field(member, CVT_STR("value"));
    const long n = cvt::to_integer<long>(v);
    if (n < 0 || n > 255)
        cvt::raise(co().struct_error, "ubyte format requires 0 <= number <= 255");
    return static_cast<std::uint8_t>(n);
}

std::uint8_t begin_byte(py::handle self) {
    py::object begin = get_field(self, CVT_STR("begin"));
    if (!PyBytes_Check(begin.ptr()) || PyBytes_GET_SIZE(begin.ptr()) != 1)
        cvt::raise(co().struct_error, "char format requires a bytes object of length 1");
    return static_cast<std::uint8_t>(PyBytes_AS_STRING(begin.ptr())[0]);
}

void send_packet(py::object self, py::object packet_type, py::object protocol_type,
                 py::object compress_type, py::object encryption_type, py::object meta,
                 py::object data, py::object key) {
    const Collaborators &c = co();
    py::object payload;
    if (protocol_type.is(c.protobuf))
        payload = encode_pb_data(self, data, compress_type, encryption_type, key);
    else if (protocol_type.is(c.json))
        payload = encode_json_data(self, data, compress_type, encryption_type, key);
    else
        payload = data;
    py::object meta_bytes = invoke_method(meta, CVT_STR("SerializeToString"));
    gw::Header h;
    h.begin = begin_byte(self);
    h.packet_type = byte_value(packet_type);
    h.protocol_type = byte_value(protocol_type);
    h.compress_type = byte_value(compress_type);
    h.encryption_type = byte_value(encryption_type);
    cvt::ByteView mv(meta_bytes), pv(payload);
    const unsigned long long total = gw::kHeaderSize + mv.size() + pv.size();
    if (total > 0xFFFFFFFFull)
        cvt::raise(c.struct_error, "argument out of range");
    h.total = static_cast<std::uint32_t>(total);
    h.meta_length = static_cast<std::uint32_t>(mv.size());
    std::uint8_t header[gw::kHeaderSize];
    gw::pack_header(h, header);

    StatePtr st = state(self);
    adopt(*st, self);
    iovec iov[3] = {{header, sizeof header},
                    {const_cast<std::uint8_t *>(mv.data()), mv.size()},
                    {const_cast<std::uint8_t *>(pv.data()), pv.size()}};
    int err;
    {
        cvt::ReleaseGil nogil;
        err = write_all(*st, iov, 3);
    }
    if (err)
        raise_errno(err);
}

// ---------------------------------------------------------------------------------------
// Receiving.

// Both live as long as the interpreter: the module and the reply sequence class.
py::handle g_module;
py::handle g_sequence_class;

std::uint64_t size_limit() {
    return cvt::size_setting(get_field(g_module, CVT_STR("MAX_PACKET_SIZE")), kLimitName, ~0ull);
}

// The members of an enumeration by byte value, found once; a byte that is no member's value
// goes to the enumeration itself, which raises its ValueError.
struct MemberTable {
    py::object by_value[256];
    explicit MemberTable(py::handle enum_type) {
        py::dict members = enum_type.attr(CVT_STR("_value2member_map_"));
        for (auto item : members)
            if (PyLong_Check(item.first.ptr())) {
                const long v = PyLong_AsLong(item.first.ptr());
                if (v >= 0 && v < 256)
                    by_value[v] = py::reinterpret_borrow<py::object>(item.second);
            }
    }
};

py::object member_of(py::handle enum_type, const MemberTable &table, std::uint8_t v) {
    if (table.by_value[v])
        return table.by_value[v];
    return invoke(enum_type, py::int_(v));
}

struct HeaderMembers {
    MemberTable packet, protocol, compress, encryption;
};

const HeaderMembers &header_members() {
    static cvt::Once<HeaderMembers> store;
    return store.get([] {
        const Collaborators &c = co();
        return HeaderMembers{MemberTable(c.packet_type), MemberTable(c.protocol_type),
                             MemberTable(c.compress_type), MemberTable(c.encryption_type)};
    });
}

void log(py::handle self, py::handle level, const char *tag, py::dict extra) {
    py::object logger = get_field(self, CVT_STR("logger"));
    get_field(logger, level)(tag, py::arg("extra") = extra);
}

// The queue that the routing map names for `packet_type`, or an empty object.
py::object routed_queue(py::handle self, py::handle packet_type) {
    py::object routing = get_field(self, CVT_STR("packet_queue"));
    if (PyDict_Check(routing.ptr())) {
        PyObject *v = PyDict_GetItemWithError(routing.ptr(), packet_type.ptr());
        if (v)
            return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred())
            throw py::error_already_set();
        return py::object();
    }
    return cvt::or_missing(PyObject_GetItem(routing.ptr(), packet_type.ptr()), PyExc_KeyError);
}

py::object disconnect_item() { return py::make_tuple(-1, py::str(kDisconnected)); }

py::object response_meta_of(py::handle meta_bytes);

// The context id and end mark of a reply meta as protobuf parses them: read in place for the
// plain form, by the parser otherwise. False for bytes the parser refuses.
bool reply_meta(const py::bytes &meta, gw::ReplyMeta *out) {
    if (gw::read_reply_meta(reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(meta.ptr())),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(meta.ptr())), out))
        return true;
    py::object parsed;
    try {
        parsed = response_meta_of(meta);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return false;
    }
    out->context_id = py::cast<std::string>(get_field(parsed, CVT_STR("context_id")));
    out->is_last = cvt::truthy(get_field(parsed, CVT_STR("is_last")));
    return true;
}

void recv_data(py::object self) {
    const Collaborators &c = co();
    StatePtr st = state(self);
    adopt(*st, self);
    std::unique_lock<std::mutex> reader(st->read_mu, std::defer_lock);
    {
        cvt::ReleaseGil nogil;
        reader.lock();
    }
    py::object last_header = py::bytes("");
    std::unique_ptr<py::error_already_set> failure;
    try {
        for (;;) {
            if (cvt::truthy(get_field(self, CVT_STR("_closed"))))
                break;
            int err = 0;
            if (!fill_released(*st, gw::kHeaderSize, &err))
                break;
            const gw::Header h = gw::unpack_header(st->rbuf.data());
            last_header = py::bytes(reinterpret_cast<const char *>(st->rbuf.data()), gw::kHeaderSize);
            const std::int64_t payload = gw::payload_length(h);
            py::object begin = get_field(self, CVT_STR("begin"));
            const bool begin_ok = PyBytes_Check(begin.ptr()) && PyBytes_GET_SIZE(begin.ptr()) == 1 &&
                                  static_cast<std::uint8_t>(PyBytes_AS_STRING(begin.ptr())[0]) == h.begin;
            if (!begin_ok || payload < 0) {
                st->rbuf.consume(gw::kHeaderSize);
                py::dict extra;
                extra[CVT_STR("packet")] = py::repr(last_header);
                log(self, CVT_STR("warn"), "recv_data_ignore", extra);
                continue;
            }
            const std::uint64_t limit = size_limit();
            if (h.total > limit) {
                py::dict extra;
                extra[CVT_STR("packet")] = py::repr(last_header);
                extra[CVT_STR("reason")] = "packet length " + std::to_string(h.total) +
                                           " exceeds " + std::to_string(limit) + " bytes";
                log(self, CVT_STR("error"), "recv_data_fail", extra);
                break;
            }
            if (!fill_released(*st, h.total, &err))
                break;
            const char *p = reinterpret_cast<const char *>(st->rbuf.data());
            if (h.packet_type == kHeartbeat) {
                st->rbuf.consume(h.total);
                continue;
            }
            py::bytes meta(p + gw::kHeaderSize, h.meta_length);
            py::bytes data(p + gw::kHeaderSize + h.meta_length, static_cast<std::size_t>(payload));
            st->rbuf.consume(h.total);
            const HeaderMembers &hm = header_members();
            py::object packet_type = member_of(c.packet_type, hm.packet, h.packet_type);
            py::object record = invoke(c.name_dict);
            if (!PyDict_Check(record.ptr()))
                throw py::type_error("NameDict must be a dict");
            PyDict_SetItem(record.ptr(), CVT_STR("packet_type").ptr(), packet_type.ptr());
            PyDict_SetItem(record.ptr(), CVT_STR("protocol_type").ptr(),
                           member_of(c.protocol_type, hm.protocol, h.protocol_type).ptr());
            PyDict_SetItem(record.ptr(), CVT_STR("compress_type").ptr(),
                           member_of(c.compress_type, hm.compress, h.compress_type).ptr());
            PyDict_SetItem(record.ptr(), CVT_STR("encryption_type").ptr(),
                           member_of(c.encryption_type, hm.encryption, h.encryption_type).ptr());
            PyDict_SetItem(record.ptr(), CVT_STR("meta").ptr(), meta.ptr());
            PyDict_SetItem(record.ptr(), CVT_STR("data").ptr(), data.ptr());
            py::object q = routed_queue(self, field(record, CVT_STR("packet_type")));
            // A reply part goes straight to the request that claimed its id, in the order the
            // parts arrive; any other packet to its queue.
            if (!q && h.packet_type == kResponse) {
                gw::ReplyMeta rm;
                if (reply_meta(meta, &rm) && route_reply(*st, rm, record.ptr()) != Route::unclaimed)
                    continue;
            } else if (!q && st->reply_waiters.load() > 0) {
                continue;
            }
            if (!q)
                q = get_field(self, CVT_STR("_queue"));
            invoke_method(q, CVT_STR("put"), py::make_tuple(py::int_(h.packet_type), record));
        }
    } catch (py::error_already_set &e) {
        failure = std::make_unique<py::error_already_set>(std::move(e));
    } catch (py::builtin_exception &e) {
        e.set_error();
        failure = std::make_unique<py::error_already_set>();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        failure = std::make_unique<py::error_already_set>();
    }
    if (failure) {
        try {
            py::dict extra;
            extra[CVT_STR("packet")] = py::repr(last_header);
            extra[CVT_STR("reason")] = py::str(failure->value());
            log(self, CVT_STR("error"), "recv_data_fail", extra);
        } catch (py::error_already_set &) {
        }
    }
    // Every end of the loop wakes the waiters: the disconnect item and the ended mark.
    st->ended = true;
    wake_all(*st);
    try {
        invoke_method(get_field(self, CVT_STR("_queue")), CVT_STR("put"), disconnect_item());
    } catch (py::error_already_set &) {
        if (!failure)
            throw;
    }
    if (failure) {
        failure->restore();
        throw py::error_already_set();
    }
}

py::bytes socket_recv(py::object self, py::object length) {
    const long long n = cvt::to_integer<long long>(length);
    if (n <= 0)
        return py::bytes("");
    StatePtr st = state(self);
    adopt(*st, self);
    int err = 0;
    bool ok;
    {
        cvt::ReleaseGil nogil;
        std::lock_guard<std::mutex> reader(st->read_mu);
        ok = fill(*st, static_cast<std::size_t>(n), &err);
    }
    if (!ok) {
        if (err)
            raise_errno(err);
        cvt::raise(PyExc_OSError, "Session disconnect.");
    }
    py::bytes out(reinterpret_cast<const char *>(st->rbuf.data()), static_cast<std::size_t>(n));
    st->rbuf.consume(static_cast<std::size_t>(n));
    return out;
}

[[noreturn]] void raise_empty() {
    PyErr_SetNone(co().queue_empty.ptr());
    throw py::error_already_set();
}

// The next item of a queue of another kind than queue.Queue (a caller's SimpleQueue, say),
// by the session's own polling: SimpleQueue's timed get can block for good when another
// waiter takes the item it was woken for (CPython 3.11), so only its non-blocking get is used.
py::object poll_take(State &st, py::handle q, bool unlimited,
                     std::chrono::steady_clock::time_point deadline) {
    const Collaborators &c = co();
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        py::object item = cvt::or_missing(
            PyObject_CallMethodObjArgs(q.ptr(), CVT_STR("get").ptr(), Py_False, nullptr),
            c.queue_empty.ptr());
        if (item)
            return item;
        if (st.ended.load())
            raise_disconnected();
        const auto now = std::chrono::steady_clock::now();
        if (!unlimited && now >= deadline)
            raise_empty();
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(pause);
        if (!unlimited)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now) +
                                      std::chrono::microseconds(1));
        {
            cvt::ReleaseGil nogil;
            std::this_thread::sleep_for(wait);
        }
        cvt::handle_pending();
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

// The next item of `q`, waiting at most `timeout` seconds (None: without limit), in slices so
// that a session whose receive loop has ended is noticed.
py::object take(State &st, py::handle q, py::handle timeout) {
    const Collaborators &c = co();
    const bool unlimited = timeout.is_none();
    double seconds = unlimited ? 0.0 : py::cast<double>(timeout);
    if (!unlimited && seconds < 0)
        return invoke_method(q, CVT_STR("get"), py::bool_(true), timeout);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(unlimited ? 0.0 : seconds);
    const int own_kind = PyObject_IsInstance(q.ptr(), c.queue_class.ptr());
    if (own_kind < 0)
        throw py::error_already_set();
    if (!own_kind)
        return poll_take(st, q, unlimited, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
    for (;;) {
        double slice = kPollSeconds;
        if (!unlimited) {
            const double left =
                std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            slice = std::max(0.0, std::min(slice, left));
        }
        try {
            return invoke_method(q, CVT_STR("get"), py::bool_(true), py::float_(slice));
        } catch (py::error_already_set &e) {
            if (!e.matches(c.queue_empty))
                throw;
            if (st.ended.load()) {
                py::object item = cvt::or_missing(
                    PyObject_CallMethodObjArgs(q.ptr(), CVT_STR("get_nowait").ptr(), nullptr),
                    c.queue_empty.ptr());
                if (item)
                    return item;
                raise_disconnected();
            }
            if (!unlimited && std::chrono::steady_clock::now() >= deadline)
                throw;
        }
    }
}

py::dict fail_extra(py::handle record, py::handle error) {
    py::dict extra;
    for (const char *name : {"packet_type", "protocol_type", "compress_type", "encryption_type"}) {
        py::object member = field(record, py::str(name));
        extra[name] = get_field(member, CVT_STR("name"));
    }
    extra[CVT_STR("reason")] = py::str(error);
    return extra;
}

// The pair (meta bytes, decoded payload) of a packet record; a decoding error is logged and
// raised again.
py::tuple decode_record(py::handle self, py::handle body, py::handle key) {
    const Collaborators &c = co();
    try {
        py::object protocol = field(body, CVT_STR("protocol_type"));
        py::object value;
        if (protocol.is(c.protobuf))
            value = decode_pb_data(py::object(), py::reinterpret_borrow<py::object>(body),
                                   py::reinterpret_borrow<py::object>(key));
        else if (protocol.is(c.json))
            value = decode_json_data(py::object(), py::reinterpret_borrow<py::object>(body),
                                     py::reinterpret_borrow<py::object>(key));
        else
            value = field(body, CVT_STR("data"));
        return py::make_tuple(field(body, CVT_STR("meta")), value);
    } catch (py::error_already_set &e) {
        log(self, CVT_STR("error"), "recv_packet_fail", fail_extra(body, e.value()));
        throw;
    }
}

// An item taken off a queue: the disconnect item raises, an item of another packet type than
// a given one is dropped (an empty object), any other is decoded.
py::object open_item(py::handle self, py::handle item, py::handle packet_type, py::handle key) {
    py::object code = item[py::int_(0)];
    py::object body = item[py::int_(1)];
    if (cvt::compare(code, py::int_(0), Py_LT))
        cvt::raise(PyExc_RuntimeError, py::str(body));
    if (!packet_type.is_none() && !field(body, CVT_STR("packet_type")).is(packet_type))
        return py::object();
    return decode_record(self, body, key);
}

py::tuple recv_packet(py::object self, py::object packet_type, py::object key, py::object queue,
                      py::object timeout) {
    py::object q = queue.is_none() ? get_field(self, CVT_STR("_queue")) : queue;
    py::object k = cvt::truthy(key) ? key : get_field(self, CVT_STR("_key"));
    StatePtr st = state(self);
    for (;;) {
        py::object got = open_item(self, take(*st, q, timeout), packet_type, k);
        if (got)
            return got;
    }
}

// ---------------------------------------------------------------------------------------
// Response matching: one cached part per context id in _response_cache, later parts of the
// same id queued behind it in arrival order.

// Puts `kept` first for its id: a pair into _response_cache, an error beside it.
void keep_first(py::handle cache, State &st, const std::string &id, py::handle context_id,
                State::Kept kept) {
    if (kept.pair) {
        if (PyObject_SetItem(cache.ptr(), context_id.ptr(), kept.pair.ptr()) != 0)
            throw py::error_already_set();
    } else {
        st.failed_heads[id] = std::move(kept.error);
    }
}

// Removes and returns the reply kept first for `context_id` (an empty object when there is
// none), moving the next one of that id up; a reply that could not be decoded raises its
// error here, to the one who asked for its id.
py::object cache_take(py::handle self, State &st, py::handle context_id) {
    py::object cache = get_field(self, CVT_STR("_response_cache"));
    py::object pair = cvt::or_missing(PyObject_GetItem(cache.ptr(), context_id.ptr()), PyExc_KeyError);
    py::object error;
    std::string id;
    if (pair) {
        if (PyObject_DelItem(cache.ptr(), context_id.ptr()) != 0)
            throw py::error_already_set();
        if (st.later_parts.empty())
            return pair;
        id = py::cast<std::string>(context_id);
    } else {
        if (st.failed_heads.empty() || !PyUnicode_Check(context_id.ptr()))
            return pair;
        id = py::cast<std::string>(context_id);
        auto failed = st.failed_heads.find(id);
        if (failed == st.failed_heads.end())
            return pair;
        error = std::move(failed->second);
        st.failed_heads.erase(failed);
    }
    auto it = st.later_parts.find(id);
    if (it != st.later_parts.end()) {
        State::Kept next = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            st.later_parts.erase(it);
        keep_first(cache, st, id, context_id, std::move(next));
    }
    if (error) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    return pair;
}

void cache_store(py::handle self, State &st, py::handle context_id, State::Kept kept) {
    py::object cache = get_field(self, CVT_STR("_response_cache"));
    const int held = PySequence_Contains(cache.ptr(), context_id.ptr());
    if (held < 0)
        throw py::error_already_set();
    std::string id = py::cast<std::string>(context_id);
    if (held || st.failed_heads.count(id))
        st.later_parts[id].push_back(std::move(kept));
    else
        keep_first(cache, st, id, context_id, std::move(kept));
}

py::object response_meta_of(py::handle meta_bytes) {
    py::object meta = invoke(co().response_meta);
    invoke_method(meta, CVT_STR("ParseFromString"), meta_bytes);
    return meta;
}

// Keeps a Response record taken off the default queue for whoever asks for its id: its
// payload decoded, or the decoding error (logged now) for that asker alone, so no waiter
// fails on another id's reply. Meta bytes that do not parse raise here.
void keep_reply(py::handle self, State &st, py::handle body, py::handle key) {
    py::object meta = response_meta_of(field(body, CVT_STR("meta")));
    State::Kept kept;
    try {
        py::tuple got = decode_record(self, body, key);
        kept.pair = py::make_tuple(meta, got[1]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        kept.error = py::reinterpret_borrow<py::object>(e.value());
    }
    cache_store(self, st, get_field(meta, CVT_STR("context_id")), std::move(kept));
}

// An item taken off the default queue by a reply waiter: the disconnect item raises, a
// response is kept for its id, anything else is dropped.
void sort_item(py::handle self, State &st, py::handle item, py::handle key) {
    py::object code = item[py::int_(0)];
    py::object body = item[py::int_(1)];
    if (cvt::compare(code, py::int_(0), Py_LT))
        cvt::raise(PyExc_RuntimeError, py::str(body));
    if (field(body, CVT_STR("packet_type")).is(co().response))
        keep_reply(self, st, body, key);
}

// Takes what lies on the default queue without waiting (as a polling waiter would).
void drain_default(py::handle self, State &st, py::handle key) {
    const Collaborators &c = co();
    py::object q = get_field(self, CVT_STR("_queue"));
    // The length of a queue.Queue's deque, read without a call: this runs before every wait.
    py::object items = cvt::or_missing(PyObject_GetAttr(q.ptr(), CVT_STR("queue").ptr()),
                                       PyExc_AttributeError);
    for (;;) {
        const Py_ssize_t held = items && PySequence_Check(items.ptr())
                                    ? PySequence_Size(items.ptr())
                                    : cvt::truthy(invoke_method(q, CVT_STR("qsize")));
        if (held < 0)
            throw py::error_already_set();
        if (held == 0)
            return;
        py::object item = cvt::or_missing(
            PyObject_CallMethodObjArgs(q.ptr(), CVT_STR("get_nowait").ptr(), nullptr),
            c.queue_empty.ptr());
        if (!item)
            return;
        sort_item(self, st, item, key);
    }
}

// The next part of a claimed reply: handed over by the receive thread in arrival order, no
// other waiter in between. An empty object when the claim has ended meanwhile.
py::object await_claimed(py::handle self, State &st, Slot &slot) {
    py::object key = get_field(self, CVT_STR("_key"));
    auto open = [&](py::handle record) {
        py::tuple got = decode_record(self, record, key);
        return py::make_tuple(response_meta_of(got[0]), got[1]);
    };
    for (;;) {
        if (py::object record = next_part(st, slot))
            return open(record);
        if (slot.released)
            return py::object();
        drain_default(self, st, key);
        if (st.ended.load()) {
            if (py::object record = next_part(st, slot))
                return open(record);
            raise_disconnected();
        }
        wait_part(st, slot, kPollSeconds);
        // Ctrl-C and exceptions sent to this thread end the wait; the caller's claim ends with it.
        cvt::handle_pending();
    }
}

// Counts a thread waiting for a reply while it waits.
struct ReplyWaiter {
    State &st;
    explicit ReplyWaiter(State &state) : st(state) { ++st.reply_waiters; }
    ~ReplyWaiter() { --st.reply_waiters; }
    ReplyWaiter(const ReplyWaiter &) = delete;
    ReplyWaiter &operator=(const ReplyWaiter &) = delete;
};

py::object recv_response(py::object self, py::object context_id) {
    const Collaborators &c = co();
    StatePtr st = state(self);
    ReplyWaiter waiting(*st);
    if (PyUnicode_Check(context_id.ptr())) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(context_id.ptr(), &size);
        if (!text)
            PyErr_Clear();
        else if (SlotPtr slot = slot_of(*st, std::string(text, static_cast<std::size_t>(size)))) {
            if (py::object pair = await_claimed(self, *st, *slot))
                return pair;
        }
    }
    py::float_ poll(kPollSeconds);
    for (;;) {
        py::object pair = cache_take(self, *st, context_id);
        if (pair)
            return pair;
        py::object item;
        try {
            item = take(*st, get_field(self, CVT_STR("_queue")), poll);
        } catch (py::error_already_set &e) {
            if (e.matches(c.queue_empty))
                continue;
            throw;
        }
        sort_item(self, *st, item, get_field(self, CVT_STR("_key")));
    }
}

// ---------------------------------------------------------------------------------------
// Opening exchanges, login and logout.

py::object fixed_meta(const char *context_id) {
    return co().request_meta(py::arg("context_id") = context_id);
}

void check_reply_meta(py::handle meta_bytes) {
    py::object meta = response_meta_of(meta_bytes);
    if (cvt::to_integer<long long>(get_field(meta, CVT_STR("error_code"))) != 0)
        cvt::raise(PyExc_AssertionError, lenient_text(get_field(meta, CVT_STR("error_text"))));
}

py::object parse(py::handle message_type, py::handle data) {
    py::object message = invoke(message_type);
    invoke_method(message, CVT_STR("ParseFromString"), data);
    return message;
}

// Refusals always raise, also when the interpreter runs without assertions.
void check_code(py::handle reply) {
    if (cvt::to_integer<long long>(get_field(reply, CVT_STR("code"))) != 0)
        cvt::raise(PyExc_AssertionError, lenient_text(get_field(reply, CVT_STR("message"))));
}

// A protobuf packet under the session's compression and the given cipher.
void session_codes_send(py::object self, py::handle packet_type, py::object cipher_type,
                        py::object meta, py::object message, py::object key) {
    send_packet(self, py::reinterpret_borrow<py::object>(packet_type), co().protobuf,
                get_field(self, CVT_STR("_compress_type")), std::move(cipher_type), std::move(meta),
                std::move(message), std::move(key));
}

py::object protocol_comfirm(py::object self) {
    const Collaborators &c = co();
    send_packet(self, c.confirm, c.protobuf, c.normal_compress, c.normal_cipher, fixed_meta("0"),
                invoke(c.confirm_req), py::none());
    py::tuple got = recv_packet(self, c.confirm, py::none(), py::none(), py::none());
    check_reply_meta(got[0]);
    py::object rsp = parse(c.confirm_rsp, got[1]);
    set_field(self, CVT_STR("_pub_key"), get_field(rsp, CVT_STR("protocol_content")));
    set_field(self, CVT_STR("_compress_type"), invoke(c.compress_type, get_field(rsp, CVT_STR("compress_type"))));
    set_field(self, CVT_STR("_encryption_type"),
            invoke(c.encryption_type, get_field(rsp, CVT_STR("encryption_type"))));
    return rsp;
}

py::object protocol_auth(py::object self) {
    const Collaborators &c = co();
    py::object req = c.protocol_auth_req(py::arg("content_pwd") = get_field(self, CVT_STR("_key")));
    session_codes_send(self, c.protocol_auth, c.rsa_cipher, fixed_meta("1"), req,
                       get_field(self, CVT_STR("_pub_key")));
    py::tuple got = recv_packet(self, c.protocol_auth, py::none(), py::none(), py::none());
    check_reply_meta(got[0]);
    py::object rsp = parse(c.protocol_auth_rsp, got[1]);
    check_code(rsp);
    return rsp;
}

py::object client_auth(py::args args, py::kwargs fields) {
    const Collaborators &c = co();
    if (args.size() != 1)
        throw py::type_error("client_auth() takes 1 positional argument but " +
                             std::to_string(args.size()) + " were given");
    py::object self = args[0];
    py::object req = cvt::call(c.client_auth_req, py::tuple(), py::dict(fields));
    py::object key = get_field(self, CVT_STR("_key"));
    session_codes_send(self, c.auth, get_field(self, CVT_STR("_encryption_type")), fixed_meta("2"),
                       req, key);
    py::tuple got = recv_packet(self, c.auth, key, py::none(), py::none());
    check_reply_meta(got[0]);
    py::object rsp = parse(c.client_auth_rsp, got[1]);
    check_code(rsp);
    return rsp;
}

py::object client_login(py::object self, py::object client_id, py::object password) {
    const Collaborators &c = co();
    py::object meta = c.request_meta(py::arg("context_id") = "3",
                                     py::arg("service_name") = "rpc.account",
                                     py::arg("method_name") = "user_auth");
    py::object req = c.user_auth_req(py::arg("client_id") = client_id, py::arg("password") = password);
    py::object key = get_field(self, CVT_STR("_key"));
    session_codes_send(self, c.login, get_field(self, CVT_STR("_encryption_type")), meta, req, key);
    py::tuple got = recv_packet(self, c.response, key, py::none(), py::none());
    check_reply_meta(got[0]);
    py::object rsp = parse(c.user_auth_rsp, got[1]);
    check_code(rsp);
    return rsp;
}

void client_logout(py::object self) {
    const Collaborators &c = co();
    session_codes_send(self, c.logout, get_field(self, CVT_STR("_encryption_type")), fixed_meta("4"),
                       invoke(c.user_auth_req), get_field(self, CVT_STR("_key")));
}

// ---------------------------------------------------------------------------------------
// Requests and reply sequences.

py::object get_context_id(py::object self) {
    // One name for the read and the write, taken first: nothing between them may let another
    // thread run, or two requests would share an id.
    py::handle name = CVT_STR("_id_counter");
    py::object next = cvt::steal(PyNumber_Add(get_field(self, name).ptr(), py::int_(1).ptr()));
    set_field(self, name, next);
    return py::str(next);
}

// The request meta: the context id, then every entry of the caller's map.
py::object build_meta(py::handle meta_type, py::handle meta, py::object context_id) {
    py::dict kw;
    if (context_id)
        kw[CVT_STR("context_id")] = context_id;
    if (!PyMapping_Check(meta.ptr()) || PyUnicode_Check(meta.ptr()) || PyBytes_Check(meta.ptr()))
        throw py::type_error(std::string(py::str(get_field(meta_type, CVT_STR("__name__")))) +
                             "() argument after ** must be a mapping, not " +
                             Py_TYPE(meta.ptr())->tp_name);
    py::object keys = invoke_method(meta, CVT_STR("keys"));
    for (py::handle k : keys) {
        if (kw.contains(k))
            throw py::type_error(std::string(py::str(get_field(meta_type, CVT_STR("__name__")))) +
                                 "() got multiple values for keyword argument '" +
                                 std::string(py::str(k)) + "'");
        kw[k] = cvt::steal(PyObject_GetItem(meta.ptr(), k.ptr()));
    }
    return cvt::call(meta_type, py::tuple(), kw);
}

// A reply sequence: `reply` is the caller's message for protobuf replies, None for JSON. It
// holds the claim on its id until its last part has been read (or it is dropped); `state` is
// "ready", "ready_last" (the first part ends it) or "ended".
py::object make_sequence(py::object self, py::object context_id, py::object rsp_meta,
                         py::object value, py::object reply, const char *state,
                         std::unique_ptr<Claim> held) {
    py::object seq = invoke(g_sequence_class);
    set_field(seq, CVT_STR("_session"), self);
    set_field(seq, CVT_STR("_context_id"), context_id);
    set_field(seq, CVT_STR("_rsp_meta"), rsp_meta);
    set_field(seq, CVT_STR("_value"), value);
    set_field(seq, CVT_STR("_reply"), reply);
    set_field(seq, CVT_STR("_state"), py::str(state));
    set_field(seq, CVT_STR("_claim"), held ? claim_capsule(std::move(held)) : py::none());
    return seq;
}

void end_sequence(py::handle seq, const char *state) {
    set_field(seq, CVT_STR("_state"), py::str(state));
    set_field(seq, CVT_STR("_claim"), py::none());
}

py::object sequence_next(py::object seq) {
    // The state is read and marked in one step (one name, taken first): a second thread's
    // next() meanwhile is refused as a running generator refuses it, never handed the same
    // part or another thread's part.
    py::handle state_name = CVT_STR("_state");
    std::string st = py::cast<std::string>(get_field(seq, state_name));
    if (st == "reading")
        throw py::value_error("generator already executing");
    if (st == "ended" || st == "closing") {
        end_sequence(seq, "ended");
        throw py::stop_iteration();
    }
    set_field(seq, state_name, py::str("reading"));
    try {
        if (st == "open") {
            py::object got = recv_response(get_field(seq, CVT_STR("_session")),
                                           get_field(seq, CVT_STR("_context_id")));
            py::object meta = got[py::int_(0)];
            py::object d = got[py::int_(1)];
            py::object reply = get_field(seq, CVT_STR("_reply"));
            if (!reply.is_none()) {
                invoke_method(reply, CVT_STR("ParseFromString"), d);
                d = reply;
            }
            set_field(seq, CVT_STR("_rsp_meta"), meta);
            set_field(seq, CVT_STR("_value"), d);
        }
        py::object meta = get_field(seq, CVT_STR("_rsp_meta"));
        py::object value = get_field(seq, CVT_STR("_value"));
        if (st == "ready_last" || cvt::truthy(get_field(meta, CVT_STR("is_last"))))
            end_sequence(seq, "closing");
        else
            set_field(seq, state_name, py::str("open"));
        return py::make_tuple(meta, value);
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        end_sequence(seq, "ended");
        throw;
    }
}

bool is_error(py::handle rsp_meta) {
    return cvt::to_integer<long long>(get_field(rsp_meta, CVT_STR("error_code"))) != 0;
}

py::object request(py::object self, py::object meta, py::object args, py::object reply,
                   py::object one_way, py::object stream, bool json) {
    const Collaborators &c = co();
    py::object context_id = get_context_id(self);
    py::object req_meta = build_meta(c.request_meta, meta, context_id);
    const bool no_reply = cvt::truthy(one_way);
    // Claimed before sending, so every part of the reply reaches this request in order; the
    // reply to a one-way request stays unclaimed.
    std::unique_ptr<Claim> held;
    if (!no_reply)
        held = std::make_unique<Claim>(state(self), py::cast<std::string>(context_id));
    send_packet(self, c.request, json ? c.json : c.protobuf, get_field(self, CVT_STR("_compress_type")),
                get_field(self, CVT_STR("_encryption_type")), req_meta, args,
                get_field(self, CVT_STR("_key")));
    if (no_reply)
        return py::make_tuple(invoke(c.response_meta), json ? py::object(py::dict()) : reply);
    py::object got = recv_response(self, context_id);
    py::object rsp_meta = got[py::int_(0)];
    py::object d = got[py::int_(1)];
    py::object value = d;
    if (!json) {
        invoke_method(reply, CVT_STR("ParseFromString"), d);
        value = reply;
    }
    if (!cvt::truthy(stream) && cvt::truthy(get_field(rsp_meta, CVT_STR("is_last"))))
        return py::make_tuple(rsp_meta, value);
    const bool empty = json ? cvt::compare(d, py::str(""), Py_EQ) : cvt::compare(d, py::bytes(""), Py_EQ);
    if (empty && !is_error(rsp_meta))
        return make_sequence(self, context_id, rsp_meta, value, py::none(), "ended", nullptr);
    // An empty JSON first part with an error is handed out, never taken for "no rows", and
    // ends the sequence: no part is awaited after it.
    if (empty && json)
        return make_sequence(self, context_id, rsp_meta, value, py::none(), "ready_last", nullptr);
    return make_sequence(self, context_id, rsp_meta, value, json ? py::none() : reply, "ready",
                         std::move(held));
}

void push_pb(py::object self, py::object meta, py::object args) {
    const Collaborators &c = co();
    py::object push_meta = build_meta(c.push_meta, meta, py::object());
    send_packet(self, c.push, c.protobuf, get_field(self, CVT_STR("_compress_type")),
                get_field(self, CVT_STR("_encryption_type")), push_meta, args,
                get_field(self, CVT_STR("_key")));
}

// ---------------------------------------------------------------------------------------
// Construction, connection, closing.

void connect_session(py::object self) {
    const Collaborators &c = co();
    py::object sock = invoke(c.socket_class, c.af_inet, c.sock_stream);
    set_field(self, CVT_STR("_socket"), sock);
    try {
        invoke_method(sock, CVT_STR("setsockopt"), c.sol_socket, c.so_keepalive, py::int_(1));
        invoke_method(sock, CVT_STR("connect"),
                    py::make_tuple(get_field(self, CVT_STR("ip")), get_field(self, CVT_STR("port"))));
    } catch (py::error_already_set &) {
        invoke_method(sock, CVT_STR("close"));
        throw;
    }
    set_field(self, CVT_STR("_closed"), py::bool_(false));
    auto st = std::make_shared<State>();
    set_field(self, CVT_STR("_native"), make_state_capsule(st));
    adopt(*st, self);
}

void close_session(py::object self) {
    set_field(self, CVT_STR("_closed"), py::bool_(true));
    StatePtr st = state(self);
    st->ended = true;
    wake_all(*st);
    st->shut();
    py::object sock =
        cvt::or_missing(PyObject_GetAttr(self.ptr(), CVT_STR("_socket").ptr()), PyExc_AttributeError);
    if (sock)
        invoke_method(sock, CVT_STR("close"));
}

py::str gen_key(py::object) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    py::object picked = invoke(co().random_sample, py::str(alphabet), py::int_(8));
    return py::str("").attr(CVT_STR("join"))(picked);
}

void init(py::object self, py::object ip, py::object port, py::object begin, py::object packet_queue) {
    const Collaborators &c = co();
    set_field(self, CVT_STR("ip"), ip);
    set_field(self, CVT_STR("port"), port);
    set_field(self, CVT_STR("begin"), begin);
    set_field(self, CVT_STR("_id_counter"), py::int_(5));
    invoke_method(self, CVT_STR("connect"));
    try {
        set_field(self, CVT_STR("packet_queue"), packet_queue.is_none() ? py::object(py::dict()) : packet_queue);
        set_field(self, CVT_STR("logger"), get_field(c.system_log_module, CVT_STR("system_log")));
        set_field(self, CVT_STR("_queue"), invoke(c.queue_class));
        set_field(self, CVT_STR("_heart_msg"),
                py::make_tuple(c.hb, c.binary, c.normal_compress, c.base64_cipher,
                               invoke(c.request_meta), py::bytes("")));
        py::object thread = c.thread_class(py::arg("target") = get_field(self, CVT_STR("_recv_data")));
        set_field(self, CVT_STR("_recv_d"), thread);
        invoke_method(thread, CVT_STR("start"));
        set_field(self, CVT_STR("_pub_key"), py::none());
        set_field(self, CVT_STR("_compress_type"), py::none());
        set_field(self, CVT_STR("_encryption_type"), py::none());
        set_field(self, CVT_STR("_key"), invoke_method(self, CVT_STR("_gen_key")));
        set_field(self, CVT_STR("_response_cache"), py::dict());
    } catch (py::error_already_set &) {
        close_session(self);
        throw;
    }
}

} // namespace

CORVANE_MODULE(m) {
    g_module = m;
    m.attr(kLimitName) = py::int_(kDefaultLimit);
    const Collaborators &c = co();
    (void)c;

    // The receive thread's quick read of a reply meta: (context id, is last), or None where
    // it leaves the meta to the full parse.
    cvt::def(
        m, "_read_reply_meta",
        [](py::bytes meta) -> py::object {
            gw::ReplyMeta rm;
            if (!gw::read_reply_meta(reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(meta.ptr())),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(meta.ptr())), &rm))
                return py::none();
            return py::make_tuple(py::str(rm.context_id), py::bool_(rm.is_last));
        },
        py::arg("meta"));

    g_sequence_class =
        cvt::ClassBuilder(m, "_ReplySequence")
            .doc("The parts of one reply, read one by one as they are asked for.")
            .def("__iter__", [](py::object self) { return self; })
            .def("__next__", &sequence_next)
            .finish()
            .release();

    cvt::ClassBuilder(m, "GatewaySession")
        .def("__init__", &init, py::arg("self"), py::arg("ip"), py::arg("port"),
             py::arg("begin") = py::bytes("\x0d", 1), py::arg("packet_queue") = py::none())
        .def("connect", &connect_session)
        .def(
            "update_packet_queue",
            [](py::object self, py::object packet_queue) {
                invoke_method(get_field(self, CVT_STR("packet_queue")), CVT_STR("update"), packet_queue);
            },
            py::arg("self"), py::arg("packet_queue"))
        .def("heartbeat",
             [](py::object self) {
                 cvt::call(get_field(self, CVT_STR("send_packet")),
                           get_field(self, CVT_STR("_heart_msg")), py::dict());
             })
        .def("_socket_recv", &socket_recv, py::arg("self"), py::arg("length"))
        .def("_recv_data", &recv_data)
        .def("close", &close_session)
        .def("__del__",
             [](py::object self) {
                 try {
                     close_session(self);
                 } catch (py::error_already_set &) {
                 }
             })
        .def("send_packet", &send_packet, py::arg("self"), py::arg("packet_type"),
             py::arg("protocol_type"), py::arg("compress_type"), py::arg("encryption_type"),
             py::arg("meta"), py::arg("data"), py::arg("key") = py::none())
        .def("_encode_pb_data", &encode_pb_data, py::arg("self"), py::arg("pb"),
             py::arg("compress_type"), py::arg("encryption_type"), py::arg("key"))
        .def("_encode_json_data", &encode_json_data, py::arg("self"), py::arg("pb"),
             py::arg("compress_type"), py::arg("encryption_type"), py::arg("key"))
        .def("_decode_pb_data", &decode_pb_data, py::arg("self"), py::arg("response"),
             py::arg("key") = py::none())
        .def("_decode_json_data", &decode_json_data, py::arg("self"), py::arg("response"),
             py::arg("key") = py::none())
        .def("_gen_key", &gen_key)
        .def("_get_context_id", &get_context_id)
        .def("recv_packet", &recv_packet, py::arg("self"), py::arg("packet_type") = py::none(),
             py::arg("key") = py::none(), py::arg("queue") = py::none(),
             py::arg("timeout") = py::none())
        .def("recv_response", &recv_response, py::arg("self"), py::arg("context_id"))
        .def("protocol_comfirm", &protocol_comfirm)
        .def("protocol_auth", &protocol_auth)
        .def("client_auth", &client_auth)
        .def("client_login", &client_login, py::arg("self"), py::arg("client_id"),
             py::arg("password"))
        .def("client_logout", &client_logout)
        .def(
            "request_pb",
            [](py::object self, py::object meta, py::object args, py::object reply,
               py::object one_way, py::object stream) {
                return request(self, meta, args, reply, one_way, stream, false);
            },
            py::arg("self"), py::arg("meta"), py::arg("args"), py::arg("reply"),
            py::arg("one_way") = false, py::arg("stream") = false)
        .def(
            "request_json",
            [](py::object self, py::object meta, py::object args, py::object one_way,
               py::object stream) {
                return request(self, meta, args, py::none(), one_way, stream, true);
            },
            py::arg("self"), py::arg("meta"), py::arg("args"), py::arg("one_way") = false,
            py::arg("stream") = false)
        .def("push_pb", &push_pb, py::arg("self"), py::arg("meta"), py::arg("args"))
        .finish();
}
