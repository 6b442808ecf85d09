#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Words in order, as the offline search reads a word (niqqud and cantillation dropped, final
// letters folded, geresh, gershayim and their ASCII stand-ins dropped, punctuation and line
// breaks between words), looked for in a passage one after another. A word of the passage stands
// for one of the sequence when it is that word, or that word behind one or two prefix letters
// (ו ה ב כ ל מ ש): "וקורין" holds "קורין".
// Looks a word up by a view of it, so that a passage's word is hashed where it lies.
struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::u32string_view w) const {
    return std::hash<std::u32string_view>{}(w);
  }
};

struct WordSequence {
  std::vector<std::u32string> words;
  // Where each word stands in words, highest first: a passage's word is looked up, not compared
  // with each of them (a question may have hundreds).
  std::unordered_map<std::u32string, std::vector<std::size_t>, WordHash, std::equal_to<>> at;
  // A bit for each length (up to 63) and for each first letter (mod 64) of its words: most of a
  // passage's words are none of them, and need no look-up.
  std::uint64_t lengths = 0, firsts = 0;
};

WordSequence word_sequence(std::string_view text);

// Reads a passage's words one by one (as for_each_offline_word() gives them) and keeps the most
// consecutive words of the sequence that the words so far hold one after another.
struct RunCounter {
  const WordSequence& sequence;
  // Per word of the sequence: the longest run that ends with it, and at which word of the passage
  // (from 1; a run that did not end at the previous word is over).
  std::vector<std::size_t> run, ended;
  std::size_t words = 0;
  std::size_t longest = 0;
  std::vector<std::size_t> matched;  // reused between words

  explicit RunCounter(const WordSequence& s)
      : sequence(s), run(s.words.size(), 0), ended(s.words.size(), 0) {}
  void add(const std::u32string& word);
};

// The most consecutive words of the sequence that the passage holds one after another, counted
// up to `enough` (the search stops once a run is that long).
std::size_t longest_run(std::string_view passage, const WordSequence& sequence, std::size_t enough);

// Whether the passage holds all the words of a non-empty sequence, one after another.
bool holds_sequence(std::string_view passage, const WordSequence& sequence);
