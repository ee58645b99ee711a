#include "cvc/drawdown.hpp"

#include <cmath>
#include <limits>

namespace cvc::drawdown {

namespace {
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

// Calls fall(i, value) for each point in order; stops early when it returns false.
template <typename F> void walk(const double *v, std::size_t n, double base, F &&fall) {
    double peak = v[0] + base;
    for (std::size_t i = 0; i < n; ++i) {
        const double equity = v[i] + base;
        // A NaN point never raises the peak; a NaN peak (the first point) stays NaN.
        if (equity > peak)
            peak = equity;
        const double down = peak <= 0.0 ? nan_v : 1 - equity * 1.0 / peak;
        if (!fall(i, down))
            return;
    }
}

// First position of the largest value; the first NaN wins. n > 0.
std::size_t first_max(const double *x, std::size_t n, double base) {
    std::size_t at = 0;
    double best = x[0] + base;
    for (std::size_t i = 0; i < n; ++i) {
        const double value = x[i] + base;
        if (std::isnan(value))
            return i;
        if (value > best) {
            best = value;
            at = i;
        }
    }
    return at;
}
} // namespace

double max_drawdown(const double *v, std::size_t n, double base) {
    double worst = -std::numeric_limits<double>::infinity();
    walk(v, n, base, [&](std::size_t, double down) {
        if (std::isnan(down)) {
            worst = nan_v;
            return false;
        }
        if (down > worst)
            worst = down;
        return true;
    });
    return worst;
}

Interval max_drawdown_interval(const double *v, std::size_t n, double base) {
    std::size_t end = 0;
    double worst = -std::numeric_limits<double>::infinity();
    walk(v, n, base, [&](std::size_t i, double down) {
        if (std::isnan(down)) {
            end = i;
            return false;
        }
        if (down > worst) {
            worst = down;
            end = i;
        }
        return true;
    });
    if (end == 0)
        end = n - 1;
    return {end > 0 ? first_max(v, end, base) : 0, end};
}

} // namespace cvc::drawdown
