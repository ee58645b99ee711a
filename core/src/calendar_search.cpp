#include "cvc/calendar_search.hpp"

#include <cstdint>
#include <type_traits>

namespace cvc {
namespace {

// On a calendar larger than the caches every round of a bisection waits for a memory miss.
// While a round reads its key, every key that the next CVC_LOOKAHEAD rounds may read is
// requested, so the misses of those rounds overlap (bench/README.md has the measurements).
// A prefetch never faults, so positions past either end are harmless.
#ifndef CVC_LOOKAHEAD
#define CVC_LOOKAHEAD 1
#endif

template <typename T> inline void prefetch(const Column<T> &keys, std::ptrdiff_t i) {
    const auto address = reinterpret_cast<std::uintptr_t>(keys.data) +
                         static_cast<std::uintptr_t>(i * keys.stride);
    __builtin_prefetch(reinterpret_cast<const void *>(address));
}

// The midpoints of the next `Rounds` rounds within [lo, hi).
template <int Rounds, typename T>
inline void prefetch_rounds(const Column<T> &keys, std::ptrdiff_t lo, std::ptrdiff_t hi) {
    if constexpr (Rounds > 0) {
        const std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
        prefetch(keys, mid);
        prefetch_rounds<Rounds - 1>(keys, lo, mid);
        prefetch_rounds<Rounds - 1>(keys, mid + 1, hi);
    }
}

// The bisection shared by every search: the first index in [lo, hi) whose key is not
// `after` the value, probing the midpoints that numpy's binsearch and the standard library's
// bisect probe (the same for 0 <= lo < hi), so even unsorted keys give their answers. Each
// round is simple enough that the compiler picks conditional moves over branches: on random
// questions a mispredicted round would cost as much as a cache miss.
template <typename T, typename After>
inline std::ptrdiff_t bisect_by(const Column<T> &keys, std::ptrdiff_t lo, std::ptrdiff_t hi,
                                After after) {
    while (lo < hi) {
        const std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
        prefetch_rounds<CVC_LOOKAHEAD>(keys, lo, mid);
        prefetch_rounds<CVC_LOOKAHEAD>(keys, mid + 1, hi);
        if (after(keys[mid]))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// `key < x` of the host language, int64 keys against a float compared as doubles.
template <typename K, typename X> inline bool host_less(K key, X x) {
    if constexpr (std::is_same_v<K, X>)
        return key < x;
    else
        return static_cast<double>(key) < static_cast<double>(x);
}

template <typename T, typename X>
std::ptrdiff_t host_bisect(const Column<T> &keys, X x, std::ptrdiff_t lo, std::ptrdiff_t hi,
                           Side side) {
    if (side == Side::right)
        return bisect_by(keys, lo, hi, [x](T key) { return !host_less(x, key); });
    return bisect_by(keys, lo, hi, [x](T key) { return host_less(key, x); });
}

} // namespace

std::ptrdiff_t searchsorted(Column<std::int64_t> keys, std::int64_t value, Side side) {
    if (side == Side::right)
        return bisect_by(keys, 0, keys.size, [value](std::int64_t k) { return k <= value; });
    return bisect_by(keys, 0, keys.size, [value](std::int64_t k) { return k < value; });
}

// numpy orders NaN after every number. For a number `value` that is the plain comparison
// (a NaN key is never before it); a NaN `value` comes after every number, and on the right
// side after every NaN too.
std::ptrdiff_t searchsorted(Column<double> keys, double value, Side side) {
    if (value != value) {
        if (side == Side::right)
            return bisect_by(keys, 0, keys.size, [](double) { return true; });
        return bisect_by(keys, 0, keys.size, [](double k) { return k == k; });
    }
    if (side == Side::right)
        return bisect_by(keys, 0, keys.size, [value](double k) { return k <= value; });
    return bisect_by(keys, 0, keys.size, [value](double k) { return k < value; });
}

std::ptrdiff_t bisect(Column<std::int64_t> keys, std::int64_t x, std::ptrdiff_t lo,
                      std::ptrdiff_t hi, Side side) {
    return host_bisect(keys, x, lo, hi, side);
}
std::ptrdiff_t bisect(Column<double> keys, double x, std::ptrdiff_t lo, std::ptrdiff_t hi,
                      Side side) {
    return host_bisect(keys, x, lo, hi, side);
}
std::ptrdiff_t bisect(Column<std::int64_t> keys, double x, std::ptrdiff_t lo, std::ptrdiff_t hi,
                      Side side) {
    return host_bisect(keys, x, lo, hi, side);
}

} // namespace cvc
