#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/letters.hpp"
#include "text/utf8.hpp"

// How mekorot reads the words of a text, for its index, its questions, its quotes and its marks
// alike: a word is a run of letters (read_char()); vowel points and cantillation are read as
// nothing, final letters as the others; a maqaf, a space or a punctuation mark ends a word. A
// gershayim between two letters and a geresh after a letter are part of the word (ק"ש is not
// קש), so the quotation marks around a quote are not.

// Calls f(word, begin, end) for each word of valid UTF-8 text: the word as read, and its span
// in the text in code points, [begin, end). The word's storage is reused between calls.
template <typename F>
void for_each_word(std::string_view text, F&& f);

// The words of text, as read.
std::vector<std::u32string> words_of(std::string_view text);

template <typename F>
void for_each_word(std::string_view text, F&& f) {
  std::u32string word;
  std::size_t at = 0, begin = 0, end = 0;
  bool held_gershayim = false;  // seen after a letter: part of the word if a letter follows
  auto finish = [&] {
    if (!word.empty()) f(static_cast<const std::u32string&>(word), begin, end);
    word.clear();
    held_gershayim = false;
  };
  const char* p = text.data();
  const char* const stop = p + text.size();
  for (; p < stop; ++at) {
    const ReadChar r = read_char(decode_utf8(p));
    switch (r.kind) {
      case CharKind::LETTER:
        if (word.empty()) begin = at;
        if (held_gershayim) word += GERSHAYIM_MARK;
        held_gershayim = false;
        word += r.letter;
        end = at + 1;
        break;
      case CharKind::DROPPED:
        break;
      case CharKind::GERESH:
        if (word.empty() || held_gershayim) {
          finish();
        } else {
          word += GERESH_MARK;
          end = at + 1;
        }
        break;
      case CharKind::GERSHAYIM:
        if (word.empty() || held_gershayim || word.back() == GERESH_MARK) {
          finish();
        } else {
          held_gershayim = true;
        }
        break;
      case CharKind::BREAK:
        finish();
        break;
    }
  }
  finish();
}
