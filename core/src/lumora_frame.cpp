/*
 * Builds and reads a frame header of three 4-byte fields: a start marker of up to four bytes, then
 * the packet type and payload length as little-endian 32-bit integers. Also trims trailing zero
 * bytes from a payload and searches JSON-like text for a word regardless of case, reading
 * backslash-u escapes as the characters they encode.
 */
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

int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The character at `p`: a backslash-u escape of four hex digits counts as the character it
// stands for, any other byte as itself. `*used` receives the bytes it took.
std::uint32_t json_char(const std::uint8_t *p, std::size_t left, std::size_t *used) {
    *used = 1;
    // Fewer than six bytes left, or any non-hex digit among the four, leaves the backslash as an
    // ordinary byte.
    if (left < 6 || p[0] != '\\' || p[1] != 'u')
        return p[0];
    std::uint32_t c = 0;
    for (int k = 2; k < 6; ++k) {
        const int d = hex_digit(p[k]);
        if (d < 0)
            return p[0];
        c = (c << 4) | static_cast<std::uint32_t>(d);
    }
    *used = 6;
    return c;
}

} // namespace

void pack_header(const std::uint8_t *begin, std::size_t begin_size, std::uint32_t packet_type,
                 std::uint32_t length, std::uint8_t out[kHeaderSize]) {
    // Shorter markers are zero-padded and longer ones cut to four bytes: "AB" becomes 'A', 'B', 0,
    // 0.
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
    // Only the first begin_size bytes are compared, so an empty marker matches any header.
    return begin_size <= 4 && std::memcmp(h.start, begin, begin_size) == 0;
}

std::size_t strip_nuls(const std::uint8_t *data, std::size_t size) {
    // A payload of nothing but zeros gives 0.
    while (size > 0 && data[size - 1] == 0)
        --size;
    return size;
}

bool text_contains_nocase(const std::uint8_t *data, std::size_t size, const char *needle) {
    const std::size_t n = std::strlen(needle);
    if (n == 0)
        return true;
    for (std::size_t i = 0; i < size; ++i) {
        std::size_t at = i, j = 0;
        while (j < n && at < size) {
            std::size_t used = 1;
            std::uint32_t c = json_char(data + at, size - at, &used);
            if (c >= 0x80 || lower(static_cast<std::uint8_t>(c)) != static_cast<std::uint8_t>(needle[j]))
                break;
            at += used;
            ++j;
        }
        if (j == n)
            return true;
    }
    return false;
}

} // namespace cvc::lumora
