#pragma once

#include <cstddef>
#include <memory>

// A book's vectors: row i belongs to passage i. Row-major doubles that owner keeps alive
// (a mapping of the cache file, or the buffer of a fresh embedding); copying a Matrix shares them.
struct Matrix {
  std::size_t rows = 0;
  std::size_t width = 0;
  const double* data = nullptr;
  std::shared_ptr<const void> owner;

  const double* row(std::size_t i) const { return data + i * width; }
};
