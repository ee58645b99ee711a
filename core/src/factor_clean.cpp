/*
 * Cleans a column-major matrix one column at a time, each column being `rows` consecutive values.
 * The chosen Step either clips outliers (by median and MAD, by mean and deviation, or by
 * quartiles) or rescales (z-score, range-scaled, min-max, or percentile rank). apply hands columns
 * to up to eight threads; each runs column() with its own scratch buffers, and every column is
 * read and written by one thread only. NaN marks a missing value throughout: it is left out of
 * every statistic and passes through clipping unchanged.
 */
#include "cvc/factor_clean.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace cvc::factor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this many values per thread, starting one costs more than it saves.
constexpr std::size_t kValuesPerWorker = 50000;

// The present values of a column, in a scratch buffer the caller reuses.
std::size_t present(const double *x, std::size_t n, std::vector<double> &v) {
    v.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i]))
            v.push_back(x[i]);
    return v.size();
}

// Median of v (reordered), the mean of the two middle values for an even count.
double median(std::vector<double> &v) {
    const std::size_t n = v.size();
    if (n == 0)
        return kNaN;
    // nth_element leaves the upper middle at n/2 with only smaller-or-equal values before it, so
    // the lower middle is the largest of those; for {4, 1, 3, 2} hi is 3, lo is 2 and the median
    // 2.5.
    auto mid = v.begin() + n / 2;
    std::nth_element(v.begin(), mid, v.end());
    const double hi = *mid;
    if (n % 2)
        return hi;
    const double lo = *std::max_element(v.begin(), mid);
    return (lo + hi) / 2;
}

struct Moments {
    double mean = kNaN, std = kNaN, min = kNaN, max = kNaN;
};

Moments moments(const double *x, std::size_t n) {
    Moments m;
    std::size_t count = 0;
    double sum = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v))
            continue;
        ++count;
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (count == 0)
        return m;
    m.mean = sum / count;
    m.min = lo;
    m.max = hi;
    // A single present value leaves std NaN, which makes triple_deviation's bounds NaN so nothing
    // is clipped.
    if (count > 1) {
        double ss = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(x[i])) {
                const double d = x[i] - m.mean;
                ss += d * d;
            }
        m.std = std::sqrt(ss / (count - 1));
    }
    return m;
}

// Clips to [lo, hi]; a NaN bound clips nothing on its side.
void clip(const double *x, std::size_t n, double lo, double hi, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        double v = x[i];
        if (v <= lo)
            v = lo;
        else if (v >= hi)
            v = hi;
        out[i] = v;
    }
}

void affine(const double *x, std::size_t n, double shift, double scale, double *out) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = (x[i] - shift) / scale;
}

// Linear interpolation at (n - 1) p / 100 of the values, which it partly reorders.
double quantile(std::vector<double> &v, double p) {
    // Needs a non-empty v, which four_point checks first. For 4 values at p = 25, pos is 0.75: lo
    // is the smallest, hi the smallest of the rest, and the result lies three quarters of the way
    // from lo to hi.
    const double pos = (v.size() - 1) * p / 100.0;
    const std::size_t i = static_cast<std::size_t>(std::floor(pos));
    const double frac = pos - i;
    std::nth_element(v.begin(), v.begin() + i, v.end());
    const double lo = v[i];
    if (frac == 0 || i + 1 >= v.size())
        return lo;
    const double hi = *std::min_element(v.begin() + i + 1, v.end());
    return lo + (hi - lo) * frac;
}

void rank_pct(const double *x, std::size_t n, double *out,
              std::vector<std::pair<double, std::size_t>> &idx) {
    idx.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i]))
            out[i] = kNaN;
        else
            idx.emplace_back(x[i], i);
    }
    std::sort(idx.begin(), idx.end());
    const double count = static_cast<double>(idx.size());
    // Walks runs of equal values in sorted order; for {10, 20, 20, NaN} the 20s share rank (2 + 3)
    // / 2 = 2.5, giving 2.5 / 3, since only present values count.
    for (std::size_t i = 0; i < idx.size();) {
        std::size_t j = i;
        while (j + 1 < idx.size() && idx[j + 1].first == idx[i].first)
            ++j;
        // ranks i+1 .. j+1 share their mean
        const double r = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
        for (std::size_t k = i; k <= j; ++k)
            out[idx[k].second] = r / count;
        i = j + 1;
    }
}

void column(Step step, const double *x, std::size_t n, double *out, std::vector<double> &v,
            std::vector<std::pair<double, std::size_t>> &idx) {
    switch (step) {
    case Step::median_extremum: {
        present(x, n, v);
        const double m = median(v);
        for (auto &e : v)
            e = std::fabs(e - m);
        const double mad = median(v);
        // An empty column gives NaN bounds and is copied unchanged; when mad is 0 both bounds
        // equal the median and every present value becomes the median.
        clip(x, n, m - 5.2 * mad, m + 5.2 * mad, out);
        return;
    }
    case Step::triple_deviation: {
        const Moments m = moments(x, n);
        clip(x, n, m.mean - 3 * m.std, m.mean + 3 * m.std, out);
        return;
    }
    case Step::four_point: {
        if (present(x, n, v) == 0) {
            std::copy(x, x + n, out);
            return;
        }
        const double q1 = quantile(v, 25), med = quantile(v, 50), q3 = quantile(v, 75);
        // Each quantile call accepts v in whatever order the previous one left it; for the values
        // 1 to 5 the bounds are 2 - 1.5 = 0.5 and 4 + 1.5 = 5.5.
        clip(x, n, q1 - 1.5 * (med - q1), q3 + 1.5 * (q3 - med), out);
        return;
    }
    // A constant column is 0/0: all missing. Its mean and deviation carry rounding, so the
    // division alone would give about +-1 (or +-inf) on every row.
    case Step::standardize: {
        const Moments m = moments(x, n);
        // NaN min and max compare unequal, so an all-missing column reaches affine, where its NaN
        // mean makes every output NaN as well.
        if (m.min == m.max)
            std::fill(out, out + n, kNaN);
        else
            affine(x, n, m.mean, m.std, out);
        return;
    }
    case Step::range_standardize: {
        const Moments m = moments(x, n);
        if (m.min == m.max)
            std::fill(out, out + n, kNaN);
        else
            affine(x, n, m.mean, m.max - m.min, out);
        return;
    }
    case Step::range_normalization: {
        const Moments m = moments(x, n);
        // With no constant check here, a constant column gives 0 / 0, that is NaN, for each
        // present value.
        affine(x, n, m.min, m.max - m.min, out);
        return;
    }
    case Step::percentage_score:
        rank_pct(x, n, out, idx);
        return;
    }
}

} // namespace

void apply(Step step, const double *in, std::size_t rows, std::size_t cols, double *out) {
    // Captures by value, so each thread holds its own copies of the pointers and sizes; v and idx
    // live per call and are reused across its columns.
    auto run = [=](std::size_t first, std::size_t last) {
        std::vector<double> v;
        std::vector<std::pair<double, std::size_t>> idx;
        v.reserve(rows);
        for (std::size_t j = first; j < last; ++j)
            column(step, in + j * rows, rows, out + j * rows, v, idx);
    };
    // Columns are independent: large cross-sections spread them over the cores.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // One worker per 50000 values plus one, capped by cores, columns and 8: rows = 1000 and cols =
    // 200 give 5 workers and per = 40, so four threads take columns 40 to 200 and the calling
    // thread 0 to 40. With cols = 0, workers is 0 and run does nothing.
    const std::size_t workers = std::min({cores, cols, std::size_t{8},
                                          rows * cols / kValuesPerWorker + 1});
    if (workers <= 1) {
        run(0, cols);
        return;
    }
    std::vector<std::thread> threads;
    const std::size_t per = (cols + workers - 1) / workers;
    for (std::size_t first = per; first < cols; first += per)
        threads.emplace_back(run, first, std::min(cols, first + per));
    run(0, std::min(cols, per));
    for (auto &t : threads)
        t.join();
}

} // namespace cvc::factor
