/*
 * Small helpers for byte formats, each working on a caller's buffer with no shared state, so they
 * can be called in any order. They cover base64 output, PKCS#5 padding checks, the varint length
 * that opens a snappy block, gzip headers and trailers, and the content size in an LZ4 frame
 * header. The checking helpers report bad or short input through their return value and write
 * their out-parameter only on success.
 */
#include "cvc/codec_bytes.hpp"

#include <algorithm>
#include <initializer_list>

namespace cvc {

// out needs room for 4 * ceil(n / 3) characters, and no terminating zero is written. One leftover
// byte 0x4d gives v = 0x4d0000, which encodes as "TQ==".
void base64_encode(const std::uint8_t *in, std::size_t n, char *out) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = alphabet[v & 63];
    }
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16;
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8;
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

// Returns the padding length, or 0 when the padding is malformed. With block 16, a buffer ending
// in three bytes of 3 returns 3. A last byte of 0, or one above block or n, returns 0.
std::size_t pkcs5_padding(const std::uint8_t *data, std::size_t n, std::size_t block) {
    if (n == 0)
        return 0;
    const std::size_t count = data[n - 1];
    if (count == 0 || count > block || count > n)
        return 0;
    // Look at every padding byte, so a wrong key is not told apart by timing on the count.
    std::uint8_t diff = 0;
    for (std::size_t i = n - count; i < n; ++i)
        diff |= static_cast<std::uint8_t>(data[i] ^ count);
    return diff == 0 ? count : 0;
}

bool snappy_length(const std::uint8_t *data, std::size_t n, std::uint64_t *length) {
    std::uint64_t value = 0;
    // Each byte gives seven bits, lowest group first, and a clear top bit ends the number, so 0x80
    // 0x01 gives 128. No end within five bytes or within n returns false, and so does a value
    // above 32 bits.
    for (std::size_t i = 0; i < n && i < 5; ++i) {
        value |= std::uint64_t(data[i] & 0x7f) << (7 * i);
        if (!(data[i] & 0x80)) {
            if (value > 0xffffffffu)
                return false;
            *length = value;
            return true;
        }
    }
    return false;
}

GzipHeader gzip_header(const std::uint8_t *data, std::size_t n, std::size_t *size) {
    enum : std::uint8_t { FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16 };
    if (n == 0)
        return GzipHeader::end;
    // A single byte counts as bad_magic, not truncated.
    if (n < 2 || data[0] != 0x1f || data[1] != 0x8b)
        return GzipHeader::bad_magic;
    if (n < 10)
        return GzipHeader::truncated;
    if (data[2] != 8)
        return GzipHeader::bad_method;
    const std::uint8_t flags = data[3];
    // The fixed header is ten bytes. Optional fields follow in this order, as the flags select:
    // extra, name, comment, header CRC. pos never passes n, so n - pos cannot wrap.
    std::size_t pos = 10;
    if (flags & FEXTRA) {
        if (n - pos < 2)
            return GzipHeader::truncated;
        // The extra field's length is little-endian.
        const std::size_t extra = data[pos] | std::size_t(data[pos + 1]) << 8;
        pos += 2;
        if (n - pos < extra)
            return GzipHeader::truncated;
        pos += extra;
    }
    // Like the host's reader, a name or comment that runs to the end is not an error here;
    // the missing deflate data is.
    for (std::uint8_t field : {FNAME, FCOMMENT}) {
        if (flags & field) {
            while (pos < n && data[pos] != 0)
                ++pos;
            if (pos < n)
                ++pos;
        }
    }
    if (flags & FHCRC) {
        if (n - pos < 2)
            return GzipHeader::truncated;
        pos += 2;
    }
    *size = pos;
    return GzipHeader::ok;
}

// Reads the eight-byte trailer: CRC-32, then the uncompressed length modulo 2^32, both
// little-endian. data must hold eight bytes.
void gzip_trailer(const std::uint8_t *data, std::uint32_t *crc, std::uint32_t *length) {
    auto le32 = [](const std::uint8_t *p) {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    };
    *crc = le32(data);
    *length = le32(data + 4);
}

bool lz4_content_size(const std::uint8_t *data, std::size_t n, std::uint64_t *size) {
    // magic (4), FLG, BD, then the 8-byte little-endian size when FLG bit 3 is set
    constexpr std::uint8_t kMagic[4] = {0x04, 0x22, 0x4d, 0x18};
    constexpr std::uint8_t kHasSize = 0x08;
    // 14 = 4 + 1 + 1 + 8, so the size field lies within n before it is read.
    if (n < 14 || !std::equal(kMagic, kMagic + 4, data) || !(data[4] & kHasSize))
        return false;
    std::uint64_t value = 0;
    // Walking down from the last size byte builds the little-endian value held in bytes 6 to 13.
    for (int i = 7; i >= 0; --i)
        value = value << 8 | data[6 + i];
    *size = value;
    return true;
}

} // namespace cvc
