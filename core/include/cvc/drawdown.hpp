// Drawdown of a profit curve on top of a capital base: the equity curve is v[i] + base. A fall
// is 1 - equity / peak, the peak being the highest equity reached so far (the first point opens
// it). No Python here.
#pragma once
#include <cstddef>

namespace cvc::drawdown {

// Largest fall, as a fraction of its peak. NaN when any fall is NaN: a NaN point, or a peak at
// or below 0, where the fraction means nothing. n > 0.
double max_drawdown(const double *v, std::size_t n, double base);

// Where the largest fall lies. `end`: the first point with the largest fall, a NaN fall counting
// as the largest; when that is point 0 (the curve never falls) it becomes the last point.
// `start`: the first highest point before `end` (a NaN counting as the highest), 0 when `end`
// is 0. n > 0.
struct Interval {
    std::size_t start, end;
};
Interval max_drawdown_interval(const double *v, std::size_t n, double base);

} // namespace cvc::drawdown
