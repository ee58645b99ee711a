#include "cvc/gateway_frame.hpp"

#include <algorithm>
#include <cstring>

namespace cvc::gateway {

namespace {
void put32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
std::uint32_t get32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
} // namespace

void pack_header(const Header &h, std::uint8_t *out) {
    out[0] = h.begin;
    put32(out + 1, h.total);
    out[5] = h.packet_type;
    out[6] = h.protocol_type;
    out[7] = h.compress_type;
    out[8] = h.encryption_type;
    put32(out + 9, h.meta_length);
}

Header unpack_header(const std::uint8_t *in) {
    Header h;
    h.begin = in[0];
    h.total = get32(in + 1);
    h.packet_type = in[5];
    h.protocol_type = in[6];
    h.compress_type = in[7];
    h.encryption_type = in[8];
    h.meta_length = get32(in + 9);
    return h;
}

std::uint8_t *FrameBuffer::reserve(std::size_t missing, std::size_t *room) {
    const std::size_t held = size();
    // Growth is bounded by what has arrived, not by what the header announced.
    const std::size_t want = held + std::min(missing, std::max(chunk_, held));
    if (buf_.size() - end_ < std::min(missing, chunk_) || buf_.size() < want) {
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, held);
            start_ = 0;
            end_ = held;
        }
        if (buf_.size() < want)
            buf_.resize(std::max(want, std::min<std::size_t>(chunk_, held + chunk_)));
    }
    *room = buf_.size() - end_;
    return buf_.data() + end_;
}

} // namespace cvc::gateway

namespace cvc::gateway {

namespace {
bool varint(const std::uint8_t *&p, const std::uint8_t *end, std::uint64_t *v) {
    *v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const std::uint8_t b = *p++;
        *v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}
} // namespace

bool response_context_id(const std::uint8_t *p, std::size_t size, std::string *out) {
    const std::uint8_t *end = p + size;
    bool found = false;
    while (p < end) {
        std::uint64_t key, n;
        if (!varint(p, end, &key))
            return false;
        switch (key & 7) {
        case 0:
            if (!varint(p, end, &n))
                return false;
            break;
        case 1:
        case 5: {
            const std::size_t width = (key & 7) == 1 ? 8 : 4;
            if (static_cast<std::size_t>(end - p) < width)
                return false;
            p += width;
            break;
        }
        case 2:
            if (!varint(p, end, &n) || n > static_cast<std::uint64_t>(end - p))
                return false;
            if ((key >> 3) == 5) {
                out->assign(reinterpret_cast<const char *>(p), static_cast<std::size_t>(n));
                found = true;
            }
            p += n;
            break;
        default:
            return false; // groups: left to the full parser
        }
    }
    if (!found)
        out->clear(); // proto3: an absent string is the empty one
    return true;
}

} // namespace cvc::gateway
