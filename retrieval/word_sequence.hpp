#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Words in order, as the built-in embedder reads a word (niqqud and cantillation dropped, final
// letters folded, geresh, gershayim and their ASCII stand-ins dropped, punctuation and line
// breaks between words), looked for in a passage one after another. A word of the passage stands
// for one of the sequence when it is that word, or that word behind one or two prefix letters
// (ו ה ב כ ל מ ש): "וקורין" holds "קורין".
struct WordSequence {
  std::vector<std::u32string> words;
};

WordSequence word_sequence(std::string_view text);

// The most consecutive words of the sequence that the passage holds one after another, counted
// up to `enough` (the search stops once a run is that long).
std::size_t longest_run(std::string_view passage, const WordSequence& sequence, std::size_t enough);

// Whether the passage holds all the words of a non-empty sequence, one after another.
bool holds_sequence(std::string_view passage, const WordSequence& sequence);
