/*
 * Computes return-series statistics over raw double arrays. Sums go through pairwise(), which
 * keeps eight partial sums for up to 128 values and halves larger inputs, and pairwise_sum first
 * splits the input into numpy_buffer-sized chunks; mean, var, std_dev, cov and beta build on
 * these. returns, max_drawdown and downside_risk report trouble by returning the index where it
 * arose, -1 when there was none. No function keeps state; outputs go to caller-owned buffers.
 */
#include "cvc/perf.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace cvc::perf {

namespace {
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

double pairwise(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i)
            res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = a[j];
        std::size_t i = 8;
        // Eight running sums, one per position mod 8; values after the last full block of eight
        // are added at the end.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j)
                r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // The split point is rounded down to a multiple of 8: for n = 300, n2 is 144 and the halves
    // are 144 and 156.
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}
} // namespace

double pairwise_block(const double *a, std::size_t n) { return pairwise(a, n); }

double pairwise_sum(const double *a, std::size_t n) {
    double sum = 0.0;
    for (std::size_t lo = 0; lo < n; lo += numpy_buffer)
        sum += pairwise(a + lo, n - lo < numpy_buffer ? n - lo : numpy_buffer);
    return sum;
}

double mean(const double *a, std::size_t n) {
    return n ? pairwise_sum(a, n) / static_cast<double>(n) : nan_v;
}

double var_from_sum(double squares, std::size_t n, int ddof) {
    // For n = 1 and ddof = 1 the denominator is 0 and the result 0 / 0, that is NaN.
    const double denom = static_cast<double>(static_cast<std::ptrdiff_t>(n) - ddof);
    // numpy divides by max(n - ddof, 0).
    return squares / (denom > 0 ? denom : 0.0);
}

double var(const double *a, std::size_t n, int ddof) {
    const double m = mean(a, n);
    return var_from_sum(pairwise_sum_of(
                            [&](std::size_t i) {
                                const double d = a[i] - m;
                                return d * d;
                            },
                            n),
                        n, ddof);
}

double std_dev(const double *a, std::size_t n, int ddof) { return std::sqrt(var(a, n, ddof)); }

double max(const double *a, std::size_t n) {
    // Requires n > 0; the first NaN is returned at once.
    double m = a[0];
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i]))
            return a[i];
        if (a[i] > m)
            m = a[i];
    }
    return m;
}

double min(const double *a, std::size_t n) {
    double m = a[0];
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i]))
            return a[i];
        if (a[i] < m)
            m = a[i];
    }
    return m;
}

double cov(const double *x, const double *y, std::size_t n) {
    const double mx = mean(x, n), my = mean(y, n);
    const double denom = static_cast<double>(n) - 1.0;
    // For n = 1 a zero sum is multiplied by 1 / 0, giving NaN.
    return pairwise_sum_of([&](std::size_t i) { return (x[i] - mx) * (y[i] - my); }, n) *
           (1.0 / (denom > 0 ? denom : 0.0));
}

std::ptrdiff_t returns(const double *v, std::size_t n, double *out) {
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // out needs n - 1 slots. A zero price stops the loop and its index is returned, leaving
        // later slots unwritten: v = {2, 3, 0, 5} writes 0.5 and -1 and returns 2.
        if (v[k] == 0.0)
            return static_cast<std::ptrdiff_t>(k);
        out[k] = (v[k + 1] - v[k]) * 1.0 / v[k];
    }
    return -1;
}

void diffs(const double *v, std::size_t n, double *out) {
    for (std::size_t k = 0; k + 1 < n; ++k)
        out[k] = v[k + 1] - v[k];
}

Drawdown max_drawdown(const double *v, std::size_t n) {
    double high = v[0];
    double worst = -std::numeric_limits<double>::infinity();
    bool any_nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        // The maximum is raised before the day's fall is taken.
        if (v[i] > high)
            high = v[i];
        // A zero maximum leaves the fall undefined, so NaN is returned with that index. Example v
        // = {100, 120, 90, 110}: the peak is 120 from index 1 and the worst fall 1 - 90/120 =
        // 0.25.
        if (high == 0.0)
            return {nan_v, static_cast<std::ptrdiff_t>(i)};
        const double down = 1 - v[i] * 1.0 / high;
        // A NaN fall makes the result NaN, but the scan goes on so a later zero maximum still
        // reports its index; a NaN first value keeps high NaN and every fall NaN.
        if (std::isnan(down))
            any_nan = true;
        else if (down > worst)
            worst = down;
    }
    return {any_nan ? nan_v : worst, -1};
}

Split split(const double *a, std::size_t n) {
    std::vector<double> win, loss;
    win.reserve(n);
    loss.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // NaN fails both tests and lands in neither list; zero counts as a loss. An empty list
        // gives sum 0 and mean NaN.
        if (a[i] > 0)
            win.push_back(a[i]);
        else if (a[i] <= 0)
            loss.push_back(a[i]);
    }
    Split s;
    s.wins = win.size();
    s.losses = loss.size();
    s.win_sum = pairwise_sum(win.data(), win.size());
    s.loss_sum = pairwise_sum(loss.data(), loss.size());
    s.win_mean = mean(win.data(), win.size());
    s.loss_mean = mean(loss.data(), loss.size());
    return s;
}

double volatility(const double *a, std::size_t n) {
    const double m = mean(a, n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += (a[i] - m) * (a[i] - m);
    // n of 0 or 1 gives 0 rather than NaN; otherwise the sample deviation is scaled by sqrt250.
    if (n <= 1)
        return 0.0;
    return std::sqrt(sum * 1.0 / static_cast<double>(n - 1)) * sqrt250;
}

Downside downside_risk(const double *r, const double *b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (r[i] < b[i]) {
            const double d = r[i] - b[i];
            const double square = d * d;
            // A finite shortfall whose square overflows stops with NaN and its index. The sum is
            // divided by all n days: r = {0.01, -0.02} against zeros gives sqrt(250 * 0.0004 / 2),
            // about 0.224.
            if (std::isinf(square) && std::isfinite(d))
                return {nan_v, static_cast<std::ptrdiff_t>(i)};
            sum += square;
        }
    return {std::sqrt(250 * sum / static_cast<double>(n)), -1};
}

TopShare top_share(const double *a, std::size_t n, double percent) {
    std::vector<double> kept;
    kept.reserve(n);
    // A positive percent ranks gains largest first; any other, zero and NaN included, ranks
    // non-positive values most negative first.
    if (percent > 0) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] > 0)
                kept.push_back(a[i]);
        std::stable_sort(kept.begin(), kept.end(), std::greater<double>());
    } else {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] <= 0)
                kept.push_back(a[i]);
        std::stable_sort(kept.begin(), kept.end());
    }
    const double total = pairwise_sum(kept.data(), kept.size());
    if (kept.empty() || total == 0)
        return {0.0, true, 0.0};
    const std::size_t m = kept.size();
    const double count = static_cast<double>(m) * std::fabs(percent);
    if (!std::isfinite(count))
        return {0.0, false, count};
    // Capped before the cast: a count beyond the list (1e300, say) is no integer to cast.
    const std::size_t top =
        count >= static_cast<double>(m - 1) ? m - 1 : static_cast<std::size_t>(count);
    // top is an inclusive index: kept {5, 3, 2} with percent 0.5 gives count 1.5 and top 1, so 5 +
    // 3 = 8 of 10, a share of 80.
    double part = 0;
    for (std::size_t i = 0; i <= top; ++i)
        part += kept[i];
    return {part * 100.0 / total, false, count};
}

double beta(const double *x, const double *y, std::size_t n) {
    return cov(x, y, n) * 1.0 / var(x, n, 1);
}

void split_at_mean(const double *x, std::size_t n, std::vector<std::size_t> &up,
                   std::vector<std::size_t> &down) {
    const double m = mean(x, n);
    for (std::size_t i = 0; i < n; ++i) {
        // Indices are appended to whatever up and down already hold; NaN goes to neither, a value
        // equal to the mean to down.
        if (x[i] > m)
            up.push_back(i);
        else if (x[i] <= m)
            down.push_back(i);
    }
}

} // namespace cvc::perf
