#include "text/word_terms.hpp"

#include <algorithm>

#include "text/word_forms.hpp"

namespace {

// FNV-1a over code points, then mixed so that the low bits (the kind) are as good as the rest.
struct TermHash {
  std::uint64_t h;
  explicit TermHash(TermKind kind) : h(1469598103934665603ull ^ (kind * 0x9E3779B97F4A7C15ull)) {}
  void add(char32_t c) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::uint64_t done(TermKind kind) const {
    std::uint64_t x = h;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return (x & ~std::uint64_t{3}) | kind;
  }
};

// The 3-grams of "^word$"; of a word of four letters or more, those inside it only: its first
// gram tells mostly its prefix letters, its last its ending, and both weigh on the index's size
// more than on what it finds.
void add_trigrams(std::u32string_view word, std::vector<std::uint64_t>& out) {
  const std::size_t n = word.size() + 2;
  auto at = [&](std::size_t i) { return i == 0 ? U'^' : i == n - 1 ? U'$' : word[i - 1]; };
  const std::size_t first = word.size() > 3 ? 1 : 0, last = word.size() > 3 ? n - 1 : n;
  for (std::size_t i = first; i + 3 <= last; ++i) {
    TermHash h(TRIGRAM_TERM);
    for (std::size_t j = i; j < i + 3; ++j) h.add(at(j));
    out.push_back(h.done(TRIGRAM_TERM));
  }
}

// The terms of the spellings of a stem with one "ו" or "י" fewer (the variants of
// for_each_spelling_variant()), hashed where they lie: a book's words are hashed by the million.
void add_spellings_of(std::u32string_view stem, std::vector<std::uint64_t>& out) {
  if (stem.size() < 4 || is_abbreviation(stem)) return;
  for (std::size_t i = 1; i + 1 < stem.size(); ++i) {
    if ((stem[i] != U'ו' && stem[i] != U'י') || stem[i] == stem[i - 1]) continue;
    TermHash h(SPELLING_TERM);
    for (std::size_t j = 0; j < stem.size(); ++j) {
      if (j != i) h.add(stem[j]);
    }
    out.push_back(h.done(SPELLING_TERM));
  }
}

// A text's word spelt with one letter more has this word among its SPELLING forms; one spelt
// with a letter fewer is one of this word's variants.
void add_spellings_sought(std::u32string_view word, double weight, std::vector<SoughtTerm>& out) {
  out.push_back({term_of(SPELLING_TERM, word), weight});
  for_each_spelling_variant(word, [&](std::u32string_view v) {
    out.push_back({term_of(WORD_TERM, v), weight});
  });
}

}  // namespace

std::uint64_t term_of(TermKind kind, std::u32string_view letters) {
  TermHash h(kind);
  for (const char32_t c : letters) h.add(c);
  return h.done(kind);
}

void text_word_forms(std::u32string_view word, std::vector<std::uint64_t>& out) {
  out.push_back(term_of(WORD_TERM, word));
  add_spellings_of(word, out);
  for_each_cut(word, MIN_INDEXED_STEM, [&](std::u32string_view cut) {
    out.push_back(term_of(WORD_TERM, cut));
    add_spellings_of(cut, out);
  });
}

void text_word_terms(std::u32string_view word, std::vector<std::uint64_t>& out) {
  text_word_forms(word, out);
  add_trigrams(word, out);
}

void sought_terms(std::u32string_view word, double scale, bool trigrams,
                  std::vector<SoughtTerm>& out) {
  out.push_back({term_of(WORD_TERM, word), scale});
  add_spellings_sought(word, scale * SPELLING_WEIGHT, out);
  for_each_cut(word, MIN_INDEXED_STEM, [&](std::u32string_view cut) {
    out.push_back({term_of(WORD_TERM, cut), scale * CUT_WEIGHT});
  });
  if (!trigrams) return;
  std::vector<std::uint64_t> grams;
  add_trigrams(word, grams);
  for (const auto g : grams) out.push_back({g, scale * TRIGRAM_WEIGHT});
}
