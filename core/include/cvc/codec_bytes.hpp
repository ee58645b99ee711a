// Byte handling of the payload codecs: Base64 text, PKCS#5 padding, the length preambles and
// headers of the compressed formats. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvc {

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
constexpr std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes base64_size(n) characters to `out`.
void base64_encode(const std::uint8_t *in, std::size_t n, char *out);

// PKCS#5: the count of padding bytes (1 to block) that follows a payload of length n.
constexpr std::size_t pkcs5_pad_count(std::size_t n, std::size_t block) {
    return block - n % block;
}
// The count of padding bytes at the end of `data`, or 0 when the padding is malformed: the
// count must be 1 to `block`, no longer than the data, and every padding byte must equal it.
std::size_t pkcs5_padding(const std::uint8_t *data, std::size_t n, std::size_t block);

// The uncompressed length of a Snappy block: its little-endian base-128 preamble of at most
// 32 bits. False when the preamble is truncated or too long.
bool snappy_length(const std::uint8_t *data, std::size_t n, std::uint64_t *length);

// The largest output one input byte can yield: deflate (1032:1 at best) and LZ4 (255:1).
constexpr std::uint64_t kDeflateMaxRatio = 1032;
constexpr std::uint64_t kLz4MaxRatio = 255;
// Whether n bytes of input can never expand beyond `limit` at the given ratio.
constexpr bool within_expansion(std::size_t n, std::uint64_t ratio, std::uint64_t limit) {
    return n <= (limit > 1024 ? (limit - 1024) / ratio : 0);
}

// A gzip member header (RFC 1952) at the start of `data`.
enum class GzipHeader {
    end,        // no bytes left: the stream is over
    ok,         // `size` holds the header length
    bad_magic,  // not a gzip member
    bad_method, // compression method other than deflate
    truncated,  // the data ends inside the header
};
GzipHeader gzip_header(const std::uint8_t *data, std::size_t n, std::size_t *size);

// The content size an LZ4 frame (magic 0x184D2204) declares in its header. False when the
// data does not start with such a header or the header declares no size.
bool lz4_content_size(const std::uint8_t *data, std::size_t n, std::uint64_t *size);

// The CRC-32 and the length (mod 2^32) stored in the 8-byte trailer of a gzip member.
void gzip_trailer(const std::uint8_t *data, std::uint32_t *crc, std::uint32_t *length);

} // namespace cvc
