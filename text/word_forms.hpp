#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The forms under which a word of the texts is found, read as words are read (words.hpp).

// The letters that stand before a word as a prefix: "ו", "ה", "ב", "כ", "ל", "מ", "ש"; one or two
// of them ("ושמע", "כשמברכים").
inline constexpr std::u32string_view PREFIX_LETTERS = U"והבכלמש";
inline constexpr std::size_t MAX_PREFIXES = 2;
// The index keeps the cuts that leave three letters or more: shorter stems are mostly words that
// only link ("לא" of "ולא"), checked on the text where a quote needs them.
inline constexpr std::size_t MIN_INDEXED_STEM = 3;

// Whether cutting the prefix letters off word gives a different word ("מברכים", "ברכים"): the
// table of false friends.
bool is_false_friend(std::u32string_view word, std::u32string_view cut);

// Calls f(cut) for each word that word is behind one or two prefix letters, shortest prefix
// first, where at least min_stem letters stay, up to the first cut that is a false friend.
template <typename F>
void for_each_cut(std::u32string_view word, std::size_t min_stem, F&& f);

// Whether a word of a text stands for word: it is that word, or that word behind one or two
// prefix letters ("ולא" for "לא", "וקורין" for "קורין"), not a false friend.
bool stands_for(std::u32string_view text_word, std::u32string_view word);

// Calls f(variant) for each spelling of word with one inner "ו" or "י" fewer (full and defective
// spelling: "מצווה", "מצוה"); words with geresh or gershayim have none.
template <typename F>
void for_each_spelling_variant(std::u32string_view word, F&& f);

// Whether a word only asks or links ("מה", "מאימתי", "האם", "של", "על", "את", "ולא", …): it is
// not weighed in a question, and not marked.
bool is_function_word(std::u32string_view word);

inline bool is_prefix_letter(char32_t c) { return PREFIX_LETTERS.find(c) != PREFIX_LETTERS.npos; }

inline bool is_abbreviation(std::u32string_view word) {
  return word.find_first_of(U"'\"") != word.npos;
}

template <typename F>
void for_each_cut(std::u32string_view word, std::size_t min_stem, F&& f) {
  for (std::size_t p = 1; p <= MAX_PREFIXES && word.size() >= p + min_stem; ++p) {
    if (!is_prefix_letter(word[p - 1])) return;
    const std::u32string_view cut = word.substr(p);
    // Past a false friend no letter is a prefix: "מברכים" is not "ב" + "רכים" either; and a
    // friend behind one more prefix is one too: "הלמ"ד" is not "הל" + "מ"ד", as "למ"ד" is not.
    if (is_false_friend(word, cut) || (p == 2 && is_false_friend(word.substr(1), cut))) return;
    f(cut);
  }
}

template <typename F>
void for_each_spelling_variant(std::u32string_view word, F&& f) {
  if (word.size() < 4 || is_abbreviation(word)) return;
  std::u32string variant;
  for (std::size_t i = 1; i + 1 < word.size(); ++i) {
    if (word[i] != U'ו' && word[i] != U'י') continue;
    if (word[i] == word[i - 1]) continue;  // "וו": one variant, not two alike
    variant.assign(word.substr(0, i));
    variant.append(word.substr(i + 1));
    f(static_cast<const std::u32string&>(variant));
  }
}
