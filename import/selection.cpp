/*
 * Loads the rules that choose titles from JSON text built into the program, and tests names
 * against their patterns. categories_match applies pattern_match to a rule's categories and
 * discards the matched text.
 */
#include "import/selection.hpp"

#include <nlohmann/json.hpp>

extern const char* const SELECTION_JSON;

namespace {

std::vector<BookRule> parse_rules() {
  const auto json = nlohmann::json::parse(SELECTION_JSON);
  std::vector<BookRule> rules;
  // The keys read with at() are required and throw when absent; those read with value() fall back
  // to a default.
  for (const auto& book : json.at("books")) {
    rules.push_back(
        {book.at("book").get<std::string>(), book.at("categories").get<std::vector<std::string>>(),
         book.at("title").get<std::string>(), book.value("tractate", false),
         book.value("order", std::string("own")), book.value("he_prefix", std::string())});
  }
  return rules;
}

}  // namespace

const std::vector<BookRule>& selection_rules() {
  // Parsed at the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<BookRule> rules = parse_rules();
  return rules;
}

std::optional<std::string> pattern_match(std::string_view pattern, std::string_view text) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) {
    // An exact match yields an empty string, which is distinct from nullopt.
    return pattern == text ? std::optional<std::string>("") : std::nullopt;
  }
  const std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  // The length test stops head and tail from sharing characters: "ab*ba" must not match "aba".
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) {
    return std::nullopt;
  }
  return std::string(text.substr(head.size(), text.size() - head.size() - tail.size()));
}

bool categories_match(const BookRule& rule, const std::vector<std::string>& categories) {
  if (categories.size() != rule.categories.size()) return false;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    if (!pattern_match(rule.categories[i], categories[i])) return false;
  }
  return true;
}
