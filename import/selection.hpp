#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The rule that picks one book's titles from the export's index (import/selection.json).
struct BookRule {
  std::string book;
  std::vector<std::string> categories;  // element by element; a trailing '*' matches any rest
  std::string title;                    // one '*'
  bool tractate = false;                // the '*' of title names a tractate
  std::string order;                    // "own" or "tractate"
  std::string he_prefix;                // put before a Hebrew title that lacks it
};

// The rules, in the order of the book table.
const std::vector<BookRule>& selection_rules();

bool categories_match(const BookRule& rule, const std::vector<std::string>& categories);

// What the '*' of pattern stands for in text, or nullopt when text does not match.
std::optional<std::string> pattern_match(std::string_view pattern, std::string_view text);
