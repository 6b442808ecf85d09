#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/offline_embedder.hpp"

// The offline embedder's rows for texts, as it makes them for one book.
inline std::vector<double> offline_rows(const std::vector<std::string>& texts) {
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<double> rows(texts.size() * OFFLINE_WIDTH);
  DocumentJob job{
      "test", views, {}, 0, [&](std::size_t first, std::span<const double> r, std::size_t) {
        std::copy(r.begin(), r.end(), rows.begin() + first * OFFLINE_WIDTH);
      }};
  offline_embed_documents(job);
  EXPECT_EQ(job.width, OFFLINE_WIDTH);
  return rows;
}
