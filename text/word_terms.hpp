#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The terms a word is indexed and sought under: 64-bit hashes whose low two bits say their kind.
//  - WORD: the word as read, and each word it is behind prefix letters (for_each_cut()), so that
//    "ושמע" in a text is found by "שמע";
//  - SPELLING: each of those with one inner "ו" or "י" fewer, so that full and defective
//    spellings meet, more weakly;
//  - TRIGRAM: the character 3-grams of "^word$" (of a longer word, those inside it), the
//    weakest: other forms of the same word.
enum TermKind : std::uint64_t { WORD_TERM = 0, SPELLING_TERM = 1, TRIGRAM_TERM = 2 };

inline TermKind kind_of(std::uint64_t term) { return static_cast<TermKind>(term & 3); }

std::uint64_t term_of(TermKind kind, std::u32string_view letters);

// The terms of a word of a text, appended to out (repeats included): its WORD and SPELLING
// forms (text_word_forms()), then its 3-grams.
void text_word_terms(std::u32string_view word, std::vector<std::uint64_t>& out);

// Its WORD and SPELLING forms alone: a question's word matches it when one of them is among
// that word's sought terms without 3-grams (sought_terms()).
void text_word_forms(std::u32string_view word, std::vector<std::uint64_t>& out);

// A term sought for a word of a question, and what a match through it counts before its rarity.
struct SoughtTerm {
  std::uint64_t term;
  double weight;
};

// How much the weaker matches count against the word as written (1).
inline constexpr double CUT_WEIGHT = 0.5;       // the question's word without its prefix
inline constexpr double SPELLING_WEIGHT = 0.7;  // one "ו" or "י" more or fewer
inline constexpr double TRIGRAM_WEIGHT = 0.2;   // each 3-gram

// The terms a question's word is sought by, appended to out, each weighed by its kind times
// scale: the word as written (WORD), its cuts (WORD, weakly), its spellings with one "ו" or "י"
// more (SPELLING) or fewer (WORD), and with trigrams its 3-grams.
void sought_terms(std::u32string_view word, double scale, bool trigrams,
                  std::vector<SoughtTerm>& out);
