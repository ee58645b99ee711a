#include "cvc/decode_checks.hpp"

#include <cstring>
#include <vector>

namespace cvc {
namespace {

std::uint64_t little_endian(const std::uint8_t *p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

std::uint64_t big_endian(const std::uint8_t *p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

// The follower of one pickle. `named` marks stack items and memo entries found by name.
class PickleFollower {
public:
    PickleFollower(const std::uint8_t *data, std::size_t n, std::uint64_t max_memo)
        : d_(data), n_(n), max_memo_(max_memo) {}

    PickleScan run() {
        for (;;) {
            if (pos_ >= n_)
                return {PickleFault::ran_out, pos_, 0, 0};
            at_ = pos_;
            op_ = d_[pos_];
            read(1);
            bool stop = false;
            PickleFault f = step(&stop);
            if (f == PickleFault::truncated)
                f = short_read();
            if (f != PickleFault::none)
                return fault(f);
            if (stop)
                return {};
        }
    }

private:
    PickleScan fault(PickleFault f) const { return {f, at_, op_, memo_value_}; }

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    // Every read goes through here. The interpreter's unpickler reading a file holds a frame
    // in a buffer and, when an opcode needs more than the frame has left, drops the rest of
    // the frame and reads on after it: a stream is followed only while that never happens,
    // which no pickler's output does.
    bool read(std::uint64_t count, const std::uint8_t **at = nullptr) {
        if (n_ - pos_ < count)
            return false;
        if (frame_end_ && pos_ + count > frame_end_) {
            crossed_ = true;
            return false;
        }
        if (at)
            *at = d_ + pos_;
        pos_ += count;
        if (pos_ == frame_end_)
            frame_end_ = 0;
        return true;
    }
    PickleFault short_read() const {
        return crossed_ ? PickleFault::crosses_frame : PickleFault::truncated;
    }
    bool take(std::uint64_t count) { return read(count); }
    bool number(int bytes, std::uint64_t *value) {
        const std::uint8_t *p;
        if (!read(bytes, &p))
            return false;
        *value = little_endian(p, bytes);
        return true;
    }
    // A counted argument: a little-endian length of `bytes` bytes, then that many bytes.
    bool counted(int bytes, bool is_signed = false) {
        std::uint64_t length;
        if (!number(bytes, &length))
            return false;
        if (is_signed && (length & 0x80000000u))
            return false; // the unpickler refuses a negative count
        return read(length);
    }
    // A text argument ending in a newline: [begin, end) without it.
    bool line(std::size_t *begin, std::size_t *end) {
        std::size_t i = pos_;
        while (i < n_ && d_[i] != '\n')
            ++i;
        if (i == n_)
            return false;
        *begin = pos_;
        *end = i;
        return read(i + 1 - pos_);
    }
    // A memo index written as text; only plain digits are taken.
    bool text_index(std::uint64_t *index) {
        std::size_t b, e;
        if (!line(&b, &e))
            return false;
        std::uint64_t value = 0;
        bool any = false;
        for (std::size_t i = b; i < e; ++i) {
            if (d_[i] < '0' || d_[i] > '9' || value > (UINT64_MAX - 9) / 10) {
                value = UINT64_MAX;
                break;
            }
            value = value * 10 + (d_[i] - '0');
            any = true;
        }
        *index = any ? value : UINT64_MAX;
        return true;
    }

    void push(bool named) { stack_.push_back(named); }
    bool pop() {
        if (stack_.size() <= fence())
            return false;
        stack_.pop_back();
        return true;
    }
    // Pops the last mark, as the unpickler's marker() does; false when there is none.
    bool pop_mark(std::size_t *mark) {
        if (marks_.empty())
            return false;
        *mark = marks_.back();
        marks_.pop_back();
        return true;
    }

    PickleFault memo_put(std::uint64_t index) {
        if (stack_.size() <= fence())
            return PickleFault::underflow;
        if (index > max_memo_) {
            memo_value_ = index;
            return PickleFault::memo_index;
        }
        // indexes are at most max_memo_, itself at most the pickle's length
        if (index >= memo_.size())
            memo_.resize(index + 1, kEmpty);
        if (memo_[index] == kEmpty)
            ++memo_count_;
        memo_[index] = stack_.back() ? kNamed : kMade;
        return PickleFault::none;
    }
    void memo_get(std::uint64_t index) {
        push(index < memo_.size() && memo_[index] == kNamed);
    }

    // The items from `start` on are the arguments of a change to the object just below them.
    PickleFault change_below(std::size_t start) {
        if (start > stack_.size() || start <= fence())
            return PickleFault::underflow;
        if (start == stack_.size())
            return PickleFault::none; // nothing to add: the object is not touched
        if (stack_[start - 1])
            return PickleFault::changes_global;
        stack_.resize(start);
        return PickleFault::none;
    }
    PickleFault change_to_mark() {
        std::size_t mark;
        if (!pop_mark(&mark))
            return PickleFault::no_mark;
        return change_below(mark);
    }
    // Pops everything above the last mark and pushes one new object.
    PickleFault collect() {
        std::size_t mark;
        if (!pop_mark(&mark))
            return PickleFault::no_mark;
        stack_.resize(mark);
        push(false);
        return PickleFault::none;
    }
    PickleFault tuple_of(std::size_t count) {
        if (stack_.size() < count || stack_.size() - count < fence())
            return PickleFault::underflow;
        stack_.resize(stack_.size() - count);
        push(false);
        return PickleFault::none;
    }
    PickleFault pop_then_push(int count, bool named) {
        for (int i = 0; i < count; ++i)
            if (!pop())
                return PickleFault::underflow;
        push(named);
        return PickleFault::none;
    }

    PickleFault step(bool *stop) {
        const PickleFault T = PickleFault::truncated; // replaced by short_read() on return
        std::size_t b, e, mark;
        std::uint64_t index;
        switch (op_) {
        case '(': // MARK
            marks_.push_back(stack_.size());
            return PickleFault::none;
        case '.': // STOP
            *stop = true;
            return pop() ? PickleFault::none : PickleFault::underflow;
        case '0': // POP
            if (!marks_.empty() && marks_.back() == stack_.size()) {
                marks_.pop_back();
                return PickleFault::none;
            }
            return pop() ? PickleFault::none : PickleFault::underflow;
        case '1': // POP_MARK
            if (!pop_mark(&mark))
                return PickleFault::no_mark;
            stack_.resize(mark);
            return PickleFault::none;
        case '2': // DUP
            if (stack_.size() <= fence())
                return PickleFault::underflow;
            push(stack_.back());
            return PickleFault::none;
        case 'F': case 'I': case 'L': case 'S': case 'V': case 'P': // text arguments
            if (!line(&b, &e))
                return T;
            push(false);
            return PickleFault::none;
        case 'J': return take(4) ? (push(false), PickleFault::none) : T;
        case 'K': return take(1) ? (push(false), PickleFault::none) : T;
        case 'M': return take(2) ? (push(false), PickleFault::none) : T;
        case 'G': return take(8) ? (push(false), PickleFault::none) : T;
        case 'N': case '}': case ']': case ')': case 0x88: case 0x89: case 0x8f: case 0x97:
            push(false);
            return PickleFault::none;
        case 'Q': // BINPERSID
            return pop_then_push(1, false);
        case 'R': case 0x81: // REDUCE, NEWOBJ
            return pop_then_push(2, false);
        case 0x92: // NEWOBJ_EX
            return pop_then_push(3, false);
        case 'T': case 'X': case 'B': // 4-byte counts
            return counted(4, op_ == 'T') ? (push(false), PickleFault::none) : T;
        case 0x8b: // LONG4
            return counted(4, true) ? (push(false), PickleFault::none) : T;
        case 'U': case 'C': case 0x8a: case 0x8c: // 1-byte counts
            return counted(1) ? (push(false), PickleFault::none) : T;
        case 0x8d: case 0x8e: case 0x96: // 8-byte counts
            return counted(8) ? (push(false), PickleFault::none) : T;
        case 'a': // APPEND
            return change_below(stack_.size() - (stack_.empty() ? 0 : 1));
        case 'b': // BUILD
            if (stack_.size() < fence() + 2)
                return PickleFault::underflow;
            if (stack_[stack_.size() - 2])
                return PickleFault::changes_global;
            stack_.pop_back();
            return PickleFault::none;
        case 's': // SETITEM
            if (stack_.size() < 2)
                return PickleFault::underflow;
            return change_below(stack_.size() - 2);
        case 'e': case 'u': case 0x90: // APPENDS, SETITEMS, ADDITEMS
            return change_to_mark();
        case 'c': // GLOBAL
            if (!line(&b, &e) || !line(&b, &e))
                return T;
            push(true);
            return PickleFault::none;
        case 'i': // INST
            if (!line(&b, &e) || !line(&b, &e))
                return T;
            return collect();
        case 'o': // OBJ
            if (!pop_mark(&mark))
                return PickleFault::no_mark;
            if (stack_.size() - mark < 1)
                return PickleFault::underflow;
            stack_.resize(mark);
            push(false);
            return PickleFault::none;
        case 'd': case 'l': case 't': case 0x91: // DICT, LIST, TUPLE, FROZENSET
            return collect();
        case 0x85: return tuple_of(1);
        case 0x86: return tuple_of(2);
        case 0x87: return tuple_of(3);
        case 'g': // GET
            if (!text_index(&index))
                return T;
            memo_get(index);
            return PickleFault::none;
        case 'h': case 'j': // BINGET, LONG_BINGET
            if (!number(op_ == 'h' ? 1 : 4, &index))
                return T;
            memo_get(index);
            return PickleFault::none;
        case 'p': // PUT
            if (!text_index(&index))
                return T;
            return memo_put(index);
        case 'q': case 'r': // BINPUT, LONG_BINPUT
            if (!number(op_ == 'q' ? 1 : 4, &index))
                return T;
            return memo_put(index);
        case 0x94: // MEMOIZE: the next free index
            return memo_put(memo_count_);
        case 0x80: // PROTO
            if (!number(1, &index))
                return T;
            return index > 5 ? PickleFault::bad_protocol : PickleFault::none;
        case 0x82: return take(1) ? (push(true), PickleFault::none) : T; // EXT1
        case 0x83: return take(2) ? (push(true), PickleFault::none) : T; // EXT2
        case 0x84: return take(4) ? (push(true), PickleFault::none) : T; // EXT4
        case 0x93: // STACK_GLOBAL
            return pop_then_push(2, true);
        case 0x95: // FRAME: its bytes must be there; the opcodes inside are read as usual
            if (frame_end_)
                return PickleFault::crosses_frame; // a frame inside a frame
            if (!number(8, &index))
                return T;
            if (n_ - pos_ < index)
                return T;
            frame_end_ = index ? pos_ + index : 0;
            return PickleFault::none;
        case 0x98: // READONLY_BUFFER
            return stack_.size() <= fence() ? PickleFault::underflow : PickleFault::none;
        default:
            return PickleFault::bad_opcode;
        }
    }

    const std::uint8_t *d_;
    std::size_t n_;
    std::uint64_t max_memo_;
    std::size_t pos_ = 0, at_ = 0;
    std::size_t frame_end_ = 0; // 0: no frame being read
    bool crossed_ = false;
    std::uint8_t op_ = 0;
    std::uint64_t memo_value_ = 0;
    std::vector<bool> stack_;
    std::vector<std::size_t> marks_;
    // What each memo slot holds; the unpickler's MEMOIZE takes the count of filled slots.
    enum : std::uint8_t { kEmpty, kMade, kNamed };
    std::vector<std::uint8_t> memo_;
    std::uint64_t memo_count_ = 0;
};

} // namespace

PickleScan scan_pickle(const std::uint8_t *data, std::size_t n, std::uint64_t max_memo) {
    return PickleFollower(data, n, max_memo).run();
}

namespace {

// Strict UTF-8 as the interpreter's decoder takes it: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
bool valid_utf8(const std::uint8_t *p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // eight ASCII bytes at a time
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (!(word & 0x8080808080808080ull)) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t more;
        std::uint8_t lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            if (c == 0xe0)
                lo = 0xa0;
            else if (c == 0xed)
                hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            if (c == 0xf0)
                lo = 0x90;
            else if (c == 0xf4)
                hi = 0x8f;
        } else {
            return false;
        }
        if (n - i - 1 < more || p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (std::size_t k = 2; k <= more; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xbf)
                return false;
        i += more + 1;
    }
    return true;
}

// A timestamp extension (type -1) the library accepts: 4, 8 or 12 bytes, nanoseconds below
// one second.
bool valid_timestamp(const std::uint8_t *p, std::uint64_t length) {
    if (length == 4)
        return true;
    if (length == 8)
        return (big_endian(p, 4) >> 2) <= 999999999u;
    if (length == 12)
        return big_endian(p, 4) <= 999999999u;
    return false;
}

struct Frame {
    std::uint64_t remaining; // items still to come
    bool map;
};

} // namespace

MsgpackSize msgpack_decoded_size(const std::uint8_t *data, std::size_t n, std::uint64_t limit,
                                 const MsgpackBounds &bounds, std::uint64_t *size) {
    // Lower bounds of what CPython 3.11 objects take: a list header and its slots, a dict
    // and its entries, text and bytes headers, a float, an int beyond the cached ones.
    constexpr std::uint64_t kList = 56, kSlot = 8, kDict = 64, kEntry = 24, kStr = 49,
                            kBytes = 33, kFloat = 24, kInt = 32, kExt = 64;
    constexpr auto kRejected = MsgpackSize::rejected;
    std::vector<Frame> open;
    std::uint64_t total = 0;
    std::size_t pos = 0;
    // The header's count: `bytes` big-endian bytes at pos.
    auto count = [&](int bytes, std::uint64_t *value) {
        if (n - pos < static_cast<std::size_t>(bytes))
            return false;
        *value = big_endian(data + pos, bytes);
        pos += bytes;
        return true;
    };
    do {
        if (pos >= n)
            return kRejected;
        const bool is_key = !open.empty() && open.back().map && open.back().remaining % 2 == 0;
        if (!open.empty())
            --open.back().remaining;
        const std::uint8_t b = data[pos++];
        std::uint64_t length = 0, cost = 0, bound = UINT64_MAX;
        bool payload = false; // `length` bytes of data follow
        bool is_map = false;
        enum { scalar, text, ext, container } kind = scalar;
        if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
            // small ints are cached; nil and the booleans are singletons
        } else if (b <= 0x8f || b == 0xde || b == 0xdf) {
            if (b <= 0x8f)
                length = b & 0x0f;
            else if (!count(b == 0xde ? 2 : 4, &length))
                return kRejected;
            kind = container;
            is_map = true;
            bound = bounds.map;
            cost = kDict + kEntry * length;
        } else if (b <= 0x9f || b == 0xdc || b == 0xdd) {
            if (b <= 0x9f)
                length = b & 0x0f;
            else if (!count(b == 0xdc ? 2 : 4, &length))
                return kRejected;
            kind = container;
            bound = bounds.array;
            cost = kList + kSlot * length;
        } else if (b <= 0xbf || (b >= 0xd9 && b <= 0xdb)) {
            if (b <= 0xbf)
                length = b & 0x1f;
            else if (!count(1 << (b - 0xd9), &length))
                return kRejected;
            kind = text;
            bound = bounds.str;
            cost = kStr + length;
            payload = true;
        } else if (b >= 0xc4 && b <= 0xc6) {
            if (!count(1 << (b - 0xc4), &length))
                return kRejected;
            bound = bounds.bin;
            cost = kBytes + length;
            payload = true;
        } else if ((b >= 0xc7 && b <= 0xc9) || (b >= 0xd4 && b <= 0xd8)) {
            if (b <= 0xc9) {
                if (!count(1 << (b - 0xc7), &length))
                    return kRejected;
            } else {
                length = std::uint64_t(1) << (b - 0xd4);
            }
            kind = ext;
            bound = bounds.ext;
            cost = kExt + length;
            payload = true;
        } else if (b == 0xca || b == 0xcb) {
            length = b == 0xca ? 4 : 8;
            cost = kFloat;
            payload = true;
        } else if (b >= 0xcc && b <= 0xd3) {
            length = std::uint64_t(1) << ((b - 0xcc) & 3);
            cost = kInt;
            payload = true;
        } else {
            return kRejected; // 0xc1
        }
        if (length > bound)
            return kRejected;
        if (kind == container && (is_key || open.size() + 1 > kMsgpackDepth))
            return kRejected; // unhashable key; the library's stack is full
        total += cost;
        if (total > limit)
            return MsgpackSize::over;
        if (kind == ext) {
            if (n - pos < 1 + length)
                return kRejected;
            // type -1 is a timestamp; other negative types are reserved and refused
            const std::int8_t type = static_cast<std::int8_t>(data[pos]);
            if (type < -1 || (type == -1 && !valid_timestamp(data + pos + 1, length)))
                return kRejected;
            ++pos; // the type byte
        }
        if (payload) {
            if (n - pos < length)
                return kRejected;
            if (kind == text && !valid_utf8(data + pos, length))
                return kRejected;
            pos += length;
        }
        if (kind == container && length > 0)
            open.push_back({is_map ? 2 * length : length, is_map});
        while (!open.empty() && open.back().remaining == 0)
            open.pop_back();
    } while (!open.empty());
    *size = total;
    return MsgpackSize::fits;
}

} // namespace cvc
