// The SDK web-service client: pieces shared by the files of this module.
#pragma once
#include "cvt/cvt.hpp"

#include <cstdint>

namespace zmrpc {
namespace py = pybind11;

inline constexpr const char *kModule = "corvane.mod.zelmo.utils.zmrpc";
// Login, refresh and requests without their own time-out wait this long.
inline constexpr int kDefaultTimeout = 10;

// A module value of zmrpc, read when it is needed so the module's bindings stay the source.
py::object module_value(py::handle name);

// The base URL followed directly by `path`.
py::object compose_url(py::object self, py::object path);

// Refuses to put credentials on the wire in clear: plain http is only for loopback hosts.
// Raises the HTTP library's InvalidSchema; other schemes are left to the HTTP library.
void check_transport(py::handle url);

// Raises APIException with `message` as its one argument, whatever the message is (None and
// tuples included).
[[noreturn]] void raise_api(py::handle message);

// Empties the bearer-token memo shared by all clients.
void forget_bearer(py::object self);

// The module setting MAX_ANSWER_SIZE: how many bytes an answer may decode to, read at every
// call. A value beyond 64 bits means no practical limit.
std::uint64_t answer_limit();

// zlib.decompress of an answer's bytes, refused with ValueError past answer_limit().
py::object inflate_answer(py::handle data);
// Refuses with ValueError a MessagePack document that decodes past answer_limit(); false
// when msgpack would refuse the document.
bool check_msgpack_size(py::handle packed);
// msgpack.unpackb of an answer (text as str, any map key), with length limits that follow
// answer_limit(); a document check_msgpack_size found unreadable raises ValueError without
// the library being called.
py::object unpack_answer(py::handle packed, bool readable);

// Unpickles bytes of a web-service answer, admitting only the builtin, numpy and pandas
// types that answers carry.
py::object load_answer_pickle(py::handle data);
// Defines the restricted unpickler class in the module.
void init_answer_unpickler(py::module_ &m);

// Registers the token operations (initialiser, login, logout, bearer memo) on the class.
void init_tokens(cvt::ClassBuilder &cls);
// Registers the request table and the request operations on the class.
void init_requests(cvt::ClassBuilder &cls);

} // namespace zmrpc
