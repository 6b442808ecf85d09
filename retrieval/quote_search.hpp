#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "retrieval/book_library.hpp"
#include "retrieval/ranking.hpp"

inline constexpr std::size_t MAX_QUOTE_SOURCES = 50;

struct QuoteAnswer {
  std::vector<SourceRecord> sources;  // the first MAX_QUOTE_SOURCES, in book order
  std::size_t total = 0;              // every passage that holds the quote
};

// Every passage that holds the quote's words one after another (see WordSequence), in book
// order: of one book (within rows of it), or of every book in table order. Each source is cut by
// the line filter. No vector is made.
QuoteAnswer search_quote(const BookLibrary& library, std::string_view quote,
                         std::optional<std::string_view> book, RowRange scope = {});
