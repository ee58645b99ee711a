#include "cvcore/calendar_search.hpp"

namespace cvcore {
namespace {

// numpy's ordering of floats: NaN after every number.
inline bool npy_less(double a, double b) { return a < b || (b != b && a == a); }
inline bool npy_less(std::int64_t a, std::int64_t b) { return a < b; }

inline bool host_less(std::int64_t a, std::int64_t b) { return a < b; }
inline bool host_less(double a, double b) { return a < b; }
inline bool host_less(double a, std::int64_t b) { return a < static_cast<double>(b); }
inline bool host_less(std::int64_t a, double b) { return static_cast<double>(a) < b; }

// One key searched the way numpy's binsearch does it (same midpoint, same comparisons), so
// even unsorted keys give numpy's answer.
template <typename T> std::ptrdiff_t npy_search(Column<T> keys, T value, Side side) {
    std::ptrdiff_t lo = 0, hi = keys.size;
    if (side == Side::left) {
        while (lo < hi) {
            const std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
            if (npy_less(keys[mid], value))
                lo = mid + 1;
            else
                hi = mid;
        }
    } else {
        while (lo < hi) {
            const std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
            if (!npy_less(value, keys[mid]))
                lo = mid + 1;
            else
                hi = mid;
        }
    }
    return lo;
}

template <typename T, typename X>
std::ptrdiff_t host_bisect(Column<T> keys, X x, std::ptrdiff_t lo, std::ptrdiff_t hi, Side side) {
    if (side == Side::right) {
        while (lo < hi) {
            const std::ptrdiff_t mid = (lo + hi) / 2;
            if (host_less(x, keys[mid]))
                hi = mid;
            else
                lo = mid + 1;
        }
    } else {
        while (lo < hi) {
            const std::ptrdiff_t mid = (lo + hi) / 2;
            if (host_less(keys[mid], x))
                lo = mid + 1;
            else
                hi = mid;
        }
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
