#include "embedding/offline_features.hpp"

#include <algorithm>

#include "corpus/utf8.hpp"

namespace {

// SPELLING: a word or its prefix-stripped stem, spelt defectively, so full and defective spellings
// meet.
enum Kind : std::uint64_t { SPELLING = 0, TRIGRAM = 1 };
constexpr double KIND_WEIGHT[] = {1.0, 0.2, 0.0, 0.0};
constexpr std::size_t MAX_PREFIXES = 2, MIN_STEM = 3;

constexpr char32_t PREFIXES[] = {U'ו', U'ה', U'ב', U'כ', U'ל', U'מ', U'ש'};

bool is_prefix(char32_t c) {
  return std::find(std::begin(PREFIXES), std::end(PREFIXES), c) != std::end(PREFIXES);
}

bool is_word_char(char32_t c) {
  if (c >= U'א' && c <= U'ת') return true;
  if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) return true;
  // Other scripts' letters count; Hebrew points, punctuation and symbols do not.
  return c >= 0xC0 && !(c >= 0x0590 && c <= 0x05FF) && !(c >= 0x2000 && c <= 0x2BFF) &&
         c != 0x3000 && c != 0xFEFF;
}

// What a code point becomes: 0 drops it, a space separates words.
char32_t normalised(char32_t c) {
  switch (c) {
    case U'ך':
      return U'כ';
    case U'ם':
      return U'מ';
    case U'ן':
      return U'נ';
    case U'ף':
      return U'פ';
    case U'ץ':
      return U'צ';
    case 0x05BE:  // maqaf joins words: split them
      return U' ';
    case 0x05F3:  // geresh, gershayim and their ASCII stand-ins belong to the word
    case 0x05F4:
    case U'\'':
    case U'"':
      return 0;
    default:
      break;
  }
  if (c >= 0x0591 && c <= 0x05C7 && c != 0x05C0 && c != 0x05C3 && c != 0x05C6) return 0;  // marks
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  return is_word_char(c) ? c : U' ';
}

// FNV-1a over code points, then mixed so that the low bits (the kind) and the top bit (a
// dimension's sign in the vectors) are as good as the rest.
struct FeatureHash {
  std::uint64_t h;
  explicit FeatureHash(Kind kind) : h(1469598103934665603ull ^ (kind * 0x9E3779B97F4A7C15ull)) {}
  void add(char32_t c) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::uint64_t done(Kind kind) const {
    std::uint64_t x = h;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return (x & ~std::uint64_t{3}) | kind;
  }
};

bool is_inner_vav_yod(const char32_t* s, std::size_t n, std::size_t i) {
  return i > 0 && i + 1 < n && (s[i] == U'ו' || s[i] == U'י');
}

// The defective form of s, hashed as it is made, with nothing allocated: words are hashed by the
// million.
std::uint64_t spelling_hash(const char32_t* s, std::size_t n) {
  FeatureHash h(SPELLING);
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_inner_vav_yod(s, n, i)) h.add(s[i]);
  }
  return h.done(SPELLING);
}

std::u32string without_inner_vav_yod(const char32_t* s, std::size_t n) {
  std::u32string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_inner_vav_yod(s, n, i)) out += s[i];
  }
  return out;
}

// How many prefix letters may come off the word: one or two, while three letters stay.
std::size_t strippable_prefixes(const std::u32string& word) {
  std::size_t p = 0;
  while (p < MAX_PREFIXES && word.size() >= p + 1 + MIN_STEM && is_prefix(word[p])) ++p;
  return p;
}

// The question words, normalised as the question's words are.
const std::vector<std::u32string>& normalised_question_words() {
  static const std::vector<std::u32string> words = [] {
    std::vector<std::u32string> out;
    for (const char* w : OFFLINE_QUESTION_WORDS) {
      for (auto& n : offline_words(w)) out.push_back(std::move(n));
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return words;
}

}  // namespace

char32_t decode_offline_char(const char*& p) { return normalised(decode_utf8(p)); }

std::vector<std::u32string> offline_words(std::string_view text) {
  std::vector<std::u32string> words;
  for_each_offline_word(text, [&](const std::u32string& w) { words.push_back(w); });
  return words;
}

bool is_question_word(const std::u32string& word) {
  const auto& words = normalised_question_words();
  return std::binary_search(words.begin(), words.end(), word);
}

std::vector<std::u32string> spelling_forms(const std::u32string& word) {
  // The word as written is not a form of its own: its defective form stands for it.
  std::vector<std::u32string> forms;
  for (std::size_t p = 0; p <= strippable_prefixes(word); ++p) {
    forms.push_back(without_inner_vav_yod(word.data() + p, word.size() - p));
  }
  return forms;
}

void spelling_features(const std::u32string& word, std::vector<std::uint64_t>& out) {
  for (std::size_t p = 0; p <= strippable_prefixes(word); ++p) {
    out.push_back(spelling_hash(word.data() + p, word.size() - p));
  }
}

void word_features(const std::u32string& word, std::vector<std::uint64_t>& out) {
  // Every extra feature of a long passage is noise for the others in the same dimensions: the
  // spelling forms, and the 3-grams, are all.
  spelling_features(word, out);
  // The 3-grams of "^word$".
  const std::size_t n = word.size() + 2;
  auto at = [&](std::size_t i) { return i == 0 ? U'^' : i == n - 1 ? U'$' : word[i - 1]; };
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    FeatureHash h(TRIGRAM);
    for (std::size_t j = i; j < i + 3; ++j) h.add(at(j));
    out.push_back(h.done(TRIGRAM));
  }
}

std::vector<std::uint64_t> question_features(std::string_view question) {
  std::vector<std::uint64_t> features;
  for_each_offline_word(question, [&](const std::u32string& w) {
    if (!is_question_word(w)) word_features(w, features);
  });
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  return features;
}

std::vector<std::uint64_t> question_word_forms(std::string_view question) {
  std::vector<std::uint64_t> forms, features;
  for_each_offline_word(question, [&](const std::u32string& w) {
    if (w.size() < MIN_STEM || is_question_word(w)) return;
    features.clear();
    word_features(w, features);
    for (const auto f : features) {
      if ((f & 3) == SPELLING) forms.push_back(f);
    }
  });
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

double feature_weight(std::uint64_t feature) { return KIND_WEIGHT[feature & 3]; }

double passage_feature_weight(std::uint64_t feature, double tf, double length_ratio) {
  return feature_weight(feature) * saturated_count(tf, length_norm(length_ratio));
}
