// The cache file the compact copies of fuzz_compact_file are made for, and its seeds made from:
// a few rows, one holding a value that is not a number and one all zeros, so that a copy has
// rows it leaves to the exact scan.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "corpus/npy.hpp"

inline constexpr std::size_t CACHE_ROWS = 12, CACHE_WIDTH = 8;

inline void write_fixed_cache(const std::string& path) {
  std::vector<double> values(CACHE_ROWS * CACHE_WIDTH);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = std::sin(0.7 * static_cast<double>(i) + 1) * static_cast<double>(1 + i % 5);
  }
  values[3 * CACHE_WIDTH + 2] = std::nan("");
  for (std::size_t j = 0; j < CACHE_WIDTH; ++j) values[7 * CACHE_WIDTH + j] = 0;
  write_npy(path, rows_in_memory(CACHE_ROWS, CACHE_WIDTH, values.data()));
}
