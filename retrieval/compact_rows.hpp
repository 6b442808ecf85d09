#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "corpus/huge_pages.hpp"
#include "corpus/matrix.hpp"
#include "retrieval/row_range.hpp"
#include "retrieval/top_k.hpp"

// A compact copy of a book's vectors: each row normalised and rounded to 8-bit integers with a
// scale of its own (but for its largest value, kept as it is), an eighth of the bytes of the 64-bit
// rows. A search scans it with a proven bound on each row's error and scores again, exactly, only
// the rows that could still be among the best: its answers are those of the full 64-bit scan, bit
// for bit and in the same order.
struct CompactRows {
  std::shared_ptr<const Matrix> exact;  // the 64-bit rows it was made from
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<std::int8_t, HugePageAllocator<std::int8_t>> values;  // rows × width
  std::vector<double> scale;  // per row: a value's weight in the normalised row
  std::vector<double> error;  // per row: a bound on the length of the rounding's error
  // Per row: its largest value, kept as it is (its place in values holds 0), and where it is.
  std::vector<double> outlier;
  std::vector<std::size_t> outlier_at;
  // Rows the copy cannot stand for (all zeros, values that are not numbers, lengths so small or
  // large that the 64-bit score itself loses precision): always scored exactly.
  std::vector<std::size_t> exact_only;
  std::vector<std::size_t> not_numbers;  // rows holding a value that is not a finite number
  // When exact is read from its cache file: a digest of each row as the copy was made from it.
  // The rows scored again are read from the file (which may have changed, or been cut short)
  // and checked against it.
  std::vector<std::uint64_t> digest;
};

// The compact copy of a matrix's rows; none when stop is requested before it is done. A matrix
// read from its file is streamed through a buffer; a file cut short or changed meanwhile throws
// std::runtime_error (changed_while_running).
std::optional<CompactRows> make_compact_rows(std::shared_ptr<const Matrix> exact,
                                             std::stop_token stop = {});

// How much a search through the compact copy did: rows scored again exactly.
struct CompactSearch {
  TopK top;
  std::size_t rescored = 0;
};

// The best k of those rows by cosine similarity with q, exactly as top_rows() gives them from the
// 64-bit rows. Large copies are split over `threads` runs as top_rows() splits.
// Throws std::runtime_error, naming the file, when a row to score again is no longer the one the
// copy was made from: the answer would otherwise change without a word.
CompactSearch compact_top_rows(const CompactRows& compact, RowRange rows, std::span<const double> q,
                               std::size_t k, std::size_t threads = 0);
