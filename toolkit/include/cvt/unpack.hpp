// The host's own errors for unpacking a sequence into a fixed number of names.
#pragma once
#include <cstddef>

namespace cvt {

// Raises ValueError worded as `a, b = seq` does when `got` is not `expected`.
void check_unpack(std::size_t got, std::size_t expected);

} // namespace cvt
