#include "retrieval/quote_text.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "corpus/utf8.hpp"
#include "embedding/offline_features.hpp"

namespace {

constexpr char SPACE = ' ';
constexpr char END = '\0';
constexpr std::size_t MAX_PREFIXES = 2;

void append(std::string& out, char32_t c) {
  if (c >= U'א' && c <= U'ת') {
    out += static_cast<char>(c - U'א' + 1);
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    append_utf8(out, c);
  }
}

std::string encoded(const std::u32string& word) {
  std::string out;
  for (const char32_t c : word) append(out, c);
  return out;
}

bool is_prefix(char byte) {
  static const std::string prefixes = encoded(U"והבכלמש");
  return prefixes.find(byte) != std::string::npos;
}

// A word of the text stands for a word of the quote: the same, or behind prefix letters.
bool stands_for(std::string_view text_word, std::string_view word) {
  if (text_word.size() < word.size() || text_word.size() > word.size() + MAX_PREFIXES) return false;
  const std::size_t prefixes = text_word.size() - word.size();
  for (std::size_t i = 0; i < prefixes; ++i) {
    if (!is_prefix(text_word[i])) return false;
  }
  return text_word.substr(prefixes) == word;
}

bool ends_word(char c) { return c == SPACE || c == END; }

struct Matcher {
  std::string_view stream;
  std::vector<std::string> words;
  std::size_t anchor = 0;  // the longest word, looked for first

  // Whether the anchor found at [at, at + size) is, with its neighbours, the whole quote.
  bool matches_at(std::size_t at) const {
    const std::size_t end = at + words[anchor].size();
    if (end < stream.size() && !ends_word(stream[end])) return false;
    std::size_t start = at;
    while (start > 0 && !ends_word(stream[start - 1]) && at - start <= MAX_PREFIXES) --start;
    if (!stands_for(stream.substr(start, end - start), words[anchor])) return false;
    return earlier_words_match(start) && later_words_match(end);
  }

  bool earlier_words_match(std::size_t start) const {
    for (std::size_t w = anchor; w-- > 0;) {
      if (start == 0 || stream[start - 1] != SPACE) return false;
      const std::size_t end = start - 1;
      start = end;
      while (start > 0 && !ends_word(stream[start - 1])) --start;
      if (!stands_for(stream.substr(start, end - start), words[w])) return false;
    }
    return true;
  }

  bool later_words_match(std::size_t end) const {
    for (std::size_t w = anchor + 1; w < words.size(); ++w) {
      if (end >= stream.size() || stream[end] != SPACE) return false;
      const std::size_t start = end + 1;
      end = start;
      while (end < stream.size() && !ends_word(stream[end])) ++end;
      if (!stands_for(stream.substr(start, end - start), words[w])) return false;
    }
    return true;
  }
};

}  // namespace

QuoteText make_quote_text(const PassageList& passages) {
  QuoteText text;
  text.starts.reserve(passages.size() + 1);
  for (const auto passage : passages) {
    text.starts.push_back(text.stream.size());
    const std::size_t first = text.stream.size();
    const char* p = passage.data();
    const char* const end = p + passage.size();
    while (p < end) {
      const char32_t c = decode_offline_char(p);
      if (c == 0) continue;
      if (c != U' ') {
        append(text.stream, c);
      } else if (text.stream.size() > first && text.stream.back() != SPACE) {
        text.stream += SPACE;
      }
    }
    if (text.stream.size() > first && text.stream.back() == SPACE) text.stream.pop_back();
    text.stream += END;
  }
  text.starts.push_back(text.stream.size());
  text.stream.shrink_to_fit();
  return text;
}

void find_quote(const QuoteText& text, const WordSequence& quote, RowRange rows,
                const std::function<void(std::size_t row)>& found) {
  if (quote.words.empty()) return;
  Matcher m{text.stream, {}, 0};
  for (const auto& w : quote.words) m.words.push_back(encoded(w));
  for (std::size_t w = 1; w < m.words.size(); ++w) {
    if (m.words[w].size() > m.words[m.anchor].size()) m.anchor = w;
  }
  const RowRange scope = rows.clamped(text.starts.size() - 1);
  const std::string& needle = m.words[m.anchor];
  const char* const base = text.stream.data();
  std::size_t at = text.starts[scope.begin];
  const std::size_t end = text.starts[scope.end];
  while (at < end) {
    const void* hit = ::memmem(base + at, end - at, needle.data(), needle.size());
    if (!hit) return;
    const std::size_t h = static_cast<const char*>(hit) - base;
    if (!m.matches_at(h)) {
      at = h + 1;
      continue;
    }
    const std::size_t row =
        std::upper_bound(text.starts.begin(), text.starts.end(), h) - text.starts.begin() - 1;
    found(row);
    at = text.starts[row + 1];  // one find a passage
  }
}
