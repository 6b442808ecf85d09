#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "corpus/passages.hpp"
#include "retrieval/row_range.hpp"
#include "retrieval/term_index.hpp"
#include "text/question.hpp"
#include "text/word_sequence.hpp"

// A question as the offline search asks each book's index.
struct OfflineAsk {
  Question question;
  std::vector<SoughtTerm> terms;  // question_terms()
  WordSequence words;             // all its words in order, for runs of them
};

OfflineAsk offline_ask(std::string_view question, const QuestionOptions& options = {});

// A passage holding this many of the question's words one after another quotes the text: it
// comes before every passage that does not, and one holding more of them before one holding
// fewer.
inline constexpr std::size_t PHRASE_WORDS = 3;
// How many of the index's best passages are read again, for their runs and what they answer.
inline constexpr std::size_t RESCORED_ROWS = 32;
// A passage answers too little of a question below this share of its weight (each of its words
// weighed by its rarity in the book), and is not a source; nor is one that answers none of its
// words (only their 3-grams).
inline constexpr double MIN_ANSWERED = 0.1;

// The best k passages of the book with that index, within scope, best first: by the index's
// BM25 score, those that quote the question first; a passage that answers too little of the
// question is left out.
std::vector<std::size_t> best_offline_passages(const TermIndex& index, const PassageList& passages,
                                               const OfflineAsk& ask, std::size_t k,
                                               RowRange scope = {});
