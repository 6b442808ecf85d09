// Runs of a sequence's words in a passage, against a plain reading of every pair of places: words
// that repeat, runs that overlap themselves, a passage's word that stands for two of the
// sequence's words by its prefix letters.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "text/words.hpp"
#include "text/word_sequence.hpp"
#include "retrieval/quote_search.hpp"
#include "retrieval/term_index.hpp"

namespace {

bool stands_for(const std::u32string& text_word, const std::u32string& word) {
  if (text_word.size() < word.size() || text_word.size() > word.size() + 2) return false;
  const std::size_t prefixes = text_word.size() - word.size();
  for (std::size_t i = 0; i < prefixes; ++i) {
    if (std::u32string_view(U"והבכלמש").find(text_word[i]) == std::u32string_view::npos)
      return false;
  }
  return text_word.compare(prefixes, word.size(), word) == 0;
}

// The longest run by trying every place of the passage against every place of the sequence.
std::size_t plain_longest_run(const std::string& passage, const std::string& sequence) {
  const auto text = words_of(passage), words = words_of(sequence);
  std::size_t longest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (std::size_t j = 0; j < words.size(); ++j) {
      std::size_t k = 0;
      while (i + k < text.size() && j + k < words.size() && stands_for(text[i + k], words[j + k]))
        ++k;
      longest = std::max(longest, k);
    }
  }
  return longest;
}

std::string times(const std::string& words, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += words + " ";
  return out;
}

TEST(WordRuns, AsLongAsEveryPlaceTriedInTurnFinds) {
  struct Case {
    std::string sequence, passage;
    std::size_t longest;
  };
  const std::vector<Case> cases = {
      {"א ב א ב ג", "א ב א ב א ב ג", 5},  // the first try overlaps the match
      {"א ב א ב ג", "א ב א ב א ב א ג", 4},
      {"א א א ב", "א א א א א ב", 4},
      {"א א ב א א א ב", "א א ב א א ב א א א ב", 7},
      {"ב א ב א ב ב", "ב א ב א ב א ב ב", 6},
      {times("לא", 40) + "אמר", times("לא", 12) + "אמר " + times("לא", 5), 13},
      {times("לא", 40) + "אמר", times("ולא", 3) + "שלא אמר", 5},  // prefixes on repeated words
      {times("אמר", 30), times("אמר", 29), 29},
      {"ולא לא זה", "ולא ולא לא זה", 3},   // "ולא" stands for "ולא" and for "לא"
      {"לא ולא זה", "ולא ולא ולא זה", 3},  // and the other way round
      {"ולא לא לא", "וולא ולא ולא", 3},    // two prefixes, then one, then one
      {"א לא ולא", "ולא ולא ולא", 3},      // "ולא" stands for "א" too
      {"שלא לא ולא לא", "ושלא שלא וולא ולא", 4},
      {"קורין את שמע", "מאימתי וקורין ואת שמע בערבין", 3},
      {"וקורין את שמע", "קורין את שמע", 2},  // the sequence's own prefix must be there
      {"שמע", "ישמעאל שמעון", 0},
      {"א ב ג ד", "ד ג ב א", 1},
      {"", "א ב", 0},
  };
  for (const auto& c : cases) {
    const WordSequence s = word_sequence(c.sequence);
    EXPECT_EQ(plain_longest_run(c.passage, c.sequence), c.longest)
        << c.sequence << " / " << c.passage;
    EXPECT_EQ(longest_run(c.passage, s, 1000), c.longest) << c.sequence << " / " << c.passage;
    EXPECT_EQ(holds_sequence(c.passage, s), c.longest > 0 && c.longest == s.words.size())
        << c.sequence << " / " << c.passage;
  }
}

// Few words, each with and without prefix letters, so that runs repeat and overlap.
TEST(WordRuns, RandomSequencesOfFewWordsAgreeWithEveryPlaceTried) {
  const std::vector<std::string> pieces = {"א",  "ב",   "לא",  "ולא",  "שלא", "וולא",
                                           "בא", "ובא", "אמר", "ואמר", "לב",  "ולב"};
  std::mt19937 rng(5081);
  auto text_of = [&](std::size_t n, std::size_t kinds) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += pieces[rng() % kinds] + " ";
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::size_t kinds = 2 + rng() % (pieces.size() - 1);
    const std::string sequence = text_of(1 + rng() % 9, kinds);
    const std::string passage = text_of(rng() % 30, kinds);
    const WordSequence s = word_sequence(sequence);
    const std::size_t expected = plain_longest_run(passage, sequence);
    ASSERT_EQ(longest_run(passage, s, 1000), expected) << sequence << " / " << passage;
    const std::size_t enough = 1 + rng() % 4;
    ASSERT_EQ(longest_run(passage, s, enough), std::min(expected, enough))
        << sequence << " / " << passage;
    ASSERT_EQ(holds_sequence(passage, s), expected == s.words.size())
        << sequence << " / " << passage;
  }
}

// A quote searched through the term index finds what reading every passage finds, when its
// words repeat and when a passage has as many words as the quote and no more.
TEST(WordRuns, AQuoteOfRepeatedWordsThroughTheIndex) {
  const std::vector<std::string> texts = {
      "לא לא אמר",   "ולא לא ואמר",    "לא אמר",      "לא לא לא אמר לא", "אמר לא לא",
      "שלא שלא אמר", "לא לא לא לא לא", "אמר אמר אמר", "ואמר אמר אמר",    "אמר",
  };
  auto storage = std::make_shared<std::vector<std::string>>(texts);
  PassageList passages;
  for (const auto& t : *storage) passages.items.emplace_back(t);
  passages.storage = storage;
  BookLibrary library;
  library.all_chunks.emplace_back("gemara", passages);
  library.all_indexes.emplace_back(
      "gemara", std::make_shared<const TermIndex>(build_term_index(passages.items)));
  for (const std::string quote :
       {"לא לא אמר", "לא לא לא אמר", "אמר אמר אמר", "אמר אמר", "לא אמר", "אמר אמר אמר אמר"}) {
    std::size_t expected = 0;
    for (const auto& t : texts) expected += holds_sequence(t, word_sequence(quote));
    EXPECT_EQ(search_quote(library, quote, "gemara").total, expected) << quote;
  }
  EXPECT_EQ(search_quote(library, "לא לא אמר", "gemara").total, 4u);
  EXPECT_EQ(search_quote(library, "אמר אמר אמר", "gemara").total, 2u);
}

}  // namespace
