/*
 * Cuts UTF-8 text at white space, decoding whole code points so that multi-byte spaces are
 * recognised. The results are views into the caller's text, which must outlive them.
 */
#include "corpus/whitespace.hpp"

#include "text/utf8.hpp"

std::string_view trim_white_space(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end) {
    const char* p = begin;
    if (!is_white_space(decode_utf8(p))) break;
    begin = p;
  }
  // Decoding runs forwards only, so each step finds where the last code point starts and decodes
  // from there. All-space text leaves begin at end and gives an empty view.
  while (end > begin) {
    const char* start = previous_code_point(begin, end);
    const char* p = start;
    if (!is_white_space(decode_utf8(p))) break;
    end = start;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* word = nullptr;
  while (p < end) {
    const char* start = p;
    const bool space = is_white_space(decode_utf8(p));
    if (space && word) {
      words.emplace_back(word, static_cast<std::size_t>(start - word));
      word = nullptr;
    } else if (!space && !word) {
      word = start;
    }
  }
  if (word) words.emplace_back(word, static_cast<std::size_t>(end - word));
  return words;
}
