#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "corpus/matrix.hpp"

// Reads every value of the matrices once on `threads` threads, as fast as plain sums go: the
// memory floor any full scan of them has.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) inline double
sum_range(const double* p, std::size_t n) {
  double acc[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (std::size_t l = 0; l < 16; ++l) acc[l] += p[i + l];
  }
  for (; i < n; ++i) acc[0] += p[i];
  double s = 0;
  for (const double a : acc) s += a;
  return s;
}

// Seconds for one read of all matrices, best of `passes`.
inline double read_seconds(const std::vector<Matrix>& matrices, std::size_t threads, int passes) {
  double best = 1e300;
  volatile double sink = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const auto started = std::chrono::steady_clock::now();
    for (const auto& m : matrices) {
      const std::size_t n = m.rows * m.width;
      std::vector<double> sums(threads);
      std::vector<std::jthread> workers;
      for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          sums[t] = sum_range(m.data + n * t / threads, n * (t + 1) / threads - n * t / threads);
        });
      }
      workers.clear();
      for (const double s : sums) sink = sink + s;
    }
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  return best;
}
