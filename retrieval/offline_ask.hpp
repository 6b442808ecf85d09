#pragma once

#include <cstddef>
#include <span>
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
  std::vector<bool> foreign;      // of each asked word: whether no book has it in any form
  std::vector<std::size_t> held;  // of each asked word: how many passages of all books have it
  std::size_t library_passages = 0;
};

OfflineAsk offline_ask(std::string_view question, const QuestionOptions& options = {});

// Marks the asked words that none of the books' indexes has in any form but their 3-grams: a
// question that has them speaks, at least in part, of what the texts never do (a laptop, a
// vaccine), and a source must answer more of the rest of it.
void find_foreign_words(OfflineAsk& ask, std::span<const TermIndex* const> indexes);

// A passage holding this many of the question's words one after another (or both words of a
// question of two) quotes the text: it comes before every passage that does not, and one holding
// more of them before one holding fewer.
inline constexpr std::size_t PHRASE_WORDS = 3;
// How many of the index's best passages are read again, for their runs and what they answer.
inline constexpr std::size_t RESCORED_ROWS = 32;
// A passage answers too little of a question below this share of its weight (each of its words
// weighed by its rarity in the book, and by how strongly the passage has it: 1 as written, less
// for a weaker form), and is not a source; nor is one that answers none of its words (only their
// 3-grams). Of a question with foreign words (find_foreign_words()), those count as the rarest, a
// source must answer FOREIGN_MIN_ANSWERED of it, and one of its words as written that is no
// stranger to the texts either (held by CORE_PASSAGES passages of all books, or one in
// CORE_SHARE of a smaller library's, at least one): beside a word the
// texts never use, a word they use once or twice is most often another word spelt alike
// ("מחשב" of "משחק מחשב" is the one who thinks).
inline constexpr double MIN_ANSWERED = 0.1, FOREIGN_MIN_ANSWERED = 0.2;
inline constexpr std::size_t CORE_PASSAGES = 5, CORE_SHARE = 500;

// The best k passages of the book with that index, within scope, best first: by the index's
// BM25 score, those that quote the question first; a passage that answers too little of the
// question is left out.
std::vector<std::size_t> best_offline_passages(const TermIndex& index, const PassageList& passages,
                                               const OfflineAsk& ask, std::size_t k,
                                               RowRange scope = {});
