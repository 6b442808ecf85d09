#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Words in order, as words are read (words.hpp), looked for in a passage one after another. A
// word of the passage stands for one of the sequence as stands_for() says: when it is that word,
// or that word behind one or two prefix letters (ו ה ב כ ל מ ש), "וקורין" for "קורין", but not
// a false friend.
// Looks a word up by a view of it, so that a passage's word is hashed where it lies.
struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::u32string_view w) const {
    return std::hash<std::u32string_view>{}(w);
  }
};

// Every run of consecutive words of the sequence, as a suffix automaton over the numbers of its
// distinct words: a state stands for the runs that end at the same places of the sequence, and
// its link for the longest of their shorter ends that ends elsewhere too. A passage is read
// against it in one pass whatever the sequence's words repeat: a word of "לא" a thousand times
// over moves one state, not a thousand.
struct RunAutomaton {
  struct State {
    std::uint32_t length = 0;                                   // of its longest run
    std::uint32_t link = 0;                                     // the root's own is itself
    std::vector<std::pair<std::uint32_t, std::uint32_t>> next;  // (word, state), by word
    std::uint32_t enter = 0, leave = 0;  // its span in a walk of the tree of links
  };
  std::vector<State> states{State{}};  // the root, the empty run, first

  // The state after one more word, or 0 when no run goes on with it.
  std::uint32_t step(std::uint32_t state, std::uint32_t word) const;
  // Whether every run of a is an end of each run of b (a is b or above it in the tree of links).
  bool ends_of(std::uint32_t a, std::uint32_t b) const {
    return states[a].enter <= states[b].enter && states[b].leave <= states[a].leave;
  }
};

struct WordSequence {
  std::vector<std::u32string> words;
  // The number of each distinct word: a passage's word is looked up, not compared with each of
  // them (a question may have hundreds).
  std::unordered_map<std::u32string, std::uint32_t, WordHash, std::equal_to<>> numbers;
  RunAutomaton runs;
  // A bit for each length (up to 63) and for each first letter (mod 64) of its words: most of a
  // passage's words are none of them, and need no look-up.
  std::uint64_t lengths = 0, firsts = 0;
};

WordSequence word_sequence(std::string_view text);

// Reads a passage's words one by one (as for_each_word() gives them) and keeps the most
// consecutive words of the sequence that the words so far hold one after another.
struct RunCounter {
  // A run of the sequence that the passage's last words hold: its state and its length.
  struct Run {
    std::uint32_t state, length;
  };

  const WordSequence& sequence;
  // The runs that end at the last word, none an end of another: one, unless a word of the passage
  // stands for two of the sequence's ("ולא" for "ולא" and for "לא").
  std::vector<Run> ending;
  std::size_t longest = 0;

  explicit RunCounter(const WordSequence& s) : sequence(s) {}
  void add(const std::u32string& word);

 private:
  std::vector<Run> next_;  // reused between words
  void extend(Run run, std::uint32_t word);
};

// The most consecutive words of the sequence that the passage holds one after another, counted
// up to `enough` (the search stops once a run is that long).
std::size_t longest_run(std::string_view passage, const WordSequence& sequence, std::size_t enough);

// Whether the passage holds all the words of a non-empty sequence, one after another.
bool holds_sequence(std::string_view passage, const WordSequence& sequence);
