#include "embedding/offline_text_score.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>
#include <string>

#include "embedding/offline_features.hpp"

namespace {

// Most of a passage's features are not the question's: one bit of a small table tells so before
// a search of the question's features.
using FeatureFilter = std::bitset<4096>;

FeatureFilter filter_of(std::span<const std::uint64_t> question_features) {
  FeatureFilter seen;
  for (const auto f : question_features) seen.set((f >> 2) % seen.size());
  return seen;
}

// Above any score of words.
constexpr double PHRASE_RANK = 1e9;

// How often each of the question's features occurs in the passage, and how many of its words
// the passage holds one after another, in one reading of its words.
std::vector<unsigned> frequencies(std::span<const std::uint64_t> question_features,
                                  const FeatureFilter& seen, std::string_view passage,
                                  RunCounter& run) {
  std::vector<unsigned> tf(question_features.size(), 0);
  std::vector<std::uint64_t> features;
  for_each_offline_word(passage, [&](const std::u32string& w) {
    run.add(w);
    features.clear();
    word_features(w, features);
    for (const auto f : features) {
      if (!seen[(f >> 2) % seen.size()]) continue;
      const auto at = std::lower_bound(question_features.begin(), question_features.end(), f);
      if (at != question_features.end() && *at == f) ++tf[at - question_features.begin()];
    }
  });
  return tf;
}

// A feature that most candidates share (a common word of the question) tells them apart less
// than one that few have. Among a few dozen candidates the plain inverse document frequency
// swings too far on a count of one or two, so its square root is taken.
double rarity(double holding, double candidates) {
  return std::sqrt(std::log(1 + (candidates - holding + 0.5) / (holding + 0.5)));
}

}  // namespace

OfflineQuestion offline_question(std::string_view question) {
  return {question_features(question), question_word_forms(question), word_sequence(question)};
}

std::vector<double> offline_text_scores(const OfflineQuestion& question,
                                        std::span<const std::string_view> passages,
                                        std::span<const double> length_ratios) {
  const std::vector<std::uint64_t>& question_features = question.features;
  const std::vector<std::uint64_t>& word_forms = question.word_forms;
  const FeatureFilter seen = filter_of(question_features);
  std::vector<std::vector<unsigned>> tf;
  std::vector<std::size_t> runs;
  std::vector<double> holding(question_features.size(), 0);
  for (const auto p : passages) {
    RunCounter run(question.words);
    tf.push_back(frequencies(question_features, seen, p, run));
    runs.push_back(run.longest);
    for (std::size_t f = 0; f < holding.size(); ++f) holding[f] += tf.back()[f] > 0;
  }
  const double candidates = static_cast<double>(passages.size());
  std::vector<double> scores(passages.size(), 0.0);
  for (std::size_t f = 0; f < holding.size(); ++f) {
    if (holding[f] == 0) continue;
    const double weight = rarity(holding[f], candidates);
    for (std::size_t p = 0; p < passages.size(); ++p) {
      if (tf[p][f]) {
        scores[p] +=
            weight * passage_feature_weight(question_features[f], tf[p][f], length_ratios[p]);
      }
    }
  }
  // Question words of three letters or more are among the question's features.
  for (std::size_t p = 0; p < passages.size(); ++p) {
    bool shares = false;
    for (std::size_t f = 0; f < question_features.size() && !shares; ++f) {
      shares = tf[p][f] > 0 &&
               std::binary_search(word_forms.begin(), word_forms.end(), question_features[f]);
    }
    if (!shares) {
      scores[p] = -std::numeric_limits<double>::infinity();
    } else if (runs[p] >= PHRASE_WORDS) {
      scores[p] += PHRASE_RANK * static_cast<double>(runs[p]);
    }
  }
  return scores;
}
