// Candles over calendar spans of sorted bar times: the rows of each span by binary search,
// then one value per span and column (first / last as they stand, sums, highs, lows).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvc {

// True when the times never decrease.
bool is_ascending(const std::int64_t *times, std::size_t n);

// For each inclusive span [lo[i], hi[i]] the rows [begin[i], end[i]) of ascending `times`
// that lie in it (an empty range when none does).
void locate_spans(const std::int64_t *times, std::size_t n, const std::int64_t *lo,
                  const std::int64_t *hi, std::size_t k, std::int64_t *begin, std::int64_t *end);

// The rows [begin, end) of one span, searching back from `hint` when every row from `hint` on
// lies after the span (spans taken newest first then cost a short gallop each); `hint` is
// then the span's begin for the next, older one.
void locate_span(const std::int64_t *times, std::size_t n, std::int64_t lo, std::int64_t hi,
                 std::size_t &hint, std::int64_t *begin, std::int64_t *end);

// first / last: the value at the span's first / last row, a missing one included; sum: NaN
// skipped, 0 when nothing is left (numpy's pairwise order); max / min: NaN skipped, NaN when
// nothing is left.
enum class CandleRule { first, last, sum, max, min };

// One value per non-empty span; `stride` counts elements.
void aggregate(const double *column, std::ptrdiff_t stride, const std::int64_t *begin,
               const std::int64_t *end, std::size_t k, CandleRule rule, double *out);
void aggregate(const std::int64_t *column, std::ptrdiff_t stride, const std::int64_t *begin,
               const std::int64_t *end, std::size_t k, CandleRule rule, std::int64_t *out);

} // namespace cvc
