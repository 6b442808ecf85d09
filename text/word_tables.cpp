/*
 * Turns the tab-separated tables built into the program into lists of words, once per process. The
 * first call of word_tables() runs read_tables(), which puts each table through table_lines() and
 * adds the checks that table needs; a malformed line throws instead of being skipped.
 */
#include "text/word_tables.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "text/words.hpp"

extern const char* const FALSE_FRIENDS_TSV;
extern const char* const ABBREVIATIONS_TSV;
extern const char* const RELATED_WORDS_TSV;

namespace {

std::vector<WordPair> pairs_of(const std::vector<WordsFor>& lines) {
  std::vector<WordPair> pairs;
  for (const auto& l : lines) {
    if (l.words.size() != 1 || l.stand_for.size() != 1) {
      throw std::runtime_error("a false friend is one word and one word");
    }
    pairs.push_back({l.words[0], l.stand_for[0]});
  }
  // std::unique drops only neighbouring equals, so the sort must come first for repeated pairs to
  // go.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

WordTables read_tables() {
  WordTables t;
  t.false_friends = pairs_of(table_lines(FALSE_FRIENDS_TSV));
  t.abbreviations = table_lines(ABBREVIATIONS_TSV);
  for (const auto& a : t.abbreviations) {
    if (a.words.size() != 1) throw std::runtime_error("an abbreviation is one word");
  }
  t.related = table_lines(RELATED_WORDS_TSV);
  return t;
}

}  // namespace

std::vector<WordsFor> table_lines(const char* tsv) {
  std::vector<WordsFor> lines;
  std::string_view rest(tsv);
  while (!rest.empty()) {
    const std::size_t eol = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, eol);
    // A last line without a newline has eol equal to rest.size(); the min keeps remove_prefix()
    // within the view.
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab = line.find('\t');
    WordsFor l;
    if (tab != std::string_view::npos) {
      l.words = words_of(line.substr(0, tab));
      l.stand_for = words_of(line.substr(tab + 1));
    }
    if (l.words.empty() || l.stand_for.empty()) {
      throw std::runtime_error("a word table's line has not two sides: " + std::string(line));
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

const WordTables& word_tables() {
  // When read_tables() throws, the static stays uninitialised and the next call reads again;
  // concurrent first calls wait for one another.
  static const WordTables tables = read_tables();
  return tables;
}
