#pragma once

#include <cstddef>

// Dot products and sums of squares of rows with one accumulator each: the plain loop the fast
// kernel is tested against.
inline void row_dots_and_norms_reference(const double* rows, std::size_t n, std::size_t d,
                                         const double* q, double* dots, double* sumsq) {
  for (std::size_t i = 0; i < n; ++i) {
    double dot = 0, sq = 0;
    for (std::size_t j = 0; j < d; ++j) {
      dot += rows[i * d + j] * q[j];
      sq += rows[i * d + j] * rows[i * d + j];
    }
    dots[i] = dot;
    sumsq[i] = sq;
  }
}
