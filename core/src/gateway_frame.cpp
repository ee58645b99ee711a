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
