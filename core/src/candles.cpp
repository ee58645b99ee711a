/*
 * Turns an ascending int64 time column into candle rows. locate_spans maps each window [lo, hi] to
 * a half-open row span [begin, end). locate_span maps one window at a time and keeps a hint to the
 * previous begin, so windows visited from late to early gallop back from it. aggregate then folds
 * a value column over each span by a CandleRule. Both locators need ascending times, which
 * is_ascending checks. Float sums skip NaN and follow numpy's pairwise order.
 */
#include "cvc/candles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace cvc {

// Equal neighbours pass, and n of 0 or 1 returns true, so nondecreasing counts as ascending.
bool is_ascending(const std::int64_t *times, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i)
        if (times[i] < times[i - 1])
            return false;
    return true;
}

void locate_spans(const std::int64_t *times, std::size_t n, const std::int64_t *lo,
                  const std::int64_t *hi, std::size_t k, std::int64_t *begin, std::int64_t *end) {
    const std::int64_t *last = times + n;
    for (std::size_t i = 0; i < k; ++i) {
        // Times {10,20,20,30} with lo 20 and hi 20 give begin 1 and end 3. upper_bound starts at b
        // because no earlier row can exceed hi.
        const std::int64_t *b = std::lower_bound(times, last, lo[i]);
        // An inverted window, with hi < lo, gets an empty span at lo's position.
        const std::int64_t *e = hi[i] < lo[i] ? b : std::upper_bound(b, last, hi[i]);
        begin[i] = b - times;
        end[i] = e - times;
    }
}

namespace {

// The first position p in [0, limit] with !(times[p] <= value) (below: < value when `strict`),
// galloping back from `limit`; every row from `limit` on is known to qualify.
std::size_t search_back(const std::int64_t *t, std::size_t limit, std::int64_t value,
                        bool strict) {
    auto after = [&](std::int64_t x) { return strict ? x >= value : x > value; };
    std::size_t right = limit, step = 1;
    while (right > 0) {
        // The step doubles, so the gallop costs a logarithm of the answer's distance from limit.
        // left clamps at 0 instead of wrapping below zero.
        const std::size_t left = right >= step ? right - step : 0;
        if (after(t[left])) {
            right = left;
            step *= 2;
            continue;
        }
        // t[left] does not qualify, t[right] does: the answer lies in (left, right].
        return strict ? std::lower_bound(t + left, t + right, value) - t
                      : std::upper_bound(t + left, t + right, value) - t;
    }
    // Every row in [0, limit) qualifies, so the answer is 0.
    return 0;
}

} // namespace

void locate_span(const std::int64_t *times, std::size_t n, std::int64_t lo, std::int64_t hi,
                 std::size_t &hint, std::int64_t *begin, std::int64_t *end) {
    if (hi < lo) {
        locate_spans(times, n, &lo, &hi, 1, begin, end);
        return;
    }
    // Galloping is valid only when every row from hint on lies after hi, that is, when hint is n
    // or times[hint] > hi. Otherwise, or with a hint past n, the full search runs and resets the
    // hint.
    if (hint > n || (hint < n && times[hint] <= hi)) {
        locate_spans(times, n, &lo, &hi, 1, begin, end);
        hint = static_cast<std::size_t>(*begin);
        return;
    }
    const std::size_t e = search_back(times, hint, hi, false);
    // Rows from e on exceed hi >= lo, so they also satisfy times >= lo, and e can serve as the
    // limit.
    const std::size_t b = search_back(times, e, lo, true);
    *begin = static_cast<std::int64_t>(b);
    *end = static_cast<std::int64_t>(e);
    // Keeping begin lets the next, earlier window gallop back from here.
    hint = b;
}

namespace {

// numpy's summation order for a float reduction (eight accumulators, halves above 128), so
// that sums equal the ones pandas reports.
double pairwise_sum(const double *a, std::ptrdiff_t n, std::ptrdiff_t stride) {
    auto at = [&](std::ptrdiff_t i) {
        double v = a[i * stride];
        return std::isnan(v) ? 0.0 : v;
    };
    // Starting from -0.0 leaves an empty or all -0.0 sum as negative zero.
    if (n < 8) {
        double res = -0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i)
            res += at(i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = at(j);
        std::ptrdiff_t i = 8;
        // For n = 20 the accumulators take rows 0..15 in two rounds, then rows 16..19 are added to
        // the combined result one by one.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j)
                r[j] += at(i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            res += at(i);
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    // The split is rounded down to a multiple of 8, so n = 300 gives halves of 144 and 156.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

template <typename T> T extreme(const T *col, std::ptrdiff_t stride, std::int64_t b,
                                std::int64_t e, bool high) {
    if constexpr (std::is_floating_point_v<T>) {
        bool any = false;
        T best = 0;
        for (std::int64_t i = b; i < e; ++i) {
            T v = col[i * stride];
            if (std::isnan(v))
                continue;
            if (!any || (high ? v > best : v < best))
                best = v;
            any = true;
        }
        // The first non-NaN value seeds best, so an empty span or an all-NaN span gives NaN.
        return any ? best : std::numeric_limits<T>::quiet_NaN();
    } else {
        // Integer columns have no missing marker, so row b seeds best.
        T best = col[b * stride];
        for (std::int64_t i = b + 1; i < e; ++i) {
            T v = col[i * stride];
            if (high ? v > best : v < best)
                best = v;
        }
        return best;
    }
}

template <typename T>
void aggregate_impl(const T *col, std::ptrdiff_t stride, const std::int64_t *begin,
                    const std::int64_t *end, std::size_t k, CandleRule rule, T *out) {
    for (std::size_t i = 0; i < k; ++i) {
        // first, last and the integer extremes read row b or row e-1 directly, so they rely on b <
        // e.
        const std::int64_t b = begin[i], e = end[i];
        switch (rule) {
        case CandleRule::first:
            out[i] = col[b * stride];
            break;
        case CandleRule::last:
            out[i] = col[(e - 1) * stride];
            break;
        case CandleRule::sum:
            if constexpr (std::is_floating_point_v<T>) {
                // Adding 0.0 turns a -0.0 result, such as an empty span's, into +0.0.
                out[i] = 0.0 + pairwise_sum(col + b * stride, e - b, stride);
            } else {
                // Wraps on overflow as numpy's int64 sum does.
                std::uint64_t s = 0;
                // The sum is kept in uint64_t because unsigned arithmetic is defined to wrap
                // modulo 2^64, while signed overflow is not.
                for (std::int64_t j = b; j < e; ++j)
                    s += static_cast<std::uint64_t>(col[j * stride]);
                out[i] = static_cast<T>(s);
            }
            break;
        case CandleRule::max:
            out[i] = extreme(col, stride, b, e, true);
            break;
        case CandleRule::min:
            out[i] = extreme(col, stride, b, e, false);
            break;
        }
    }
}

} // namespace

void aggregate(const double *column, std::ptrdiff_t stride, const std::int64_t *begin,
               const std::int64_t *end, std::size_t k, CandleRule rule, double *out) {
    aggregate_impl(column, stride, begin, end, k, rule, out);
}

void aggregate(const std::int64_t *column, std::ptrdiff_t stride, const std::int64_t *begin,
               const std::int64_t *end, std::size_t k, CandleRule rule, std::int64_t *out) {
    aggregate_impl(column, stride, begin, end, k, rule, out);
}

} // namespace cvc
