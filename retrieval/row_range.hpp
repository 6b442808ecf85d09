#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Rows [begin, end) of a book: all of it, its first rows, or one title's.
struct RowRange {
  std::size_t begin = 0;
  std::size_t end = SIZE_MAX;

  RowRange() = default;
  RowRange(std::size_t rows) : end(rows) {}  // the first rows
  RowRange(std::size_t b, std::size_t e) : begin(b), end(e) {}

  RowRange clamped(std::size_t rows) const {
    return {std::min(begin, rows), std::min(std::max(begin, end), rows)};
  }
  std::size_t size() const { return end > begin ? end - begin : 0; }
};
