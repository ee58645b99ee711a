// Numeric kernels of the performance measures over contiguous doubles. Sums and means add as
// numpy's add.reduce does over a contiguous float64 array (0.0, then the pairwise sum of each
// block of 8,192 values in turn), so they equal numpy's to the last bit; loops that the
// measures define element by element (running sums from zero) stay sequential. No Python here.
#pragma once
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace cvc::perf {

constexpr double sqrt250 = 15.811388300841896;

// numpy's reduction hands its pairwise sum at most this many values at a time.
constexpr std::size_t numpy_buffer = 8192;

// numpy's sum: 0.0, then the pairwise sum (eight accumulators, halves above 128) of each
// block of `numpy_buffer` values added in turn.
double pairwise_sum(const double *a, std::size_t n);
// numpy's pairwise sum of the values f(0) .. f(n - 1), without an array of them: each block
// of at most 128 values is made and summed as numpy sums it.
double pairwise_block(const double *a, std::size_t n);
template <typename F> double pairwise_of(const F &f, std::size_t lo, std::size_t n) {
    if (n <= 128) {
        double block[128];
        for (std::size_t k = 0; k < n; ++k)
            block[k] = f(lo + k);
        return pairwise_block(block, n);
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_of(f, lo, n2) + pairwise_of(f, lo + n2, n - n2);
}
template <typename F> double pairwise_sum_of(const F &f, std::size_t n) {
    double sum = 0.0;
    for (std::size_t lo = 0; lo < n; lo += numpy_buffer)
        sum += pairwise_of(f, lo, n - lo < numpy_buffer ? n - lo : numpy_buffer);
    return sum;
}

// numpy.mean: NaN for an empty array.
double mean(const double *a, std::size_t n);
// numpy.std / numpy.var with `ddof`: NaN (or an infinity) when n - ddof <= 0, as numpy.
double var(const double *a, std::size_t n, int ddof);
double std_dev(const double *a, std::size_t n, int ddof);
// numpy.mean and numpy.std of the values f(0) .. f(n - 1).
template <typename F> double mean_of(const F &f, std::size_t n);
template <typename F> double std_dev_of(const F &f, std::size_t n, int ddof);
// numpy.max / numpy.min: a NaN anywhere gives NaN. n > 0.
double max(const double *a, std::size_t n);
double min(const double *a, std::size_t n);
// The [0][1] entry of numpy.cov of the rows x and y (divisor n - 1).
double cov(const double *x, const double *y, std::size_t n);

// Day-over-day ratios (v[k+1] - v[k]) / v[k] into out (n - 1 values). Answers the position k
// of a zero divisor, or -1 when every divisor is non-zero.
std::ptrdiff_t returns(const double *v, std::size_t n, double *out);
// v[k+1] - v[k] into out.
void diffs(const double *v, std::size_t n, double *out);

// Largest fall below the running maximum, as a fraction of it; the first value opens the
// maximum and a NaN anywhere carries through. `zero_at` is the position whose running
// maximum is 0 (the division is undefined), else -1. n > 0.
struct Drawdown {
    double value;
    std::ptrdiff_t zero_at;
};
Drawdown max_drawdown(const double *v, std::size_t n);

// A series split into winning (> 0) and losing (<= 0) elements; NaN is in neither.
struct Split {
    std::size_t wins = 0, losses = 0;
    double win_sum = 0, loss_sum = 0;   // numpy sums of each group
    double win_mean = 0, loss_mean = 0; // numpy means (NaN for an empty group)
};
Split split(const double *a, std::size_t n);

// Sample volatility, annualised: the mean is numpy's, the squared deviations are summed in
// order from zero. 0.0 for at most one value.
double volatility(const double *a, std::size_t n);

// Squared shortfalls of r below b summed in order, over all n days, annualised:
// sqrt(250 * sum / n). n > 0. A finite shortfall whose square overflows is no value (the
// host's power raises): `overflow_at` is its day, else -1.
struct Downside {
    double value;
    std::ptrdiff_t overflow_at;
};
Downside downside_risk(const double *r, const double *b, std::size_t n);

// Share in percent that the first int(m * |percent|) + 1 of the selected returns (positive
// ones, largest first, for percent > 0; others, smallest first) contribute to their sum.
// `empty` when nothing is selected or the numpy sum is 0.
struct TopShare {
    double ratio;
    bool empty;
    double count; // n * |percent|; not finite: no share, the caller fails as int() of it does
};
TopShare top_share(const double *a, std::size_t n, double percent);

// Beta of y against x: numpy's cov over numpy's sample variance of x.
double beta(const double *x, const double *y, std::size_t n);

// Positions of x above their mean (up) and at or below it (down); none when the mean is NaN.
void split_at_mean(const double *x, std::size_t n, std::vector<std::size_t> &up,
                   std::vector<std::size_t> &down);

double var_from_sum(double squares, std::size_t n, int ddof);

template <typename F> double mean_of(const F &f, std::size_t n) {
    return n ? pairwise_sum_of(f, n) / static_cast<double>(n)
             : std::numeric_limits<double>::quiet_NaN();
}
template <typename F> double std_dev_of(const F &f, std::size_t n, int ddof) {
    const double m = mean_of(f, n);
    const double s = pairwise_sum_of(
        [&](std::size_t i) {
            const double d = f(i) - m;
            return d * d;
        },
        n);
    return std::sqrt(var_from_sum(s, n, ddof));
}

} // namespace cvc::perf
