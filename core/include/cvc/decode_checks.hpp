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
    memo_index,     // a memo index above the bound, or one not written as plain digits
    changes_global, // BUILD, SETITEM(S), APPEND(S) or ADDITEMS on an object found by name
};

struct PickleScan {
    PickleFault fault = PickleFault::none;
    std::size_t offset = 0;   // of the opcode at fault
    std::uint8_t opcode = 0;  // the opcode at fault
    std::uint64_t value = 0;  // the memo index, for memo_index
};

// Follows the opcodes of a pickle (protocols 0 to 5) up to STOP, keeping for every stack item
// and memo entry whether it was found by name (GLOBAL, STACK_GLOBAL, EXT*), with the stack,
// mark and memo rules of the interpreter's own unpickler. Memo indexes above `max_memo` are
// faults. Bytes after STOP are not read.
PickleScan scan_pickle(const std::uint8_t *data, std::size_t n, std::uint64_t max_memo);

// The decoded size of the first MessagePack object in `data`, counted as the interpreter's
// objects take it at least (containers reserve their slots when their header is read).
enum class MsgpackSize {
    fits,      // `*size` holds the count, at most `limit`
    over,      // the count passed `limit`; reading stopped there
    malformed, // the data ends inside the object, or uses the unused byte 0xc1
};
MsgpackSize msgpack_decoded_size(const std::uint8_t *data, std::size_t n, std::uint64_t limit,
                                 std::uint64_t *size);

} // namespace cvc
