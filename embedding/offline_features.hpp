#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How the built-in offline mode reads Hebrew and Aramaic text: it ignores niqqud and
// cantillation, final letters, geresh and gershayim, one or two prefix letters, and full against
// defective spelling. Its vectors and its scoring of a passage's words both read text this way.

// The normalised words of text, as the offline mode sees them.
std::vector<std::u32string> offline_words(std::string_view text);

// Calls f(word) for each normalised word of text; the word's storage is reused between calls.
template <typename F>
void for_each_offline_word(std::string_view text, F&& f);

// The spellings under which two normalised words are the same word: its defective form (no ו or
// י inside it), and that of its stems with one or two prefix letters off while three letters stay.
// Two words match when they share one (the page marks words by the same rule).
std::vector<std::u32string> spelling_forms(const std::u32string& word);

// Words that ask, or speak of the one asking: a passage that has them is no closer to the
// question for it, and "מותר" or "צריך" in a question asks whether, not about the word. The page
// holds the same list.
inline constexpr const char* OFFLINE_QUESTION_WORDS[] = {
    "האם", "מה",  "מהו", "מהי",  "מהם",  "למה",    "מדוע", "איך",  "כיצד",
    "מי",  "מתי", "כמה", "איזה", "איזו", "אילו",   "היכן", "איפה", "אני",
    "אתה", "לי",  "שלי", "מותר", "צריך", "צריכים", "אפשר", "יכול", "יכולים"};

// Whether a normalised word only asks ("האם", "למה", "מותר", …): questions leave it out, and the
// page marks nothing for it.
bool is_question_word(const std::u32string& word);

// The features of one normalised word, appended to out: its spelling forms, and the character
// 3-grams of the word with boundary marks. Each is a 64-bit hash whose low two bits tell its kind.
void word_features(const std::u32string& word, std::vector<std::uint64_t>& out);

// The spelling forms of a word only, as features, appended to out (the first of
// word_features()).
void spelling_features(const std::u32string& word, std::vector<std::uint64_t>& out);

// The sorted features of a question's words, question words left out, each feature once.
std::vector<std::uint64_t> question_features(std::string_view question);

// The spelling forms (as features) of the question's words that the page marks: those of three
// letters or more, question words left out; sorted. A passage shares a word with the question
// when one of its words has one of them.
std::vector<std::uint64_t> question_word_forms(std::string_view question);

// How much a feature counts: a 3-gram says less than a whole word, and a word has many of them.
double feature_weight(std::uint64_t feature);

// A feature's weight in a passage where it occurs tf times, shaped like BM25's: saturating in tf,
// and normalised by the passage's length against its book's average (length_ratio).
double passage_feature_weight(std::uint64_t feature, double tf, double length_ratio);

// Its two parts: what the passage's length makes of K1 (the same for all its features), and the
// count saturated by it; passage_feature_weight() = feature_weight() * saturated_count(tf,
// length_norm(length_ratio)). Inline: the index calls them for millions of postings a question.
inline constexpr double BM25_K1 = 1.2, BM25_B = 0.75;
inline double length_norm(double length_ratio) {
  return BM25_K1 * (1 - BM25_B + BM25_B * length_ratio);
}
inline double saturated_count(double tf, double norm) { return tf * (BM25_K1 + 1) / (tf + norm); }

// The next code point of valid UTF-8 text as a word sees it (0: dropped, a space: between words).
char32_t decode_offline_char(const char*& p);

template <typename F>
void for_each_offline_word(std::string_view text, F&& f) {
  std::u32string word;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char32_t c = decode_offline_char(p);
    if (c == 0) continue;
    if (c == U' ') {
      if (!word.empty()) f(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) f(word);
}
