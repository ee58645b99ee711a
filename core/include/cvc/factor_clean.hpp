// Cross-section cleaning of factor columns: outlier clipping and rescaling, each column on
// its own present (non-NaN) values. No Python here.
#pragma once

#include <cstddef>

namespace cvc::factor {

enum class Step {
    median_extremum,     // clip to median +- 5.2 MAD
    triple_deviation,    // clip to mean +- 3 sample std
    four_point,          // clip to Q1 - 1.5 (med - Q1), Q3 + 1.5 (Q3 - med)
    standardize,         // (x - mean) / sample std
    range_standardize,   // (x - mean) / (max - min)
    range_normalization, // (x - min) / (max - min)
    percentage_score,    // average rank / count of present values
};

// Applies `step` to `cols` columns of `rows` values each, stored column after column
// (column j starts at in + j * rows); writes the same layout to `out`. NaN stays NaN.
void apply(Step step, const double *in, std::size_t rows, std::size_t cols, double *out);

} // namespace cvc::factor
