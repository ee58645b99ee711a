// Checks run over untrusted serialized data before a library decodes it: what a pickle would
// do to the objects it names, and how much memory a MessagePack document decodes to. No
// Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvc {

// Why a pickle stream was not followed to its STOP.
enum class PickleFault {
    none,
    ran_out,        // the data ends where an opcode is due
    truncated,      // the data ends inside an opcode, or before STOP
    bad_opcode,     // a byte no protocol defines as an opcode
    bad_protocol,   // PROTO above 5
    underflow,      // an opcode takes more items than the stack holds above its mark
    no_mark,        // an opcode pops to a mark that was never set
    memo_index,     // a memo index above the bound or past the slots filled so far, or one
                    // not written as plain digits
    changes_global, // BUILD, SETITEM(S), APPEND(S) or ADDITEMS on an object found by name
    crosses_frame,  // an opcode runs past the end of its frame, or a frame starts inside one
    bad_array_state, // BUILD on a numpy array with a state not seen to hold what its shape
                     // names (numpy reads past the end of a short list of objects)
};

struct PickleScan {
    PickleFault fault = PickleFault::none;
    std::size_t offset = 0;   // of the opcode at fault
    std::uint8_t opcode = 0;  // the opcode at fault
    std::uint64_t value = 0;  // the memo index, for memo_index
};

// Follows the opcodes of a pickle (protocols 0 to 5) up to STOP, keeping for every stack item
// and memo entry whether it was found by name (GLOBAL, STACK_GLOBAL, EXT*) and what it is
// where that matters, with the stack, mark and memo rules of the interpreter's own unpickler.
// Memo indexes above `max_memo` are faults. Bytes after STOP are not read.
PickleScan scan_pickle(const std::uint8_t *data, std::size_t n, std::uint64_t max_memo);

// What msgpack's unpacker is told to accept: longest text, bytes, extension data, array and
// map. Its own stack holds at most kMsgpackDepth open containers.
struct MsgpackBounds {
    std::uint64_t str, bin, ext, array, map;
};
constexpr std::size_t kMsgpackDepth = 1024;

// The first MessagePack object in `data` as msgpack (1.1, strings as text, any hashable map
// key) would decode it, without decoding: the memory its objects take at least (containers
// reserve their slots when their header is read), and whether the library would refuse it.
// The library leaks what it built so far when it refuses a document halfway, so a caller
// that knows the refusal in advance need not call it.
enum class MsgpackSize {
    fits,     // `*size` holds the count, at most `limit`
    over,     // the count passed `limit`; reading stopped there
    rejected, // the library refuses it: cut short, the unused byte 0xc1, a length beyond the
              // bounds, nesting beyond its stack, text that is not UTF-8, an array or map as a
              // map key, a malformed timestamp or another negative extension type
};
MsgpackSize msgpack_decoded_size(const std::uint8_t *data, std::size_t n, std::uint64_t limit,
                                 const MsgpackBounds &bounds, std::uint64_t *size);

} // namespace cvc
