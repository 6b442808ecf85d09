/*
 * Embeds a book's texts through a job whose sink copies each batch into one shared buffer,
 * returned as a matrix.
 */
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/matrix.hpp"
#include "embedding/document_batches.hpp"

// A whole book's vector matrix in one call, gathered from the batches.
inline Matrix embed_documents(const EmbeddingClient& client, const std::string& label,
                              std::span<const std::string_view> texts) {
  auto data = std::make_shared<std::vector<double>>();
  DocumentJob job{label, texts, {}, 0, nullptr};
  job.sink = [&](std::size_t first, std::span<const double> rows, std::size_t width) {
    // The width arrives with the first batch; at width 4, a batch from row 3 starts at element 12.
    if (data->empty()) data->resize(texts.size() * width);
    std::copy(rows.begin(), rows.end(), data->begin() + static_cast<std::ptrdiff_t>(first * width));
  };
  embed_documents(client, job);
  return rows_in_memory(texts.size(), job.width, data->data(), data);
}
