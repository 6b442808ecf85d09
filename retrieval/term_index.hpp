#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/row_range.hpp"
#include "retrieval/top_k.hpp"

// The offline mode's index of a book: for each feature of its words (word_features(): their
// spelling forms and 3-grams), the passages that have it and how often, in passage order. It
// scores every passage of a scope exactly, with the weights the vectors of earlier versions gave
// the features and none of their collisions in 2,047 hashed dimensions, in a few megabytes where
// those vectors took gigabytes.
struct TermIndex {
  std::vector<std::uint64_t> digests;  // of each passage indexed (passage_digests())
  std::vector<std::uint32_t> words;    // how many words each passage has
  std::vector<std::uint64_t> terms;    // sorted
  std::vector<std::uint64_t> starts;   // of each term's postings, and the end of the last
  std::string postings;  // per term: a varint per passage, its gap and whether a count follows
  // Not stored: what each passage's length makes of K1 (length_norm()), and of a count of one.
  std::vector<double> norms, once;

  std::size_t passages() const { return words.size(); }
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

// The best k passages of rows for the question's features (question_features()): by the sum of
// each feature's weight in the passage (passage_feature_weight(), saturating in its count and
// normalised by the passage's words against the book's average); passages with none of them are
// left out. Ties go to the earlier passage.
TopK top_passages(const TermIndex& index, std::span<const std::uint64_t> question_features,
                  RowRange rows, std::size_t k);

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

// A bound on the size of the index file of these passages: each word of n letters gives at most
// n + 3 features, and each of those a term, its start and a posting of at most 6 bytes. Real
// indexes are about the size of their text, well under it.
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
