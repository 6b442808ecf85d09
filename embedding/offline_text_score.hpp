#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "embedding/word_sequence.hpp"

// The offline vectors hash the thousands of features of a long passage into 2,047 dimensions,
// where they collide with the few a question has and blur its score. These are the scores without
// the blur, read from the passages' words, for a handful of candidates: the sum, over the
// question's features (question_features()), of their weight in the passage as its vector gives
// it (passage_feature_weight()), times how rare the feature is among the candidates.
// length_ratios[i] is passage i's length against its book's average. A passage that has none of
// word_forms (question_word_forms(): it shares no word with the question) scores -infinity. One
// that holds PHRASE_WORDS or more of the question's words one after another (a quote of the text)
// scores above every one that does not, and one that holds more of them above one that holds
// fewer.
inline constexpr std::size_t PHRASE_WORDS = 3;

struct OfflineQuestion {
  std::vector<std::uint64_t> features;    // question_features()
  std::vector<std::uint64_t> word_forms;  // question_word_forms()
  WordSequence words;                     // all its words, in order
};

OfflineQuestion offline_question(std::string_view question);

std::vector<double> offline_text_scores(const OfflineQuestion& question,
                                        std::span<const std::string_view> passages,
                                        std::span<const double> length_ratios);
