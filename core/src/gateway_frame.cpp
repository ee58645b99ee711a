/*
 * Encodes and decodes the fixed 13-byte frame header, grows the receive buffer frames are read
 * into, and parses the protobuf-encoded reply metadata for its context id and last-frame flag.
 * Context ids are then recorded in ClaimedIds: decimal ids as merged runs of numbers, any other id
 * in a bounded first-in-first-out set. All multi-byte header integers are little-endian.
 */
#include "cvc/gateway_frame.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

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

// Layout: begin at 0, total at 1 to 4, the four type bytes at 5 to 8, meta_length at 9 to 12; out
// must hold 13 bytes.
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
    // Example: with chunk_ 4096, 100 bytes held and 1,000,000 announced as missing, want is 100 +
    // 4096; with 10,000 held it is 20,000, so capacity at most doubles per call.
    const std::size_t held = size();
    // Growth is bounded by what has arrived, not by what the header announced.
    const std::size_t want = held + std::min(missing, std::max(chunk_, held));
    if (buf_.size() - end_ < std::min(missing, chunk_) || buf_.size() < want) {
        // Moves the held bytes to the front so all free space forms one tail after end_, which may
        // already give enough room without resizing.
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
// A varint of at most ten bytes whose value fits 64 bits.
bool varint(const std::uint8_t *&p, const std::uint8_t *end, std::uint64_t *v) {
    *v = 0;
    // Ten 7-bit groups at most; at shift 63 only bit 0 still fits, so a tenth byte above 1,
    // including one with a continuation bit, is refused. Running out of input also fails, with p
    // already advanced.
    for (int shift = 0; shift < 70 && p < end; shift += 7) {
        const std::uint8_t b = *p++;
        if (shift == 63 && b > 1)
            return false;
        *v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

bool ascii(const std::uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] & 0x80)
            return false;
    return true;
}

// The wire type of a ResponseMeta field (1 error_code, 2 error_text, 3 is_last, 4 method_type,
// 5 context_id, 6 tracing_key, 7 service_name, 8 method_name), -1 for an unknown field.
int wire_type_of(std::uint64_t field) {
    static constexpr int kTypes[] = {-1, 0, 2, 0, 0, 2, 2, 2, 2};
    return field < sizeof kTypes / sizeof kTypes[0] ? kTypes[field] : -1;
}
} // namespace

bool read_reply_meta(const std::uint8_t *p, std::size_t size, ReplyMeta *out) {
    const std::uint8_t *end = p + size;
    const std::uint8_t *id = nullptr;
    std::size_t id_size = 0;
    bool is_last = false;
    while (p < end) {
        std::uint64_t key, n;
        const std::uint8_t *at = p;
        // Keys must fit 32 bits in at most five bytes; on any failure the function returns before
        // touching *out.
        if (!varint(p, end, &key) || key > 0xFFFFFFFFu || p - at > 5)
            return false;
        const std::uint64_t field = key >> 3;
        const int wire = static_cast<int>(key & 7);
        if (field == 0)
            return false;
        const int own = wire_type_of(field);
        // Unknown fields (9 and above) pass with any wire type and are skipped; known ones must
        // match their table entry.
        if (own >= 0 && own != wire)
            return false;
        switch (wire) {
        case 0:
            if (!varint(p, end, &n))
                return false;
            if (field == 3)
                is_last = n != 0;
            break;
        case 1:
        case 5: {
            const std::size_t width = wire == 1 ? 8 : 4;
            if (static_cast<std::size_t>(end - p) < width)
                return false;
            p += width;
            break;
        }
        case 2:
            // Lengths beyond the remaining input or above 2^31 - 1 are refused before p moves.
            if (!varint(p, end, &n) || n > static_cast<std::uint64_t>(end - p) || n > 0x7FFFFFFFu)
                return false;
            if (field >= 5 && field <= 8 && !ascii(p, static_cast<std::size_t>(n)))
                return false;
            // A repeated context_id or is_last keeps its last occurrence.
            if (field == 5) {
                id = p;
                id_size = static_cast<std::size_t>(n);
            }
            p += n;
            break;
        default:
            return false;
        }
    }
    // Without a field 5 the id is assigned empty.
    out->context_id.assign(reinterpret_cast<const char *>(id ? id : p), id ? id_size : 0);
    out->is_last = is_last;
    return true;
}

bool context_number(const std::string &id, std::uint64_t *out) {
    // At most 19 digits can't overflow 64 bits; leading zeros are refused so each number has one
    // spelling: "0" passes, "007" does not.
    if (id.empty() || id.size() > 19 || (id[0] == '0' && id.size() > 1))
        return false;
    std::uint64_t n = 0;
    for (char ch : id) {
        if (ch < '0' || ch > '9')
            return false;
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    *out = n;
    return true;
}

void ClaimedIds::add(const std::string &id) {
    std::uint64_t n = 0;
    if (!context_number(id, &n)) {
        // With max_odd_ at 0 nothing is kept; a duplicate returns early without refreshing its
        // place, and once the queue exceeds max_odd_ the oldest id is forgotten.
        if (max_odd_ == 0 || !odd_.insert(id).second)
            return;
        odd_order_.push_back(id);
        if (odd_order_.size() > max_odd_) {
            odd_.erase(odd_order_.front());
            odd_order_.pop_front();
        }
        return;
    }
    // runs_ maps the first number of a run to its last, inclusive. Adding 4 to {1-3, 5-5} extends
    // 1-3 to 1-4 and then absorbs 5-5, leaving 1-5.
    auto next = runs_.upper_bound(n);
    if (next != runs_.begin()) {
        auto prev = std::prev(next);
        if (prev->second >= n)
            return;
        if (prev->second + 1 == n) {
            prev->second = n;
            if (next != runs_.end() && next->first == n + 1) {
                prev->second = next->second;
                runs_.erase(next);
            }
            return;
        }
    }
    if (next != runs_.end() && next->first == n + 1) {
        const std::uint64_t last = next->second;
        runs_.erase(next);
        runs_.emplace(n, last);
    } else {
        runs_.emplace(n, n);
    }
    // Over the limit the two lowest runs merge into one, so every number in the gap between them
    // counts as claimed from then on.
    if (runs_.size() > max_runs_) {
        auto first = runs_.begin();
        auto second = std::next(first);
        first->second = second->second;
        runs_.erase(second);
    }
}

bool ClaimedIds::has(const std::string &id) const {
    std::uint64_t n = 0;
    if (!context_number(id, &n))
        return odd_.count(id) != 0;
    // The run starting at or below n is the one before upper_bound; n is claimed when that run
    // ends at or after n.
    auto next = runs_.upper_bound(n);
    return next != runs_.begin() && std::prev(next)->second >= n;
}

} // namespace cvc::gateway
