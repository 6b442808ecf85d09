#pragma once

#include <cstdint>

// What a code point is to a reader of words.
enum class CharKind : std::uint8_t {
  LETTER,     // part of a word: Hebrew, Latin or any other script's letters and digits
  DROPPED,    // read as nothing: vowel points, cantillation, format marks
  GERESH,     // ׳ or ': part of the word after a letter ("ר'", "וכו'")
  GERSHAYIM,  // ״ or ": part of the word between two letters ("ק"ש"); a quotation mark elsewhere
  BREAK,      // between words: spaces, punctuation, maqaf
};

struct ReadChar {
  CharKind kind;
  char32_t letter;  // a LETTER's folded form: final letters as the others, Latin in lower case
};

// Code points outside the Hebrew letters and ASCII.
ReadChar read_other_char(char32_t c);

inline ReadChar read_char(char32_t c) {
  // Almost every code point of the texts is a Hebrew letter or a space.
  if (c >= U'א' && c <= U'ת') {
    constexpr char32_t finals = (1u << (U'ך' - U'א')) | (1u << (U'ם' - U'א')) |
                                (1u << (U'ן' - U'א')) | (1u << (U'ף' - U'א')) |
                                (1u << (U'ץ' - U'א'));
    return {CharKind::LETTER, (finals >> (c - U'א')) & 1 ? c + 1 : c};
  }
  if (c == U' ' || c == U'\n') return {CharKind::BREAK, 0};
  return read_other_char(c);
}

// The letters as a word holds them: geresh and gershayim in their ASCII forms.
inline constexpr char32_t GERESH_MARK = U'\'', GERSHAYIM_MARK = U'"';
