#include "text/word_sequence.hpp"

#include <algorithm>

#include "text/word_forms.hpp"
#include "text/words.hpp"

namespace {

using Next = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Next::iterator find_next(Next& next, std::uint32_t word) {
  return std::lower_bound(next.begin(), next.end(), std::pair{word, std::uint32_t{0}});
}

void set_next(Next& next, std::uint32_t word, std::uint32_t state) {
  const auto at = find_next(next, word);
  if (at != next.end() && at->first == word) {
    at->second = state;
  } else {
    next.insert(at, {word, state});
  }
}

// The automaton made one word at a time; `last` is the state of the whole sequence so far.
void append_word(RunAutomaton& a, std::uint32_t& last, std::uint32_t word) {
  auto& s = a.states;
  const auto added = static_cast<std::uint32_t>(s.size());
  s.push_back({s[last].length + 1, 0, {}});
  std::uint32_t p = last;
  last = added;
  for (; a.step(p, word) == 0; p = s[p].link) {
    set_next(s[p].next, word, added);
    if (p == 0) return;
  }
  const std::uint32_t q = a.step(p, word);
  if (s[p].length + 1 == s[q].length) {
    s[added].link = q;
    return;
  }
  // q also stands for longer runs that end elsewhere: its shorter ones become a state of their
  // own, the end of both.
  const auto clone = static_cast<std::uint32_t>(s.size());
  s.push_back({s[p].length + 1, s[q].link, s[q].next});
  for (;; p = s[p].link) {
    if (a.step(p, word) != q) break;
    set_next(s[p].next, word, clone);
    if (p == 0) break;
  }
  s[q].link = clone;
  s[added].link = clone;
}

// Numbers the states in a walk of the tree of links, so that ends_of() is two comparisons.
void number_tree(RunAutomaton& a) {
  auto& s = a.states;
  std::vector<std::vector<std::uint32_t>> below(s.size());
  for (std::uint32_t i = 1; i < s.size(); ++i) below[s[i].link].push_back(i);
  std::vector<std::pair<std::uint32_t, std::size_t>> path{{0, 0}};
  std::uint32_t clock = 0;
  s[0].enter = clock++;
  while (!path.empty()) {
    auto& [state, child] = path.back();
    if (child == below[state].size()) {
      s[state].leave = clock++;
      path.pop_back();
      continue;
    }
    const std::uint32_t c = below[state][child++];
    s[c].enter = clock++;
    path.push_back({c, 0});
  }
}

}  // namespace

std::uint32_t RunAutomaton::step(std::uint32_t state, std::uint32_t word) const {
  const Next& next = states[state].next;
  const auto at = std::lower_bound(next.begin(), next.end(), std::pair{word, std::uint32_t{0}});
  return at != next.end() && at->first == word ? at->second : 0;
}

WordSequence word_sequence(std::string_view text) {
  WordSequence sequence;
  sequence.words = words_of(text);
  std::uint32_t last = 0;
  for (const std::u32string& w : sequence.words) {
    const auto [at, added] =
        sequence.numbers.try_emplace(w, static_cast<std::uint32_t>(sequence.numbers.size()));
    append_word(sequence.runs, last, at->second);
    sequence.lengths |= std::uint64_t{1} << std::min<std::size_t>(w.size(), 63);
    sequence.firsts |= std::uint64_t{1} << (w[0] % 64);
  }
  number_tree(sequence.runs);
  return sequence;
}

// The run goes on with the word, or the longest of its ends that can (the word alone at the
// least: it is one of the sequence's).
void RunCounter::extend(Run run, std::uint32_t word) {
  const RunAutomaton& a = sequence.runs;
  for (;;) {
    if (const std::uint32_t s = a.step(run.state, word)) {
      next_.push_back({s, run.length + 1});
      return;
    }
    if (run.state == 0) return;
    run.state = a.states[run.state].link;
    run.length = a.states[run.state].length;
  }
}

void RunCounter::add(const std::u32string& word) {
  next_.clear();
  // The words of the sequence this one stands for (stands_for()): itself, or itself without its
  // prefix letters.
  for (std::size_t p = 0; p <= MAX_PREFIXES && p < word.size(); ++p) {
    if (p > 0 && !is_prefix_letter(word[p - 1])) break;
    const std::size_t length = std::min<std::size_t>(word.size() - p, 63);
    if (!(sequence.lengths >> length & 1) || !(sequence.firsts >> (word[p] % 64) & 1)) continue;
    const auto found = sequence.numbers.find(std::u32string_view(word).substr(p));
    if (found == sequence.numbers.end()) continue;
    if (p > 0 && !stands_for(word, found->first)) continue;
    if (ending.empty()) extend({0, 0}, found->second);
    for (const Run run : ending) extend(run, found->second);
  }
  // A run that is an end of another that goes on (or the same run twice) is counted with it.
  const RunAutomaton& a = sequence.runs;
  const auto covers = [&](std::size_t i, std::size_t j) {
    const Run r = next_[i], o = next_[j];
    if (r.state != o.state) return a.ends_of(r.state, o.state);
    return r.length < o.length || (r.length == o.length && j < i);
  };
  ending.clear();
  for (std::size_t i = 0; i < next_.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < next_.size() && !covered; ++j) covered = j != i && covers(i, j);
    if (!covered) ending.push_back(next_[i]);
    longest = std::max<std::size_t>(longest, next_[i].length);
  }
}

std::size_t longest_run(std::string_view passage, const WordSequence& sequence,
                        std::size_t enough) {
  RunCounter counter(sequence);
  for_each_word(passage, [&](const std::u32string& w, std::size_t, std::size_t) {
    if (counter.longest < enough) counter.add(w);
  });
  return std::min(counter.longest, enough);
}

bool holds_sequence(std::string_view passage, const WordSequence& sequence) {
  return !sequence.words.empty() &&
         longest_run(passage, sequence, sequence.words.size()) == sequence.words.size();
}
