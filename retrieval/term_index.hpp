#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/row_range.hpp"
#include "retrieval/top_k.hpp"
#include "text/word_terms.hpp"

// BM25's constants, and its two parts of a term's count in a passage: what the passage's length
// (against its book's average) makes of K1, and the count saturated by it. Inline: the index
// calls them for millions of postings a question.
inline constexpr double BM25_K1 = 1.2, BM25_B = 0.75;
inline double length_norm(double length_ratio) {
  return BM25_K1 * (1 - BM25_B + BM25_B * length_ratio);
}
inline double saturated_count(double tf, double norm) { return tf * (BM25_K1 + 1) / (tf + norm); }

// The offline mode's index of a book: for each term of its words (text_word_terms(): the words,
// their stems behind prefix letters, their spellings and 3-grams), the passages that have it and
// how often, in passage order. It scores every passage of a scope exactly, by BM25.
struct TermIndex {
  std::vector<std::uint64_t> digests;  // of each passage indexed (passage_digests())
  std::vector<std::uint32_t> words;    // how many words each passage has
  std::vector<std::uint64_t> terms;    // sorted
  std::vector<std::uint64_t> starts;   // of each term's postings, and the end of the last
  std::string postings;  // per term: a varint per passage, its gap and whether a count follows
  // Not stored: what each passage's length makes of K1 (length_norm()), and of a count of one;
  // how many passages hold each term.
  std::vector<double> norms, once;
  std::vector<std::uint32_t> holding;

  std::size_t passages() const { return words.size(); }
  // The index of a term in terms, or -1.
  std::ptrdiff_t term_at(std::uint64_t term) const;
  // How rare the t-th term is in the book: BM25's inverse document frequency.
  double rarity(std::size_t t) const;
};

// The index of a book's passages, made on the program's scan helpers.
TermIndex build_term_index(std::span<const std::string_view> passages);

// The index of passages whose digests are `digests`, made from an index of an earlier version of
// them: the passages of the same digest keep their postings, only the others are read. The
// result is the one build_term_index() makes, byte for byte.
TermIndex updated_term_index(const TermIndex& earlier, std::span<const std::string_view> passages,
                             std::span<const std::uint64_t> digests);

// Calls f(passage, count) for each passage of the term (an index into terms) within rows.
template <typename F>
void for_each_posting(const TermIndex& index, std::size_t term, RowRange rows, F&& f);

// The best k passages of rows for the question's terms (question_terms()), by BM25 (k1 1.2, b
// 0.75): the sum over the terms of their weight times their rarity in the book times their count
// saturated and normalised by the passage's words against the book's average; passages with none
// of them are left out. Ties go to the earlier passage.
TopK top_passages(const TermIndex& index, std::span<const SoughtTerm> sought, RowRange rows,
                  std::size_t k);

// The passages of rows that have every one of the features, in order (a quote's candidates).
std::vector<std::size_t> passages_with_all(const TermIndex& index,
                                           std::span<const std::uint64_t> forms, RowRange rows);

// The index as stored, and read back; a file that is not one, is not of the size its counts
// make, or fails its checksum throws std::runtime_error.
std::string term_index_file(const TermIndex& index);
TermIndex parse_term_index(std::string_view bytes);

// The size of the whole file whose first bytes are head (TERM_INDEX_HEADER_BYTES of them), from
// the counts they hold: what a reader checks before it takes in the rest. Throws
// std::runtime_error when head is not the start of an index of this version.
inline constexpr std::size_t TERM_INDEX_HEADER_BYTES = 40;
std::uint64_t term_index_file_size(std::string_view head);

// A bound on the size of the index file of these passages: each byte of a word gives fewer than
// five terms, and each of those a term, its start and a posting of at most 6 bytes. Real indexes
// are about the size of their text, well under it.
std::uint64_t largest_term_index_file(std::span<const std::string_view> passages);

inline std::uint64_t read_varint(const char*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

template <typename F>
void for_each_posting(const TermIndex& index, std::size_t term, RowRange rows, F&& f) {
  const char* p = index.postings.data() + index.starts[term];
  const char* const end = index.postings.data() + index.starts[term + 1];
  std::size_t passage = 0;
  bool first = true;
  while (p < end) {
    // Most postings are one byte: a small gap and no count.
    const std::uint64_t v =
        static_cast<unsigned char>(*p) < 0x80 ? static_cast<unsigned char>(*p++) : read_varint(p);
    passage += (v >> 1) + (first ? 0 : 1);
    first = false;
    const std::uint32_t count = (v & 1) ? static_cast<std::uint32_t>(read_varint(p)) : 1;
    if (passage >= rows.end) return;
    if (passage >= rows.begin) f(passage, count);
  }
}
