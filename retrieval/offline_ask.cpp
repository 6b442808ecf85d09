#include "retrieval/offline_ask.hpp"

#include <algorithm>
#include <unordered_set>

#include "text/word_forms.hpp"
#include "text/words.hpp"

namespace {

// A window of the question's words whose passages are more than this is made of words too
// common to tell a quote (“אמר רב יהודה”): its passages are not all read.
constexpr std::size_t MAX_WINDOW_PASSAGES = 128;

struct Candidate {
  std::size_t row;
  double score;         // the index's, 0 for a passage found by its run alone
  std::size_t run = 0;  // the most of the question's words in a row it holds
  double answered = 0;  // the share of the question's weight it answers
};

// Every passage of scope that may hold PHRASE_WORDS of the question's words in a row: those that
// have each word of three letters or more of some window of that many.
std::vector<std::size_t> run_candidates(const TermIndex& index, const OfflineAsk& ask,
                                        RowRange scope) {
  std::unordered_set<std::size_t> seen;
  std::vector<std::size_t> rows;
  const auto& words = ask.words.words;
  for (std::size_t w = 0; w + PHRASE_WORDS <= words.size(); ++w) {
    std::vector<std::uint64_t> terms;
    std::size_t fewest = SIZE_MAX;
    for (std::size_t j = w; j < w + PHRASE_WORDS; ++j) {
      if (words[j].size() < MIN_INDEXED_STEM) continue;
      terms.push_back(term_of(WORD_TERM, words[j]));
      const std::ptrdiff_t t = index.term_at(terms.back());
      fewest = std::min<std::size_t>(fewest, t < 0 ? 0 : index.holding[t]);
    }
    if (terms.empty() || fewest == 0 || fewest > 16 * MAX_WINDOW_PASSAGES) continue;
    const std::vector<std::size_t> found = passages_with_all(index, terms, scope);
    if (found.size() > MAX_WINDOW_PASSAGES) continue;
    for (const auto r : found) {
      if (seen.insert(r).second) rows.push_back(r);
    }
  }
  return rows;
}

// What a passage's words hold of the question: its longest run of the question's words, and the
// asked words it answers.
void read_candidate(Candidate& c, const PassageList& passages, const OfflineAsk& ask,
                    QuestionMatcher& matcher, std::vector<bool>& answered) {
  RunCounter run(ask.words);
  matcher.restart();
  std::fill(answered.begin(), answered.end(), false);
  std::size_t i = 0;
  for_each_word(passages[c.row], [&](const std::u32string& w, std::size_t, std::size_t) {
    run.add(w);
    for (const auto& m : matcher.add(w, i)) {
      for (const auto a : ask.question.sought[m.sought].asks) answered[a] = true;
    }
    ++i;
  });
  c.run = run.longest;
}

// Each asked word's rarity in the book.
struct AskedWeights {
  std::vector<double> rarity;
  double total = 0;
};

AskedWeights asked_weights(const TermIndex& index, const Question& q) {
  AskedWeights w;
  const double n = static_cast<double>(index.passages());
  for (const auto& a : q.asked) {
    const std::ptrdiff_t t = index.term_at(term_of(WORD_TERM, a));
    const double held = t < 0 ? 0 : index.holding[t];
    w.rarity.push_back(std::log(1 + (n - held + 0.5) / (held + 0.5)));
    w.total += w.rarity.back();
  }
  return w;
}

bool before(const Candidate& a, const Candidate& b) {
  const bool qa = a.run >= PHRASE_WORDS, qb = b.run >= PHRASE_WORDS;
  if (qa != qb) return qa;
  if (qa && a.run != b.run) return a.run > b.run;
  if (a.score != b.score) return a.score > b.score;
  return a.row < b.row;
}

}  // namespace

OfflineAsk offline_ask(std::string_view question, const QuestionOptions& options) {
  OfflineAsk ask{read_question(question, options), {}, word_sequence(question)};
  ask.terms = question_terms(ask.question);
  return ask;
}

std::vector<std::size_t> best_offline_passages(const TermIndex& index, const PassageList& passages,
                                               const OfflineAsk& ask, std::size_t k,
                                               RowRange scope) {
  if (ask.question.asked.empty() || index.passages() != passages.size()) return {};
  const TopK top = top_passages(index, ask.terms, scope, std::max(k, RESCORED_ROWS));
  std::vector<Candidate> candidates;
  std::unordered_set<std::size_t> listed;
  for (std::size_t i = 0; i < top.size; ++i) {
    candidates.push_back({top.best[i].row, top.best[i].score});
    listed.insert(top.best[i].row);
  }
  for (const auto row : run_candidates(index, ask, scope)) {
    if (!listed.count(row)) candidates.push_back({row, 0});
  }
  const AskedWeights weights = asked_weights(index, ask.question);
  QuestionMatcher matcher(ask.question);
  std::vector<bool> answered(ask.question.asked.size());
  std::vector<Candidate> kept;
  for (Candidate& c : candidates) {
    read_candidate(c, passages, ask, matcher, answered);
    for (std::size_t a = 0; a < answered.size(); ++a) {
      if (!answered[a]) continue;
      c.answered += weights.rarity[a] / weights.total;
    }
    const bool quotes = c.run >= PHRASE_WORDS;
    if (quotes || (c.answered >= MIN_ANSWERED && c.answered > 0)) kept.push_back(c);
  }
  std::sort(kept.begin(), kept.end(), before);
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < kept.size() && i < k; ++i) rows.push_back(kept[i].row);
  return rows;
}
