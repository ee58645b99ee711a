#include "cvc/lumora_frame.hpp"

#include <cstring>

namespace cvc::lumora {
namespace {

void put_u32(std::uint8_t *out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t *in) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | in[i];
    return v;
}

std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

} // namespace

void pack_header(const std::uint8_t *begin, std::size_t begin_size, std::uint32_t packet_type,
                 std::uint32_t length, std::uint8_t out[kHeaderSize]) {
    std::memset(out, 0, 4);
    std::memcpy(out, begin, begin_size < 4 ? begin_size : 4);
    put_u32(out + 4, packet_type);
    put_u32(out + 8, length);
}

Header parse_header(const std::uint8_t in[kHeaderSize]) {
    Header h;
    std::memcpy(h.start, in, 4);
    h.packet_type = get_u32(in + 4);
    h.length = get_u32(in + 8);
    return h;
}

bool starts_with(const Header &h, const std::uint8_t *begin, std::size_t begin_size) {
    return begin_size <= 4 && std::memcmp(h.start, begin, begin_size) == 0;
}

std::size_t strip_nuls(const std::uint8_t *data, std::size_t size) {
    while (size > 0 && data[size - 1] == 0)
        --size;
    return size;
}

bool contains_nocase(const std::uint8_t *data, std::size_t size, const char *needle) {
    const std::size_t n = std::strlen(needle);
    if (n == 0)
        return true;
    for (std::size_t i = 0; i + n <= size; ++i) {
        std::size_t j = 0;
        while (j < n && lower(data[i + j]) == static_cast<std::uint8_t>(needle[j]))
            ++j;
        if (j == n)
            return true;
    }
    return false;
}

} // namespace cvc::lumora
