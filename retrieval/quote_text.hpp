#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corpus/passages.hpp"
#include "retrieval/row_range.hpp"
#include "text/word_sequence.hpp"

// A book's passages as a quote search reads them, so that it can look for a word with memmem()
// instead of reading every word: each passage's words as read (for_each_word()), a Hebrew letter
// as one byte (1-27), an ASCII letter or digit as itself, any other letter in UTF-8, one space
// between two words and a zero byte after each passage. About half the bytes of the text.
struct QuoteText {
  std::string stream;
  std::vector<std::size_t> starts;  // of each passage in stream, and its end
};

QuoteText make_quote_text(const PassageList& passages);

// Calls found(row) for each passage of rows that holds the sequence (see WordSequence), in
// order; exactly the passages holds_sequence() accepts, read only where the text has the
// sequence's longest word.
void find_quote(const QuoteText& text, const PassageList& passages, const WordSequence& quote,
                RowRange rows, const std::function<void(std::size_t row)>& found);

// A book's quote text, made the first time a quote is searched in it.
struct LazyQuoteText {
  std::once_flag made;
  QuoteText text;

  const QuoteText& get(const PassageList& passages) {
    std::call_once(made, [&] { text = make_quote_text(passages); });
    return text;
  }
};
