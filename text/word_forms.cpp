#include "text/word_forms.hpp"

#include <algorithm>
#include <vector>

#include "text/word_tables.hpp"
#include "text/words.hpp"

namespace {

// Words that ask, or speak of the one asking, and the words that only link. "מותר" or "צריך"
// in a question asks whether, not about the word.
constexpr const char* FUNCTION_WORDS[] = {
    "האם",  "מה",    "מהו",    "מהי",    "מהם", "מהן",  "למה",  "מדוע", "איך",  "כיצד",
    "מי",   "מתי",   "אימתי",  "מאימתי", "כמה", "איזה", "איזו", "אילו", "היכן", "איפה",
    "מנין", "מניין", "אני",    "אתה",    "את",  "לי",   "שלי",  "מותר", "צריך", "צריכים",
    "אפשר", "יכול",  "יכולים", "של",     "על",  "אל",   "עם",   "או",   "גם",   "כי",
    "לא",   "ולא",   "זה",     "זו",     "זאת", "הזה",  "הזאת", "יש",   "אין",  "כל",
    "אשר",  "הוא",   "היא",    "הם",     "הן",  "אותו", "אותה", "בו",   "בה",   "לו",
    "לה",   "ב",     "ל",      "ו",      "ה",   "ש",    "מ",    "כ",    "ועל",  "שעל",
    "אם",   "ואם",   "אבל",    "רק",     "עוד", "כך",   "כן",   "אז",   "שם",   "פה"};

const std::vector<std::u32string>& function_words() {
  static const std::vector<std::u32string> words = [] {
    std::vector<std::u32string> out;
    for (const char* w : FUNCTION_WORDS) {
      for (auto& r : words_of(w)) out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return words;
}

// A pair as one number: the word's hash, and its cut's length (a cut is the word's end).
std::uint64_t pair_key(std::u32string_view word, std::u32string_view cut) {
  return (std::hash<std::u32string_view>{}(word) << 2) | (word.size() - cut.size());
}

}  // namespace

bool is_false_friend(std::u32string_view word, std::u32string_view cut) {
  // Asked for every cut of every word a question's passages hold: a look-up of one number.
  static const std::vector<std::uint64_t> pairs = [] {
    std::vector<std::uint64_t> out;
    for (const WordPair& p : word_tables().false_friends) out.push_back(pair_key(p.word, p.cut));
    std::sort(out.begin(), out.end());
    return out;
  }();
  return std::binary_search(pairs.begin(), pairs.end(), pair_key(word, cut));
}

bool stands_for(std::u32string_view text_word, std::u32string_view word) {
  if (text_word == word) return true;
  if (text_word.size() <= word.size() || text_word.size() > word.size() + MAX_PREFIXES) {
    return false;
  }
  const std::size_t p = text_word.size() - word.size();
  if (text_word.substr(p) != word) return false;
  for (std::size_t i = 1; i <= p; ++i) {
    if (!is_prefix_letter(text_word[i - 1]) || is_false_friend(text_word, text_word.substr(i))) {
      return false;
    }
  }
  return true;
}

bool is_function_word(std::u32string_view word) {
  const auto& words = function_words();
  return std::binary_search(words.begin(), words.end(), word);
}
