#pragma once

#include <string>
#include <vector>

// The word tables built into the program (text/*.tsv), read as words are read.
struct WordPair {
  std::u32string word, cut;  // a word of the texts and a different word its prefix cut gives
  bool operator<(const WordPair& o) const { return word != o.word ? word < o.word : cut < o.cut; }
  bool operator==(const WordPair&) const = default;
};

// Words on one side of a table and the words they stand for on the other.
struct WordsFor {
  std::vector<std::u32string> words, stand_for;
};

struct WordTables {
  std::vector<WordPair> false_friends;  // sorted
  std::vector<WordsFor> abbreviations;  // an abbreviation (one word) and its expansion
  std::vector<WordsFor> related;        // everyday words and the texts' words for them
};

// Read once, at the first call.
const WordTables& word_tables();

// A table's lines: '#' lines and empty lines skipped, each other line split at its tab into
// the words of its two sides; a line without two sides of words throws std::runtime_error.
std::vector<WordsFor> table_lines(const char* tsv);
