/*
 * Collects the words for_each_word() reads into a vector, copying each because its storage is
 * reused.
 */
#include "text/words.hpp"

std::vector<std::u32string> words_of(std::string_view text) {
  std::vector<std::u32string> words;
  for_each_word(text,
                [&](const std::u32string& w, std::size_t, std::size_t) { words.push_back(w); });
  return words;
}
