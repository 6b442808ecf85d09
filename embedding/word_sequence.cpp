/*
 * Measures how many words of one text a passage holds in a row. word_sequence() indexes that text
 * once, and longest_run() feeds a passage's words, in order, to a RunCounter. The counter extends
 * or restarts a run at each matching place, and holds_sequence() asks for a run as long as the
 * sequence.
 */
#include "embedding/word_sequence.hpp"

#include <algorithm>
#include <functional>

#include "embedding/offline_features.hpp"

namespace {

constexpr std::u32string_view PREFIX_LETTERS = U"והבכלמש";
constexpr std::size_t MAX_PREFIXES = 2;

}  // namespace

WordSequence word_sequence(std::string_view text) {
  WordSequence sequence{offline_words(text), {}};
  for (std::size_t j = sequence.words.size(); j-- > 0;) {
    const std::u32string& w = sequence.words[j];
    sequence.at[w].push_back(j);
    sequence.lengths |= std::uint64_t{1} << std::min<std::size_t>(w.size(), 63);
    sequence.firsts |= std::uint64_t{1} << (w[0] % 64);
  }
  return sequence;
}

void RunCounter::add(const std::u32string& word) {
  ++words;
  // The words of the sequence this one stands for: itself, or itself without its prefix letters.
  matched.clear();
  for (std::size_t p = 0; p <= MAX_PREFIXES && p < word.size(); ++p) {
    if (p > 0 && PREFIX_LETTERS.find(word[p - 1]) == std::u32string_view::npos) break;
    const std::size_t length = std::min<std::size_t>(word.size() - p, 63);
    // The bits only rule words out: lengths from 63 up share one, so the map decides.
    if (!(sequence.lengths >> length & 1) || !(sequence.firsts >> (word[p] % 64) & 1)) continue;
    const auto found = sequence.at.find(std::u32string_view(word).substr(p));
    if (found != sequence.at.end())
      matched.insert(matched.end(), found->second.begin(), found->second.end());
  }
  // From the last word of the sequence back, so that run[j - 1] is still the previous word's.
  std::sort(matched.begin(), matched.end(), std::greater<>());
  for (const std::size_t j : matched) {
    // For the sequence "a b" and the passage "a x b", a ends at word 1 and b is word 3; 1 + 1 is
    // not 3, so b starts a new run of 1.
    const std::size_t before = j > 0 && ended[j - 1] + 1 == words ? run[j - 1] : 0;
    run[j] = before + 1;
    ended[j] = words;
    longest = std::max(longest, run[j]);
  }
}

std::size_t longest_run(std::string_view passage, const WordSequence& sequence,
                        std::size_t enough) {
  RunCounter counter(sequence);
  for_each_offline_word(passage, [&](const std::u32string& w) {
    if (counter.longest < enough) counter.add(w);
  });
  return std::min(counter.longest, enough);
}

bool holds_sequence(std::string_view passage, const WordSequence& sequence) {
  // Without the first test an empty sequence would match, 0 being equal to 0.
  return !sequence.words.empty() &&
         longest_run(passage, sequence, sequence.words.size()) == sequence.words.size();
}
