#include "text/word_forms.hpp"

#include <algorithm>
#include <bitset>
#include <vector>

#include "text/word_tables.hpp"
#include "text/words.hpp"

namespace {

// Words that ask, or speak of the one asking, and the words that only link. "מותר" or "צריך"
// in a question asks whether, not about the word.
constexpr const char* FUNCTION_WORDS[] = {
    "האם",   "מה",     "מהו",    "מהי",    "מהם",  "מהן",  "למה",  "מדוע", "איך",  "כיצד",
    "מי",    "מתי",    "אימתי",  "מאימתי", "כמה",  "איזה", "איזו", "אילו", "היכן", "איפה",
    "מנין",  "מניין",  "אני",    "אתה",    "את",   "לי",   "שלי",  "מותר", "צריך", "צריכים",
    "אפשר",  "יכול",   "יכולים", "של",     "על",   "אל",   "עם",   "או",   "גם",   "כי",
    "לא",    "ולא",    "זה",     "זו",     "זאת",  "הזה",  "הזאת", "יש",   "אין",  "כל",
    "אשר",   "הוא",    "היא",    "הם",     "הן",   "אותו", "אותה", "בו",   "בה",   "לו",
    "לה",    "ב",      "ל",      "ו",      "ה",    "ש",    "מ",    "כ",    "ועל",  "שעל",
    "אם",    "ואם",    "אבל",    "שלו",    "שלה",  "שלהם", "שלהן", "שלך",  "שלנו", "שלכם",
    "פירוש", "הפירוש", "פירושו", "נגד",    "כנגד", "רק",   "עוד",  "כך",   "כן",   "אז",
    "שם",    "פה"};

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

// A word's first and last letters and length, as one of 4,096 bits.
std::size_t shape_of(std::u32string_view word) {
  return word.empty() ? 0 : (word.front() * 31 + word.back() * 7 + word.size()) % 4096;
}

}  // namespace

bool is_false_friend(std::u32string_view word, std::u32string_view cut) {
  // Asked for every cut of every word of every passage indexed or read again: most words are
  // told apart by their first and last letters and length alone, the others by one number.
  struct Table {
    std::vector<std::uint64_t> pairs;
    std::bitset<4096> shapes;
  };
  static const Table table = [] {
    Table t;
    for (const WordPair& p : word_tables().false_friends) {
      t.pairs.push_back(pair_key(p.word, p.cut));
      t.shapes.set(shape_of(p.word));
    }
    std::sort(t.pairs.begin(), t.pairs.end());
    return t;
  }();
  return table.shapes.test(shape_of(word)) &&
         std::binary_search(table.pairs.begin(), table.pairs.end(), pair_key(word, cut));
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
  // A friend behind one more prefix letter is one too (for_each_cut()).
  return p < 2 || !is_false_friend(text_word.substr(1), word);
}

bool is_function_word(std::u32string_view word) {
  const auto& words = function_words();
  return std::binary_search(words.begin(), words.end(), word);
}
