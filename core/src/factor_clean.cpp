#include "cvc/factor_clean.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace cvc::factor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// Linear interpolation at (n - 1) p / 100 of sorted values.
double quantile(const std::vector<double> &sorted, double p) {
    const double pos = (sorted.size() - 1) * p / 100.0;
    const std::size_t i = static_cast<std::size_t>(std::floor(pos));
    const double frac = pos - i;
    if (i + 1 >= sorted.size())
        return sorted[i];
    return sorted[i] + (sorted[i + 1] - sorted[i]) * frac;
}

void rank_pct(const double *x, std::size_t n, double *out, std::vector<std::size_t> &idx) {
    idx.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i]))
            out[i] = kNaN;
        else
            idx.push_back(i);
    }
    std::sort(idx.begin(), idx.end(), [x](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    const double count = static_cast<double>(idx.size());
    for (std::size_t i = 0; i < idx.size();) {
        std::size_t j = i;
        while (j + 1 < idx.size() && x[idx[j + 1]] == x[idx[i]])
            ++j;
        // ranks i+1 .. j+1 share their mean
        const double r = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
        for (std::size_t k = i; k <= j; ++k)
            out[idx[k]] = r / count;
        i = j + 1;
    }
}

void column(Step step, const double *x, std::size_t n, double *out, std::vector<double> &v,
            std::vector<std::size_t> &idx) {
    switch (step) {
    case Step::median_extremum: {
        present(x, n, v);
        const double m = median(v);
        for (auto &e : v)
            e = std::fabs(e - m);
        const double mad = median(v);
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
        std::sort(v.begin(), v.end());
        const double q1 = quantile(v, 25), med = quantile(v, 50), q3 = quantile(v, 75);
        clip(x, n, q1 - 1.5 * (med - q1), q3 + 1.5 * (q3 - med), out);
        return;
    }
    case Step::standardize: {
        const Moments m = moments(x, n);
        affine(x, n, m.mean, m.std, out);
        return;
    }
    case Step::range_standardize: {
        const Moments m = moments(x, n);
        affine(x, n, m.mean, m.max - m.min, out);
        return;
    }
    case Step::range_normalization: {
        const Moments m = moments(x, n);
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
    std::vector<double> v;
    std::vector<std::size_t> idx;
    v.reserve(rows);
    for (std::size_t j = 0; j < cols; ++j)
        column(step, in + j * rows, rows, out + j * rows, v, idx);
}

} // namespace cvc::factor
