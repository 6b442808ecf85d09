/*
 * Measures how much of a word sequence a passage holds in unbroken order: the passage is read word
 * by word, and one row of running counts, one per sequence word, is updated for each.
 */
#include "retrieval/word_sequence.hpp"

#include <algorithm>

#include "embedding/offline_features.hpp"

namespace {

constexpr std::u32string_view PREFIX_LETTERS = U"והבכלמש";
constexpr std::size_t MAX_PREFIXES = 2;

bool stands_for(const std::u32string& text_word, const std::u32string& word) {
  if (text_word.size() < word.size() || text_word.size() > word.size() + MAX_PREFIXES) return false;
  const std::size_t prefixes = text_word.size() - word.size();
  for (std::size_t i = 0; i < prefixes; ++i) {
    if (PREFIX_LETTERS.find(text_word[i]) == std::u32string_view::npos) return false;
  }
  return std::equal(word.begin(), word.end(), text_word.begin() + prefixes);
}

}  // namespace

WordSequence word_sequence(std::string_view text) { return {offline_words(text)}; }

std::size_t longest_run(std::string_view passage, const WordSequence& sequence,
                        std::size_t enough) {
  const std::vector<std::u32string>& words = sequence.words;
  // run[j]: how many words of the sequence, ending at word j, the passage's last words hold.
  std::vector<std::size_t> run(words.size(), 0);
  std::size_t longest = 0;
  for_each_offline_word(passage, [&](const std::u32string& w) {
    if (longest >= enough) return;
    // Going down from the last word keeps run[j - 1] as the previous passage word left it. For the
    // sequence A B and the passage A B the row goes 1 0, then 0 2; going up would read a count
    // already overwritten.
    for (std::size_t j = words.size(); j-- > 0;) {
      run[j] = stands_for(w, words[j]) ? (j ? run[j - 1] : 0) + 1 : 0;
      longest = std::max(longest, run[j]);
    }
  });
  return std::min(longest, enough);
}

// An empty sequence is refused first, since its run of 0 would equal its size of 0.
bool holds_sequence(std::string_view passage, const WordSequence& sequence) {
  return !sequence.words.empty() &&
         longest_run(passage, sequence, sequence.words.size()) == sequence.words.size();
}
