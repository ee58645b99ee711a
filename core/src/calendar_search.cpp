#include "cvcore/calendar_search.hpp"

namespace cvcore {
namespace {

// numpy's ordering of floats: NaN after every number. Written without short-circuits, so
// that the search loop stays free of branches.
inline bool npy_less(double a, double b) { return (a < b) | ((b != b) & (a == a)); }
inline bool npy_less(std::int64_t a, std::int64_t b) { return a < b; }

inline bool host_less(std::int64_t a, std::int64_t b) { return a < b; }
inline bool host_less(double a, double b) { return a < b; }
inline bool host_less(double a, std::int64_t b) { return a < static_cast<double>(b); }
inline bool host_less(std::int64_t a, double b) { return static_cast<double>(a) < b; }

// On a calendar larger than the caches every round of a bisection waits for a memory miss.
// While a round reads its key, both keys that the next round may read are requested, so two
// rounds' misses overlap. (Deeper look-ahead and fetching the last rows at once measured no
// better: see bench/README.md.) A prefetch never faults, so positions past either end are
// harmless.
template <typename T> inline void prefetch(const Column<T> &keys, std::ptrdiff_t i) {
    __builtin_prefetch(reinterpret_cast<const void *>(
        reinterpret_cast<std::uintptr_t>(keys.data) + static_cast<std::uintptr_t>(i * keys.stride)));
}

template <typename T>
inline void prefetch_next(const Column<T> &keys, std::ptrdiff_t lo, std::ptrdiff_t mid,
                          std::ptrdiff_t hi) {
    prefetch(keys, lo + ((mid - lo) >> 1));
    prefetch(keys, mid + 1 + ((hi - mid - 1) >> 1));
}

// One round of a bisection without branches (a mispredicted round costs as much as a cache
// miss): [lo, hi) becomes [mid + 1, hi) when `after`, else [lo, mid).
inline void narrow(bool after, std::ptrdiff_t mid, std::ptrdiff_t &lo, std::ptrdiff_t &hi) {
    const std::ptrdiff_t mask = -static_cast<std::ptrdiff_t>(after);
    lo = (lo & ~mask) | ((mid + 1) & mask);
    hi = (mid & ~mask) | (hi & mask);
}

// One key searched the way numpy's binsearch does it (same midpoints, same comparisons), so
// even unsorted keys give numpy's answer.
template <typename T> std::ptrdiff_t npy_search(Column<T> keys, T value, Side side) {
    std::ptrdiff_t lo = 0, hi = keys.size;
    while (lo < hi) {
        const std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
        prefetch_next(keys, lo, mid, hi);
        const T key = keys[mid];
        narrow(side == Side::left ? npy_less(key, value) : !npy_less(value, key), mid, lo, hi);
    }
    return lo;
}

template <typename T, typename X>
std::ptrdiff_t host_bisect(Column<T> keys, X x, std::ptrdiff_t lo, std::ptrdiff_t hi, Side side) {
    while (lo < hi) {
        const std::ptrdiff_t mid = (lo + hi) / 2;
        prefetch_next(keys, lo, mid, hi);
        const T key = keys[mid];
        narrow(side == Side::right ? !host_less(x, key) : host_less(key, x), mid, lo, hi);
    }
    return lo;
}

} // namespace

std::ptrdiff_t searchsorted(Column<std::int64_t> keys, std::int64_t value, Side side) {
    return npy_search(keys, value, side);
}
std::ptrdiff_t searchsorted(Column<double> keys, double value, Side side) {
    return npy_search(keys, value, side);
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

} // namespace cvcore
