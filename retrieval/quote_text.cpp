#include "retrieval/quote_text.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "text/utf8.hpp"
#include "text/words.hpp"

namespace {

constexpr char SPACE = ' ';
constexpr char END = '\0';

// A Hebrew letter as one byte: the stream is half the size, and memmem() reads half as much.
void append(std::string& out, char32_t c) {
  if (c >= U'א' && c <= U'ת') {
    out += static_cast<char>(c - U'א' + 1);
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    append_utf8(out, c);
  }
}

std::string encoded(std::u32string_view word) {
  std::string out;
  for (const char32_t c : word) append(out, c);
  return out;
}

}  // namespace

QuoteText make_quote_text(const PassageList& passages) {
  QuoteText text;
  text.starts.reserve(passages.size() + 1);
  for (const auto passage : passages) {
    text.starts.push_back(text.stream.size());
    bool first = true;
    for_each_word(passage, [&](const std::u32string& w, std::size_t, std::size_t) {
      if (!first) text.stream += SPACE;
      first = false;
      for (const char32_t c : w) append(text.stream, c);
    });
    text.stream += END;
  }
  text.starts.push_back(text.stream.size());
  text.stream.shrink_to_fit();
  return text;
}

void find_quote(const QuoteText& text, const PassageList& passages, const WordSequence& quote,
                RowRange rows, const std::function<void(std::size_t row)>& found) {
  if (quote.words.empty()) return;
  // Every passage that holds the quote has its longest word somewhere in its stream (a word of
  // the text stands for it only when it ends with it); each such passage is then read.
  std::size_t anchor = 0;
  for (std::size_t w = 1; w < quote.words.size(); ++w) {
    if (quote.words[w].size() > quote.words[anchor].size()) anchor = w;
  }
  const std::string needle = encoded(quote.words[anchor]);
  const RowRange scope = rows.clamped(text.starts.size() - 1);
  const char* const base = text.stream.data();
  std::size_t at = text.starts[scope.begin];
  const std::size_t end = text.starts[scope.end];
  while (at < end) {
    const void* hit = ::memmem(base + at, end - at, needle.data(), needle.size());
    if (!hit) return;
    const std::size_t h = static_cast<const char*>(hit) - base;
    const std::size_t row =
        std::upper_bound(text.starts.begin(), text.starts.end(), h) - text.starts.begin() - 1;
    if (holds_sequence(passages[row], quote)) found(row);
    at = text.starts[row + 1];  // one find a passage
  }
}
