#include "cvt/unpack.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace cvt {

// Raises the ValueError messages of Python's unpacking; e.g. got 3, expected 2 gives "too many
// values to unpack (expected 2)".
void check_unpack(std::size_t got, std::size_t expected) {
    if (got > expected)
        throw pybind11::value_error("too many values to unpack (expected " +
                                    std::to_string(expected) + ")");
    if (got < expected)
        throw pybind11::value_error("not enough values to unpack (expected " +
                                    std::to_string(expected) + ", got " + std::to_string(got) +
                                    ")");
}

} // namespace cvt
