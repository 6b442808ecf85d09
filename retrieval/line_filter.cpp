#include "retrieval/line_filter.hpp"

#include <algorithm>
#include <vector>

#include "text/utf8.hpp"
#include "corpus/whitespace.hpp"

std::vector<std::string_view> question_words(std::string_view question) {
  // Each word once: a repeated word cannot match a line its first use did not.
  std::vector<std::string_view> words;
  for (const auto word : split_at_white_space(question)) {
    if (count_code_points(word) > 2 && std::find(words.begin(), words.end(), word) == words.end()) {
      words.push_back(word);
    }
  }
  return words;
}

std::string extract_relevant_sentences(std::string_view passage, std::string_view question) {
  const std::vector<std::string_view> q_words = question_words(question);
  // Both texts are valid UTF-8, where a byte match of a whole word is a code-point match.
  std::string matched;
  bool any = false;
  std::size_t start = 0;
  while (start <= passage.size()) {
    const std::size_t lf = std::min(passage.find('\n', start), passage.size());
    const std::string_view line = passage.substr(start, lf - start);
    for (const auto word : q_words) {
      if (line.find(word) != std::string_view::npos) {
        if (any) matched += '\n';
        matched += trim_white_space(line);
        any = true;
        break;
      }
    }
    start = lf + 1;
  }
  return any ? matched : std::string(passage);
}
