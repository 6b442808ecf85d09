#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/book_library.hpp"
#include "retrieval/compact_rows.hpp"
#include "retrieval/offline_ask.hpp"
#include "retrieval/row_range.hpp"
#include "retrieval/term_index.hpp"
#include "retrieval/top_k.hpp"

// One passage found: the book it is from, its text after the line filter and, when the book has
// its places file, where it stands (empty otherwise).
struct SourceRecord {
  std::string book;
  std::string text;
  std::string ref;     // "Berakhot 2a:1"
  std::string he_ref;  // "ברכות ב׳ ע״א:א׳"
};

inline constexpr std::size_t SINGLE_BOOK_K = 3;
inline constexpr std::size_t PER_BOOK_K = 2;

// How close the texts of some candidate passages are to the question the score was made for,
// one score each; higher is closer, and -infinity leaves the passage out (it shares no word with
// the question). length_ratios[i] is passage i's length in bytes against its book's average.
using TextScore = std::function<std::vector<double>(std::span<const std::string_view> passages,
                                                    std::span<const double> length_ratios)>;

// How questions are searched: by their vector (with a key), or without one by the books' term
// indexes (best_offline_passages()); and, where a ranking by vector only approximates a score
// that can be read from the text, by that score over its best RESCORED_ROWS passages.
struct QueryEmbedder {
  std::function<std::vector<double>(std::string_view question)> vector;  // empty: by the index
  std::function<TextScore(std::string_view question)> text_score;        // empty: vectors alone
};

// The best k of those rows of matrix by cosine similarity with q, best first. Large ranges are
// split over `threads` runs (0: the caller and every scan helper), on the program's scan helpers;
// each row is read once.
TopK top_rows(const Matrix& matrix, RowRange rows, std::span<const double> q, std::size_t k,
              std::size_t threads = 0);

// The best k rows of the book with those passages, within scope, best first: by vector (through
// the compact copy of matrix when there is one), then, with a text score, the best RESCORED_ROWS
// by vector ranked again by it.
std::vector<std::size_t> best_rows(const Matrix& matrix, const PassageList& passages,
                                   std::span<const double> q, const TextScore& score, std::size_t k,
                                   const CompactRows* compact = nullptr, RowRange scope = {});

// The record of a passage found: its text cut by the line filter for the question, and its place.
SourceRecord source_record(const BookLibrary& library, std::string_view book, std::size_t row,
                           std::string_view question);

// Up to 3 records of the book (of its rows within scope), best first.
std::vector<SourceRecord> search_single_book(const BookLibrary& library, const QueryEmbedder& embed,
                                             std::string_view question, std::string_view book,
                                             RowRange scope = {});

// Up to 2 records of each book, grouped by book in table order; one query vector for all.
std::vector<SourceRecord> search_all_books(const BookLibrary& library, const QueryEmbedder& embed,
                                           std::string_view question);
