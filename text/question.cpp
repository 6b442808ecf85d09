#include "text/question.hpp"

#include <algorithm>

#include "text/word_forms.hpp"
#include "text/word_tables.hpp"
#include "text/words.hpp"

namespace {

// Where the words of `phrase` stand one after another in words (each as stands_for() reads
// it): the index of the first of each run.
std::vector<std::size_t> runs_of(const std::vector<std::u32string>& words,
                                 const std::vector<std::u32string>& phrase) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + phrase.size() <= words.size(); ++i) {
    bool all = true;
    for (std::size_t j = 0; j < phrase.size() && all; ++j) {
      all = stands_for(words[i + j], phrase[j]);
    }
    if (all) at.push_back(i);
  }
  return at;
}

// The asked words (indexes into Question::asked) among words[first, first + n).
std::vector<std::size_t> asked_among(const Question& q, const std::vector<std::size_t>& asked_at,
                                     std::size_t first, std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = first; i < first + n; ++i) {
    if (asked_at[i] != SIZE_MAX) out.push_back(asked_at[i]);
  }
  (void)q;
  return out;
}

void add_table(Question& q, const std::vector<std::size_t>& asked_at,
               const std::vector<WordsFor>& table, double weight, bool related) {
  for (const WordsFor& line : table) {
    for (const std::size_t first : runs_of(q.words, line.words)) {
      auto asks = asked_among(q, asked_at, first, line.words.size());
      if (asks.empty()) continue;  // only words that ask or link: nothing was sought there
      q.sought.push_back({line.stand_for, weight, related, std::move(asks)});
    }
  }
}

// Both ways: the abbreviation for its words, and its words for the abbreviation.
std::vector<WordsFor> both_ways(const std::vector<WordsFor>& table) {
  std::vector<WordsFor> out = table;
  for (const auto& l : table) out.push_back({l.stand_for, l.words});
  return out;
}

}  // namespace

Question read_question(std::string_view text, const QuestionOptions& options) {
  Question q;
  q.words = words_of(text);
  std::vector<std::size_t> asked_at(q.words.size(), SIZE_MAX);
  for (std::size_t i = 0; i < q.words.size(); ++i) {
    const std::u32string& w = q.words[i];
    if (is_function_word(w)) continue;
    const auto seen = std::find(q.asked.begin(), q.asked.end(), w);
    asked_at[i] = seen - q.asked.begin();
    if (seen == q.asked.end()) {
      q.asked.push_back(w);
      q.sought.push_back({{w}, 1, false, {asked_at[i]}});
    }
  }
  const WordTables& tables = word_tables();
  if (options.abbreviations) add_table(q, asked_at, both_ways(tables.abbreviations), 1, false);
  if (options.related) add_table(q, asked_at, tables.related, RELATED_WEIGHT, true);
  return q;
}

std::vector<SoughtTerm> question_terms(const Question& question, bool trigrams) {
  std::vector<SoughtTerm> terms;
  for (std::size_t s = 0; s < question.sought.size(); ++s) {
    const Sought& sought = question.sought[s];
    // The 3-grams are of the question's own words: those of a table's words would find their
    // look-alikes.
    const bool own = s < question.asked.size();
    for (const auto& w : sought.words) {
      if (!is_function_word(w)) sought_terms(w, sought.weight, trigrams && own, terms);
    }
  }
  std::sort(terms.begin(), terms.end(), [](const SoughtTerm& a, const SoughtTerm& b) {
    return a.term != b.term ? a.term < b.term : a.weight > b.weight;
  });
  terms.erase(
      std::unique(terms.begin(), terms.end(),
                  [](const SoughtTerm& a, const SoughtTerm& b) { return a.term == b.term; }),
      terms.end());
  return terms;
}

QuestionMatcher::QuestionMatcher(const Question& question) : question_(question) {
  std::vector<SoughtTerm> terms;
  for (std::size_t s = 0; s < question.sought.size(); ++s) {
    const auto& words = question.sought[s].words;
    hit_.emplace_back(words.size(), 0.0);
    runs_.emplace_back(words.size(), 0.0);
    for (std::size_t p = 0; p < words.size(); ++p) {
      terms.clear();
      sought_terms(words[p], 1, false, terms);
      for (const auto& t : terms) {
        forms_.push_back(
            {t.term, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(p), t.weight});
      }
      // From the word's cut behind two prefix letters to the word behind two and spelt fuller.
      const std::size_t n = words[p].size();
      for (std::size_t l = n > MAX_PREFIXES ? n - MAX_PREFIXES : 0; l <= n + MAX_PREFIXES + 1;
           ++l) {
        lengths_ |= std::uint64_t{1} << std::min<std::size_t>(l, 63);
      }
      if (n > 0) last_letters_ |= std::uint64_t{1} << (words[p].back() % 64);
    }
  }
  std::sort(forms_.begin(), forms_.end());
}

void QuestionMatcher::restart() {
  for (auto& r : runs_) std::fill(r.begin(), r.end(), 0.0);
}

const std::vector<QuestionMatcher::Match>& QuestionMatcher::add(std::u32string_view word,
                                                                std::size_t index) {
  found_.clear();
  // A text's word matches a sought word only with its last letter (prefixes come off the front,
  // a spelling's letter from inside) and within a few letters of its length: most words of a
  // passage are neither, and are not hashed.
  const std::size_t length = std::min<std::size_t>(word.size(), 63);
  if (word.empty() || !(lengths_ >> length & 1) || !(last_letters_ >> (word.back() % 64) & 1)) {
    restart();
    return found_;
  }
  word_forms_.clear();
  text_word_forms(word, word_forms_);
  bool any = false;
  for (const auto f : word_forms_) {
    auto [b, e] = std::equal_range(forms_.begin(), forms_.end(), Form{f, 0, 0, 0});
    for (; b != e; ++b) {
      double& hit = hit_[b->sought][b->position];
      hit = std::max(hit, b->strength);
      any = true;
    }
  }
  if (!any) {
    restart();
    return found_;
  }
  for (std::size_t s = 0; s < runs_.size(); ++s) {
    std::vector<double>& hit = hit_[s];
    std::vector<double>& runs = runs_[s];
    // Every run of the phrase's first words that ends here, however the phrase repeats a word
    // ("בר בר חנה" in "בר בר בר חנה"): runs[j], the weakest match of a run of j + 1 words.
    for (std::size_t j = runs.size(); j-- > 0;) {
      const double before = j == 0 ? 1.0 : runs[j - 1];
      runs[j] = hit[j] > 0 && before > 0 ? std::min(before, hit[j]) : 0.0;
    }
    if (runs.back() > 0) found_.push_back({s, index + 1 - runs.size(), runs.back()});
    std::fill(hit.begin(), hit.end(), 0.0);
  }
  return found_;
}
