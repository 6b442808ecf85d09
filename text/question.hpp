#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/word_terms.hpp"

// A question as the search reads it: its words, and what it seeks — each of its words that is
// weighed (not one that only asks or links), an abbreviation's expansion or the abbreviation of
// its words (ק"ש / קריאת שמע), and the texts' words for its everyday words (חזן / שליח ציבור).

// What a related word counts against the question's own.
inline constexpr double RELATED_WEIGHT = 0.3;

struct Sought {
  std::vector<std::u32string> words;  // one word, or a phrase found as consecutive words
  double weight = 1;
  bool related = false;           // joined from the table of everyday words
  std::vector<std::size_t> asks;  // the question's weighed words it answers (into Question::asked)
};

struct Question {
  std::vector<std::u32string> words;  // every word, in order
  std::vector<std::u32string> asked;  // the weighed words, each once
  std::vector<Sought> sought;         // the asked words first, one each, then what joins them
};

struct QuestionOptions {
  bool abbreviations = true, related = true;  // the tables; off to measure them
};

Question read_question(std::string_view question, const QuestionOptions& options = {});

// The terms the index is asked for, each once at its highest weight, sorted by term. With
// trigrams, the 3-grams of the question's own words too.
std::vector<SoughtTerm> question_terms(const Question& question, bool trigrams = true);

// Which of the sought a text's words match, word by word: a word of the text matches a sought
// word when one of its forms (text_word_forms()) is among that word's (sought_terms()); a phrase
// matches on consecutive words.
class QuestionMatcher {
 public:
  struct Match {
    std::size_t sought, first;  // which sought, and the index of the first text word matching it
    double strength;            // 1 for the words as written, less for weaker forms (word_terms)
  };

  explicit QuestionMatcher(const Question& question);

  // The next word of a text, the index-th: the sought matched by the words ending at it.
  const std::vector<Match>& add(std::u32string_view word, std::size_t index);
  // Back to the start of a text.
  void restart();

 private:
  struct Form {
    std::uint64_t term;
    std::uint32_t sought, position;  // which sought, and which of its words
    double strength;
    bool operator<(const Form& o) const { return term < o.term; }
  };

  const Question& question_;
  std::vector<Form> forms_;  // sorted by term
  // Per sought phrase, of each of its first j + 1 words: how weakly the run of them that ends at
  // the last word matched (0: no such run).
  std::vector<std::vector<double>> runs_;
  std::vector<std::uint64_t> word_forms_;
  std::vector<std::vector<double>> hit_;  // per sought: how strongly this word matches each word
  std::vector<Match> found_;
  // A bit for each length (up to 63) and each last letter (mod 64) a matching word can have.
  std::uint64_t lengths_ = 0, last_letters_ = 0;
};
