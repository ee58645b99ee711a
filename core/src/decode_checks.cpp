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

// What the follower knows of a stack item or memo entry: enough to tell objects found by name
// from objects the pickle made, and to see whether an array's state holds what its shape
// names (numpy reads past the end of a short list of objects).
enum class Kind : std::uint8_t {
    other,       // made by a callable, or anything not followed further
    named,       // found by name
    array_maker, // found by name, and may return a numpy array (unknown names included)
    encoder,     // bytes, bytearray, _codecs.encode: what they make is bytes
    array,       // made by an array maker
    literal,     // None, a bool, a float, a dict, a set: no tuple, no list
    integer,     // a = magnitude (saturated)
    text,        // a = offset of its UTF-8 bytes, b = their length
    bytes,       // bytes, bytearray or a byte string
    list,        // a = least number of items
    shape,       // a tuple of at most 32 integers; a = their product (saturated)
    array_state, // (version,) shape, dtype, order, data; a = elements, b = items (or ~0: bytes)
    tuple,       // any other tuple; a = length
    unset,       // a memo slot not filled
};

struct Value {
    Kind kind = Kind::other;
    std::uint64_t a = 0, b = 0;
};

constexpr std::uint64_t kSaturated = UINT64_MAX;

std::uint64_t times(std::uint64_t x, std::uint64_t y) {
    return (x && y > kSaturated / x) ? kSaturated : x * y;
}

bool equals(const std::uint8_t *p, std::size_t n, const char *word) {
    const std::size_t m = std::strlen(word);
    return n == m && std::memcmp(p, word, m) == 0;
}

// The kind of the object a module and a name stand for.
Kind name_kind(const std::uint8_t *module, std::size_t m, const std::uint8_t *name,
               std::size_t n) {
    const bool core = equals(module, m, "numpy.core.multiarray") ||
                      equals(module, m, "numpy._core.multiarray");
    const bool numeric =
        equals(module, m, "numpy.core.numeric") || equals(module, m, "numpy._core.numeric");
    if ((core && equals(name, n, "_reconstruct")) || (numeric && equals(name, n, "_frombuffer")) ||
        (equals(module, m, "numpy") && equals(name, n, "ndarray")))
        return Kind::array_maker;
    const bool builtins = equals(module, m, "builtins") || equals(module, m, "__builtin__");
    if ((equals(module, m, "_codecs") && equals(name, n, "encode")) ||
        (builtins && (equals(name, n, "bytes") || equals(name, n, "bytearray"))))
        return Kind::encoder;
    return Kind::named;
}

bool is_named(const Value &v) {
    return v.kind == Kind::named || v.kind == Kind::array_maker || v.kind == Kind::encoder;
}

// The follower of one pickle.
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
    // A counted argument: a little-endian length of `bytes` bytes, then that many bytes,
    // which start at *start.
    bool counted(int bytes, bool is_signed = false, std::size_t *start = nullptr,
                 std::uint64_t *size = nullptr) {
        std::uint64_t length;
        if (!number(bytes, &length))
            return false;
        if (is_signed && (length & 0x80000000u))
            return false; // the unpickler refuses a negative count
        if (start)
            *start = pos_;
        if (size)
            *size = length;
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
    // Decimal digits after an optional sign; false when there are none, or anything else.
    bool digits(std::size_t b, std::size_t e, std::uint64_t *value) const {
        if (b < e && (d_[b] == '-' || d_[b] == '+'))
            ++b;
        if (e > b && d_[e - 1] == 'L') // a protocol-0 long
            --e;
        std::uint64_t v = 0;
        if (b == e)
            return false;
        for (std::size_t i = b; i < e; ++i) {
            if (d_[i] < '0' || d_[i] > '9')
                return false;
            v = v > (kSaturated - 9) / 10 ? kSaturated : v * 10 + (d_[i] - '0');
        }
        *value = v;
        return true;
    }
    // A memo index written as text; only plain digits are taken.
    bool text_index(std::uint64_t *index) {
        std::size_t b, e;
        if (!line(&b, &e))
            return false;
        if (b == e || d_[b] == '-' || d_[b] == '+' || !digits(b, e, index) || d_[e - 1] == 'L')
            *index = kSaturated;
        return true;
    }

    void push(Value v) { stack_.push_back(v); }
    void push(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0) { stack_.push_back({kind, a, b}); }
    bool pop(Value *out = nullptr) {
        if (stack_.size() <= fence())
            return false;
        if (out)
            *out = stack_.back();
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
        // A pickler numbers its memo slots one after another: an index past the slots filled
        // so far would only make the unpickler reserve room.
        if (index > max_memo_ || index > memo_count_) {
            memo_value_ = index;
            return PickleFault::memo_index;
        }
        if (index >= memo_.size())
            memo_.resize(index + 1, Value{Kind::unset, 0, 0});
        if (!filled(index))
            ++memo_count_;
        memo_[index] = stack_.back();
        return PickleFault::none;
    }
    bool filled(std::uint64_t index) const {
        return index < memo_.size() && memo_[index].kind != Kind::unset;
    }
    void memo_get(std::uint64_t index) { push(filled(index) ? memo_[index] : Value{}); }

    // The items from `start` on are the arguments of a change to the object just below them.
    PickleFault change_below(std::size_t start) {
        if (start > stack_.size() || start <= fence())
            return PickleFault::underflow;
        if (start == stack_.size())
            return PickleFault::none; // nothing to add: the object is not touched
        Value &target = stack_[start - 1];
        if (is_named(target))
            return PickleFault::changes_global;
        if (target.kind == Kind::list && (op_ == 'a' || op_ == 'e'))
            target.a += stack_.size() - start;
        stack_.resize(start);
        return PickleFault::none;
    }
    PickleFault change_to_mark() {
        std::size_t mark;
        if (!pop_mark(&mark))
            return PickleFault::no_mark;
        return change_below(mark);
    }
    // The tuple of the items from `start` on.
    Value tuple_value(std::size_t start) const {
        const std::size_t count = stack_.size() - start;
        bool integers = count <= 32;
        std::uint64_t product = 1;
        for (std::size_t i = start; integers && i < stack_.size(); ++i) {
            integers = stack_[i].kind == Kind::integer;
            product = times(product, stack_[i].a);
        }
        if (integers)
            return {Kind::shape, product, 0};
        if (count == 4 || count == 5) {
            const Value &shape = stack_[stack_.size() - 4], &data = stack_.back();
            if (shape.kind == Kind::shape && data.kind == Kind::list)
                return {Kind::array_state, shape.a, data.a};
            if (shape.kind == Kind::shape && data.kind == Kind::bytes)
                return {Kind::array_state, shape.a, kSaturated};
        }
        return {Kind::tuple, count, 0};
    }
    // Pops everything above the last mark and pushes what the opcode makes of it.
    PickleFault collect(Kind kind) {
        std::size_t mark;
        if (!pop_mark(&mark))
            return PickleFault::no_mark;
        Value made{kind, kind == Kind::list ? stack_.size() - mark : 0, 0};
        if (kind == Kind::tuple)
            made = tuple_value(mark);
        stack_.resize(mark);
        push(made);
        return PickleFault::none;
    }
    PickleFault tuple_of(std::size_t count) {
        if (stack_.size() < count || stack_.size() - count < fence())
            return PickleFault::underflow;
        const Value made = tuple_value(stack_.size() - count);
        stack_.resize(stack_.size() - count);
        push(made);
        return PickleFault::none;
    }
    // REDUCE, NEWOBJ, NEWOBJ_EX: `count` items popped, the callable last.
    PickleFault call(int count) {
        Value callable;
        for (int i = 0; i < count; ++i)
            if (!pop(&callable))
                return PickleFault::underflow;
        push(made_by(callable));
        return PickleFault::none;
    }
    static Kind made_by(const Value &callable) {
        if (callable.kind == Kind::array_maker)
            return Kind::array;
        return callable.kind == Kind::encoder ? Kind::bytes : Kind::other;
    }
    // numpy's array state reader takes a tuple of 4 or 5 and, for objects, copies as many
    // items from the list as the shape names without looking at its length.
    static bool safe_array_state(const Value &state) {
        switch (state.kind) {
        case Kind::other:
            return false;
        case Kind::tuple:
            return state.a != 4 && state.a != 5;
        case Kind::array_state:
            return state.b >= state.a;
        default:
            return true; // no tuple: numpy refuses it
        }
    }
    PickleFault integer_line() {
        std::size_t b, e;
        if (!line(&b, &e))
            return PickleFault::truncated;
        std::uint64_t v;
        push(digits(b, e, &v) ? Value{Kind::integer, v, 0} : Value{});
        return PickleFault::none;
    }
    PickleFault little_integer(int bytes, bool is_signed) {
        std::uint64_t v;
        if (!number(bytes, &v))
            return PickleFault::truncated;
        if (is_signed && bytes == 4 && (v & 0x80000000u))
            v = 0x100000000ull - v;
        push(Kind::integer, v);
        return PickleFault::none;
    }

    PickleFault step(bool *stop) {
        const PickleFault T = PickleFault::truncated; // replaced by short_read() on return
        std::size_t b, e, b2, e2, mark, start;
        std::uint64_t index, size;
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
            push(Value(stack_.back()));
            return PickleFault::none;
        case 'I': case 'L': // INT, LONG
            return integer_line();
        case 'F': case 'V': case 'P': // FLOAT, UNICODE, PERSID
            if (!line(&b, &e))
                return T;
            push(op_ == 'F' ? Kind::literal : Kind::other);
            return PickleFault::none;
        case 'S': // STRING
            if (!line(&b, &e))
                return T;
            push(Kind::bytes);
            return PickleFault::none;
        case 'J': return little_integer(4, true);
        case 'K': return little_integer(1, false);
        case 'M': return little_integer(2, false);
        case 'G': return take(8) ? (push(Kind::literal), PickleFault::none) : T;
        case 'N': case '}': case 0x88: case 0x89: case 0x8f: // NONE, EMPTY_DICT, bools, EMPTY_SET
            push(op_ == 0x88 || op_ == 0x89 ? Value{Kind::integer, op_ == 0x88 ? 1u : 0u, 0}
                                            : Value{Kind::literal, 0, 0});
            return PickleFault::none;
        case ']': // EMPTY_LIST
            push(Kind::list, 0);
            return PickleFault::none;
        case ')': // EMPTY_TUPLE
            push(Kind::shape, 1);
            return PickleFault::none;
        case 0x97: // NEXT_BUFFER
            push(Kind::other);
            return PickleFault::none;
        case 'Q': // BINPERSID
            if (!pop())
                return PickleFault::underflow;
            push(Kind::other);
            return PickleFault::none;
        case 'R': case 0x81: // REDUCE, NEWOBJ
            return call(2);
        case 0x92: // NEWOBJ_EX
            return call(3);
        case 'X': // BINUNICODE
            if (!counted(4, false, &start, &size))
                return T;
            push(Kind::text, start, size);
            return PickleFault::none;
        case 0x8c: // SHORT_BINUNICODE
            if (!counted(1, false, &start, &size))
                return T;
            push(Kind::text, start, size);
            return PickleFault::none;
        case 0x8d: // BINUNICODE8
            if (!counted(8, false, &start, &size))
                return T;
            push(Kind::text, start, size);
            return PickleFault::none;
        case 'T': case 'B': // BINSTRING, BINBYTES
            return counted(4, op_ == 'T') ? (push(Kind::bytes), PickleFault::none) : T;
        case 'U': case 'C': // SHORT_BINSTRING, SHORT_BINBYTES
            return counted(1) ? (push(Kind::bytes), PickleFault::none) : T;
        case 0x8e: case 0x96: // BINBYTES8, BYTEARRAY8
            return counted(8) ? (push(Kind::bytes), PickleFault::none) : T;
        case 0x8a: // LONG1
            if (!counted(1, false, &start, &size))
                return T;
            push(Kind::integer, size <= 7 ? little_endian(d_ + start, static_cast<int>(size))
                                          : kSaturated);
            return PickleFault::none;
        case 0x8b: // LONG4
            if (!counted(4, true))
                return T;
            push(Kind::integer, kSaturated);
            return PickleFault::none;
        case 'a': // APPEND
            return change_below(stack_.size() - (stack_.empty() ? 0 : 1));
        case 'b': { // BUILD
            if (stack_.size() < fence() + 2)
                return PickleFault::underflow;
            const Value &target = stack_[stack_.size() - 2];
            if (is_named(target))
                return PickleFault::changes_global;
            if (target.kind == Kind::array && !safe_array_state(stack_.back()))
                return PickleFault::bad_array_state;
            stack_.pop_back();
            return PickleFault::none;
        }
        case 's': // SETITEM
            if (stack_.size() < 2)
                return PickleFault::underflow;
            return change_below(stack_.size() - 2);
        case 'e': case 'u': case 0x90: // APPENDS, SETITEMS, ADDITEMS
            return change_to_mark();
        case 'c': // GLOBAL
            if (!line(&b, &e) || !line(&b2, &e2))
                return T;
            push(name_kind(d_ + b, e - b, d_ + b2, e2 - b2));
            return PickleFault::none;
        case 'i': { // INST: the class, then its arguments from the mark
            if (!line(&b, &e) || !line(&b2, &e2))
                return T;
            const Kind made = made_by({name_kind(d_ + b, e - b, d_ + b2, e2 - b2), 0, 0});
            const PickleFault f = collect(Kind::other);
            if (f == PickleFault::none)
                stack_.back().kind = made;
            return f;
        }
        case 'o': { // OBJ: the class first after the mark
            if (!pop_mark(&mark))
                return PickleFault::no_mark;
            if (stack_.size() - mark < 1)
                return PickleFault::underflow;
            const Kind made = made_by(stack_[mark]);
            stack_.resize(mark);
            push(made);
            return PickleFault::none;
        }
        case 'd': return collect(Kind::literal); // DICT
        case 'l': return collect(Kind::list);
        case 't': return collect(Kind::tuple);
        case 0x91: return collect(Kind::literal); // FROZENSET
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
        case 0x82: case 0x83: case 0x84: // EXT1, EXT2, EXT4: names not known here
            if (!take(op_ == 0x82 ? 1 : op_ == 0x83 ? 2 : 4))
                return T;
            push(Kind::array_maker);
            return PickleFault::none;
        case 0x93: { // STACK_GLOBAL
            Value name, module;
            if (!pop(&name) || !pop(&module))
                return PickleFault::underflow;
            push(name.kind == Kind::text && module.kind == Kind::text
                     ? name_kind(d_ + module.a, module.b, d_ + name.a, name.b)
                     : Kind::array_maker);
            return PickleFault::none;
        }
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
    std::vector<Value> stack_;
    std::vector<std::size_t> marks_;
    // The unpickler's MEMOIZE takes the count of filled slots.
    std::vector<Value> memo_;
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
