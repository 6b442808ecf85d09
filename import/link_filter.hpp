#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "import/link_places.hpp"

// A link between passages of two books: book_a before book_b in BOOK_FILES order.
struct BookLink {
  std::uint32_t book_a, at_a, book_b, at_b;
  std::uint32_t type;  // into FilteredLinks::types

  auto key() const { return std::tuple(book_a, at_a, book_b, at_b); }
};

// The links among the imported books that the export's links files give, and what was skipped.
struct FilteredLinks {
  std::vector<BookLink> links;     // by key, each pair of passages once
  std::vector<std::string> types;  // lower-cased, trimmed, without control characters
  std::size_t malformed = 0;       // rows that are not seven fields, or name no place
  std::size_t not_held = 0;        // rows naming a place of an imported title it has no passage at
  std::size_t too_wide = 0;        // rows that would link more than MAX_ROW_LINKS pairs
  std::string first_skipped;       // "links3.csv line 18" of the first row skipped
};

// A row that names whole works at both ends would link every passage of one to every passage
// of the other: millions of pairs that say nothing.
inline constexpr std::size_t MAX_ROW_LINKS = 4096;

// Reads the links files in turn (a few at once, each through a fixed buffer) and keeps each row
// whose two places lie in two different imported books, every pair of passages they cover, but
// the `commentary` rows between the Gemara and Rashi or Tosafot that the places already give.
// When the files link two passages more than once, the first row in file order keeps its type,
// but that a type replaces none. A malformed file throws std::runtime_error naming it.
FilteredLinks filter_links(const std::vector<std::string>& files, const LinkPlaces& places);

// The type as links.tsv holds it: lower-cased, each control character a space, trimmed.
std::string link_type(std::string_view connection_type);
