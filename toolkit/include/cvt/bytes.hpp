// Byte buffers of Python objects, read and made without copies where possible.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace cvt {
namespace py = pybind11;

// A read-only view of a bytes-like object (bytes, bytearray, memoryview, ...). Anything else
// raises TypeError "a bytes-like object is required, not '<type>'", as the host does.
class ByteView {
  public:
    explicit ByteView(py::handle obj);
    ~ByteView();
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;

    const std::uint8_t *data() const { return static_cast<const std::uint8_t *>(buf_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(buf_.len); }

  private:
    Py_buffer buf_;
};

// A new bytes object of `size` bytes for the caller to fill through `*out`.
py::bytes new_bytes(std::size_t size, char **out);

// A size bound read from a module setting named `name`: an int (not a bool) of at least 0,
// else TypeError / ValueError naming the setting. Values beyond 64 bits mean no practical
// bound; the result is at most `cap`.
std::uint64_t size_setting(py::handle value, const char *name, std::uint64_t cap);

} // namespace cvt
