#pragma once

#include <string>
#include <string_view>
#include <vector>

// The lines of passage that hold a word of the question (a piece between white space of at
// least three code points) anywhere, trimmed and joined by LF; the passage unchanged when no line
// does. Exact code-point matching: no case folding, normalisation or word boundaries.
std::string extract_relevant_sentences(std::string_view passage, std::string_view question);

// The words of a question that the filter looks for: pieces between white space of at least three
// code points, each once, in question order.
std::vector<std::string_view> question_words(std::string_view question);
