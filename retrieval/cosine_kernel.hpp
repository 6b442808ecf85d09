#pragma once

#include <cmath>
#include <cstddef>

// Inner products and squared norms of rows against a query, in one pass over the rows:
// for i in [0, n): dots[i] = rows[i] · q and sumsq[i] = rows[i] · rows[i], where rows is
// n × d row-major and q has d values. The sums are combined in a fixed order, so a result does
// not depend on how the rows are split among threads. Built for several instruction sets and
// chosen at run time.
void row_dots_and_norms(const double* rows, std::size_t n, std::size_t d, const double* q,
                        double* dots, double* sumsq);

// The length of v, summed in order.
double vector_norm(const double* v, std::size_t n);

// A row's cosine similarity with the query from the kernel's sums; every search scores a row
// by this one expression, so that a row scored twice scores the same.
inline double cosine_of(double dot, double sumsq, double q_norm) {
  return dot / (std::sqrt(sumsq) * q_norm);
}
