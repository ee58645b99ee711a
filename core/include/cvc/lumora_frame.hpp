// Frames of the desktop-client protocol: a 12-byte little-endian header (start field of four
// bytes, packet type, body length), the body, one NUL byte. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvc::lumora {

constexpr std::size_t kHeaderSize = 12;

struct Header {
    std::uint8_t start[4];
    std::uint32_t packet_type;
    std::uint32_t length;
};

// Writes the header: `begin` padded with NULs (or cut) to four bytes, then type and length.
void pack_header(const std::uint8_t *begin, std::size_t begin_size, std::uint32_t packet_type,
                 std::uint32_t length, std::uint8_t out[kHeaderSize]);

Header parse_header(const std::uint8_t in[kHeaderSize]);

// Whether the four-byte start field begins with `begin` (a longer `begin` never matches).
bool starts_with(const Header &h, const std::uint8_t *begin, std::size_t begin_size);

// The size of `data` without its trailing NUL bytes.
std::size_t strip_nuls(const std::uint8_t *data, std::size_t size);

// Whether the JSON text `data` holds `needle` (lower-case ASCII) in any letter case, reading
// backslash-u escapes as the characters they stand for ("\u0074oken" holds "token").
bool text_contains_nocase(const std::uint8_t *data, std::size_t size, const char *needle);

} // namespace cvc::lumora
