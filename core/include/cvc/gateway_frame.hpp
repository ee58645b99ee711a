// Framing of the trading gateway protocol: the 13-byte little-endian packet header, the
// receive buffer that packets are cut from and the record of claimed context ids. No Python
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace cvc::gateway {

constexpr std::size_t kHeaderSize = 13;

struct Header {
    std::uint8_t begin = 0;
    std::uint32_t total = 0; // whole packet, header included
    std::uint8_t packet_type = 0;
    std::uint8_t protocol_type = 0;
    std::uint8_t compress_type = 0;
    std::uint8_t encryption_type = 0;
    std::uint32_t meta_length = 0;
};

void pack_header(const Header &h, std::uint8_t *out);
Header unpack_header(const std::uint8_t *in);

// total - meta length - 13, negative for a header whose lengths do not add up.
inline std::int64_t payload_length(const Header &h) {
    return static_cast<std::int64_t>(h.total) - h.meta_length - static_cast<std::int64_t>(kHeaderSize);
}

// What the receive side needs of a serialized ResponseMeta: its context id (field 5) and
// whether it ends its reply (field 3), the last occurrence of a field winning as in protobuf
// parsing (an absent field is empty / false).
struct ReplyMeta {
    std::string context_id;
    bool is_last = false;
};

// Reads `*out` from the plain form every gateway writes: fields of the four scalar wire
// types, known fields with their own wire type, ASCII texts. False for anything else (groups,
// a field number or wire type out of range, a known field under another wire type, bytes cut
// short, a text with other bytes): the full protobuf parser decides those.
bool read_reply_meta(const std::uint8_t *data, std::size_t size, ReplyMeta *out);

// Bytes read from a stream and not yet consumed. Room is made only for bytes that are
// missing, at most doubling what is held: a length announced by the peer never reserves
// memory by itself.
class FrameBuffer {
  public:
    explicit FrameBuffer(std::size_t chunk = 64 * 1024) : chunk_(chunk) {}

    std::size_t size() const { return end_ - start_; }
    const std::uint8_t *data() const { return buf_.data() + start_; }
    void consume(std::size_t n) { start_ += n; if (start_ == end_) start_ = end_ = 0; }

    // Free space to read into when `missing` more bytes are wanted; `*room` receives its size
    // (at least 1 when missing > 0).
    std::uint8_t *reserve(std::size_t missing, std::size_t *room);
    void commit(std::size_t n) { end_ += n; }
    std::size_t capacity() const { return buf_.size(); }

  private:
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0, end_ = 0;
    std::size_t chunk_;
};

// The context ids of a session whose replies were claimed: once a claim has ended, later parts
// of its id belong to nobody and are dropped rather than kept for a waiter that never comes.
// Ids come from a counter, so the claimed ones are kept as runs of numbers, split only by ids
// drawn without a claim (one-way or refused requests), whose replies must still be kept. Past
// `max_runs` runs the oldest gap is closed: a reply that late to such an old one-way request
// is dropped too. Ids that are not plain decimal numbers (a counter set by hand) are kept as
// text, the newest `max_odd` of them.
class ClaimedIds {
  public:
    explicit ClaimedIds(std::size_t max_runs = 1024, std::size_t max_odd = 1024)
        : max_runs_(max_runs < 1 ? 1 : max_runs), max_odd_(max_odd) {}

    void add(const std::string &id);
    bool has(const std::string &id) const;

  private:
    std::map<std::uint64_t, std::uint64_t> runs_; // first -> last, neither overlapping nor adjacent
    std::size_t max_runs_;
    std::unordered_set<std::string> odd_;
    std::deque<std::string> odd_order_;
    std::size_t max_odd_;
};

// The number a context id spells in plain decimal ("0", or digits without a leading zero),
// false for anything else.
bool context_number(const std::string &id, std::uint64_t *out);

} // namespace cvc::gateway
