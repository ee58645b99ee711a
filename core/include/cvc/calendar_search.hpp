// Binary searches over sorted time keys held in strided memory (a numpy column, a row table's
// first column). No Python here: callers take the pointers and strides from their arrays.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cvc {

// Keys of type T at `data`, `data + stride`, ... (`stride` in bytes, may be 0 or negative;
// the memory need not be aligned).
template <typename T> struct Column {
    const char *data;
    std::ptrdiff_t size;
    std::ptrdiff_t stride;

    T operator[](std::ptrdiff_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
};

enum class Side { left, right };

// numpy.searchsorted of one value: left gives the first index whose key is not before
// `value`, right the first whose key is after it. Floats follow numpy's sort order, NaN last
// (a NaN value lands after every number and, on the right side, after every NaN too).
std::ptrdiff_t searchsorted(Column<std::int64_t> keys, std::int64_t value, Side side);
std::ptrdiff_t searchsorted(Column<double> keys, double value, Side side);

// The standard library's bisect over keys [lo, hi) with the plain `<` of the host language:
// a NaN compares false both ways, unlike searchsorted. With int64 keys and a float `x` the
// keys are compared as doubles, as numpy compares an int64 scalar with a float.
std::ptrdiff_t bisect(Column<std::int64_t> keys, std::int64_t x, std::ptrdiff_t lo,
                      std::ptrdiff_t hi, Side side);
std::ptrdiff_t bisect(Column<double> keys, double x, std::ptrdiff_t lo, std::ptrdiff_t hi,
                      Side side);
std::ptrdiff_t bisect(Column<std::int64_t> keys, double x, std::ptrdiff_t lo, std::ptrdiff_t hi,
                      Side side);

} // namespace cvc
