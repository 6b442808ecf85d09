#pragma once

#include <optional>
#include <string>
#include <vector>

struct ImportOptions {
  std::optional<std::string> from;     // a local copy laid out like the export; none: download
  std::vector<std::string> only;       // book keys; empty: all five
  std::vector<std::string> tractates;  // titles of tractates; empty: all
  std::string folder = ".";
  bool links = true;  // the links among the books, when they can have any
};

// Writes {book}.txt, {book}.refs and SOURCES.md into the folder for each book asked for, and
// links.tsv with the links among them from the export's links files. Every
// book is read and checked before anything is written, so bad input leaves the folder as it was.
// Throws std::runtime_error naming the file at fault.
void import_books(ImportOptions options);
