#include "retrieval/offline_ask.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "text/word_forms.hpp"
#include "text/words.hpp"

namespace {

// How many of the passages that may quote the question a book reads beside its best.
constexpr std::size_t MAX_RUN_READS = 64;
// A window of the question's words each held by more than one passage in COMMON_WINDOW (and more
// than MIN_COMMON_WINDOW) is a saying of the book ("אמר רבי יוחנן"), not what tells a quote's
// passage: its passages are not looked up, and it is taken to stand wherever the windows beside
// it do.
constexpr std::size_t COMMON_WINDOW = 50, MIN_COMMON_WINDOW = 2048;

struct Candidate {
  std::size_t row;
  double score;         // the index's, 0 for a passage found by its run alone
  std::size_t run = 0;  // the most of the question's words in a row it holds
  double answered = 0;  // the share of the question's weight it answers
  bool quotes = false;  // whether its run makes it a quote of the question
};

// How many of the question's words a passage must hold in a row to quote it: PHRASE_WORDS, or
// all of a question of two words ("ברכת המזון", "אורים ותמים").
std::size_t quoting_run(const OfflineAsk& ask) {
  const std::size_t n = ask.words.words.size();
  return n >= 2 ? std::min(PHRASE_WORDS, n) : PHRASE_WORDS;
}

// A passage that may hold PHRASE_WORDS of the question's words in a row, and the most it can
// hold: a run of n words has each word of three letters or more of n - PHRASE_WORDS + 1 windows
// of PHRASE_WORDS one after another.
struct RunCandidate {
  std::size_t row, most;
};

// Every passage of scope that has each indexed word of some window of the question's words (a
// window of shorter words only, not indexed behind prefixes, stands in every passage), the most
// first.
std::vector<RunCandidate> run_candidates(const TermIndex& index, const OfflineAsk& ask,
                                         RowRange scope) {
  const auto& words = ask.words.words;
  struct Streak {
    std::size_t last, length, longest;
  };
  std::unordered_map<std::size_t, Streak> streaks;
  for (std::size_t w = 0; w + PHRASE_WORDS <= words.size(); ++w) {
    std::vector<std::uint64_t> terms;
    std::size_t fewest = SIZE_MAX;
    for (std::size_t j = w; j < w + PHRASE_WORDS; ++j) {
      if (words[j].size() < MIN_INDEXED_STEM) continue;
      terms.push_back(term_of(WORD_TERM, words[j]));
      const std::ptrdiff_t t = index.term_at(terms.back());
      fewest = std::min<std::size_t>(fewest, t < 0 ? 0 : index.holding[t]);
    }
    if (fewest == 0) continue;  // a word no passage has: no run through this window
    if (terms.empty() || fewest > std::max(MIN_COMMON_WINDOW, index.passages() / COMMON_WINDOW)) {
      for (auto& [row, s] : streaks) {
        if (s.last + 1 == w) s = {w, s.length + 1, std::max(s.longest, s.length + 1)};
      }
      continue;
    }
    for (const auto row : passages_with_all(index, terms, scope)) {
      auto [at, added] = streaks.try_emplace(row, Streak{w, 1, 1});
      Streak& s = at->second;
      if (added) continue;
      s.length = s.last + 1 == w ? s.length + 1 : 1;
      s.last = w;
      s.longest = std::max(s.longest, s.length);
    }
  }
  std::vector<RunCandidate> out;
  for (const auto& [row, s] : streaks) out.push_back({row, s.longest + PHRASE_WORDS - 1});
  std::sort(out.begin(), out.end(), [](const RunCandidate& a, const RunCandidate& b) {
    return a.most != b.most ? a.most > b.most : a.row < b.row;
  });
  return out;
}

// What a passage's words hold of the question: its longest run of the question's words, and the
// asked words it answers.
void read_candidate(Candidate& c, const PassageList& passages, const OfflineAsk& ask,
                    QuestionMatcher& matcher, std::vector<double>& answered) {
  RunCounter run(ask.words);
  matcher.restart();
  std::fill(answered.begin(), answered.end(), 0.0);
  std::size_t i = 0;
  for_each_word(passages[c.row], [&](const std::u32string& w, std::size_t, std::size_t) {
    run.add(w);
    for (const auto& m : matcher.add(w, i)) {
      for (const auto a : ask.question.sought[m.sought].asks) {
        answered[a] = std::max(answered[a], m.strength);
      }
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

AskedWeights asked_weights(const TermIndex& index, const OfflineAsk& ask) {
  AskedWeights w;
  const double n = static_cast<double>(index.passages());
  for (std::size_t i = 0; i < ask.question.asked.size(); ++i) {
    const std::ptrdiff_t t = index.term_at(term_of(WORD_TERM, ask.question.asked[i]));
    const bool foreign = i < ask.foreign.size() && ask.foreign[i];
    const double held = t < 0 || foreign ? 0 : index.holding[t];
    w.rarity.push_back(std::log(1 + (n - held + 0.5) / (held + 0.5)));
    w.total += w.rarity.back();
  }
  return w;
}

bool before(const Candidate& a, const Candidate& b) {
  const bool qa = a.quotes, qb = b.quotes;
  if (qa != qb) return qa;
  if (qa && a.run != b.run) return a.run > b.run;
  if (a.score != b.score) return a.score > b.score;
  return a.row < b.row;
}

}  // namespace

void find_foreign_words(OfflineAsk& ask, std::span<const TermIndex* const> indexes) {
  std::vector<SoughtTerm> terms;
  ask.foreign.assign(ask.question.asked.size(), true);
  ask.held.assign(ask.question.asked.size(), 0);
  for (std::size_t a = 0; a < ask.question.asked.size(); ++a) {
    terms.clear();
    sought_terms(ask.question.asked[a], 1, false, terms);
    for (const TermIndex* index : indexes) {
      if (!index) continue;
      if (a == 0) ask.library_passages += index->passages();
      for (const auto& t : terms) {
        if (index->term_at(t.term) >= 0) ask.foreign[a] = false;
      }
      const std::ptrdiff_t t = index->term_at(terms.front().term);  // the word as written
      if (t >= 0) ask.held[a] += index->holding[t];
    }
  }
}

OfflineAsk offline_ask(std::string_view question, const QuestionOptions& options) {
  OfflineAsk ask{read_question(question, options), {}, word_sequence(question), {}, {}, 0};
  ask.terms = question_terms(ask.question);
  return ask;
}

std::vector<std::size_t> best_offline_passages(const TermIndex& index, const PassageList& passages,
                                               const OfflineAsk& ask, std::size_t k,
                                               RowRange scope) {
  if (k == 0 || ask.question.asked.empty() || index.passages() != passages.size()) return {};
  const TopK top = top_passages(index, ask.terms, scope, std::max(k, RESCORED_ROWS));
  const AskedWeights weights = asked_weights(index, ask);
  // A question whose words the texts never use are half or more of it speaks of what they do not;
  // one foreign word among others is most often a word mistyped, or one the texts spell otherwise.
  const auto foreign =
      static_cast<std::size_t>(std::count(ask.foreign.begin(), ask.foreign.end(), true));
  const bool any_foreign = foreign > 0 && 2 * foreign >= ask.question.asked.size();
  const double least = any_foreign ? FOREIGN_MIN_ANSWERED : MIN_ANSWERED;
  QuestionMatcher matcher(ask.question);
  std::vector<double> answered(ask.question.asked.size());
  std::vector<Candidate> kept;
  std::vector<std::size_t> quote_runs;  // of the passages kept that quote, longest first
  const std::size_t quoting = quoting_run(ask);
  auto read = [&](Candidate c) {
    read_candidate(c, passages, ask, matcher, answered);
    for (std::size_t a = 0; a < answered.size(); ++a) {
      c.answered += answered[a] * weights.rarity[a] / weights.total;
    }
    c.quotes = c.run >= quoting;
    const bool quotes = c.quotes;
    const std::size_t core_passages =
        std::min(CORE_PASSAGES, std::max<std::size_t>(1, ask.library_passages / CORE_SHARE));
    bool core = !any_foreign;
    for (std::size_t a = 0; a < answered.size() && !core; ++a) {
      core = answered[a] == 1 && ask.held[a] >= core_passages;
    }
    if (quotes || (c.answered >= least && c.answered > 0 && core)) kept.push_back(c);
    if (quotes) {
      quote_runs.insert(
          std::upper_bound(quote_runs.begin(), quote_runs.end(), c.run, std::greater<>()), c.run);
    }
  };
  std::unordered_set<std::size_t> read_rows;
  for (std::size_t i = 0; i < top.size; ++i) {
    read({top.best[i].row, top.best[i].score});
    read_rows.insert(top.best[i].row);
  }
  // The passages that may quote the question, the longest they can first: once k passages kept
  // quote it at least as long as the next could, no passage left can come before them. Only
  // their runs count (a passage that does not quote the question is not one of these), and at
  // most MAX_RUN_READS are read: past them, a window of words common in the book is a saying
  // the question shares with hundreds of passages, not a quote of one.
  std::size_t runs_read = 0;
  for (const RunCandidate& r : run_candidates(index, ask, scope)) {
    if (quote_runs.size() >= k && quote_runs[k - 1] >= r.most) break;
    if (runs_read == MAX_RUN_READS) break;
    if (!read_rows.insert(r.row).second) continue;
    ++runs_read;
    const std::size_t run = longest_run(passages[r.row], ask.words, ask.words.words.size());
    if (run < PHRASE_WORDS) continue;
    kept.push_back({r.row, 0, run, 0, true});
    quote_runs.insert(std::upper_bound(quote_runs.begin(), quote_runs.end(), run, std::greater<>()),
                      run);
  }
  std::sort(kept.begin(), kept.end(), before);
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < kept.size() && i < k; ++i) rows.push_back(kept[i].row);
  return rows;
}
