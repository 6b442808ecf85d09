#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Receives each batch's vectors as they arrive, in no set order: rows of `width` values for the
// texts from `first` on.
using BatchSink =
    std::function<void(std::size_t first, std::span<const double> rows, std::size_t width)>;

// The texts of a batch are those from batch * MAX_TEXTS_PER_REQUEST on.
inline constexpr std::size_t MAX_TEXTS_PER_REQUEST = 96;

// One book to embed, possibly resumed: batches already done are skipped.
struct DocumentJob {
  std::string label;                        // the book, for messages and progress
  std::span<const std::string_view> texts;  // all the passages, in order
  std::vector<bool> batch_done;             // batches to skip; sized by the embedder
  std::size_t width = 0;                    // the width the vectors must have, 0 if not known
  BatchSink sink;
};

inline std::size_t batch_count(std::size_t texts) {
  return (texts + MAX_TEXTS_PER_REQUEST - 1) / MAX_TEXTS_PER_REQUEST;
}
