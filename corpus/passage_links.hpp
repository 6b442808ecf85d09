#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/books.hpp"

// The links among the books' passages that mekorot-import keeps in links.tsv (a Gemara line and
// the halachot of the Rambam and the Shulchan Aruch that rule from it, and so on), each kept from
// both ends: per book, per passage where its links begin, then the passages it links to.
struct PassageLinks {
  struct Target {
    std::uint32_t at;    // the passage's position in its book
    std::uint32_t type;  // into types
    std::uint8_t book;   // the book's row in BOOK_FILES
  };
  // Per book row: per passage and one more, where its targets begin; empty for a book without
  // links.
  std::array<std::vector<std::uint32_t>, BOOK_FILES.size()> first;
  std::array<std::vector<Target>, BOOK_FILES.size()> targets;
  std::vector<std::string> types;  // as the file spells them, each once; may hold ""

  // The passages linked to that passage of that book, in book order, then by position.
  std::span<const Target> of(std::size_t book, std::size_t at) const {
    if (book >= first.size() || at + 1 >= first[book].size()) return {};
    return {targets[book].data() + first[book][at], targets[book].data() + first[book][at + 1]};
  }
};

// The row of a book key in BOOK_FILES, or BOOK_FILES.size().
std::size_t book_row(std::string_view key);

inline constexpr std::string_view LINKS_HEADER = "#mekorot-links 1";
inline constexpr std::uint64_t MAX_LINKS_FILE_BYTES = std::uint64_t{64} << 20;

// The links file at path, for the books' passages as they are now (books[r]: the passages of
// BOOK_FILES[r], empty when that book is not there). A missing file gives none; a damaged one (a
// header not LINKS_HEADER, a malformed line, an unknown book or one without its #text line, a
// position past its book, a link within one book, more than MAX_LINKS_FILE_BYTES) gives none with
// one line on stderr naming it; the links of a book whose #text digest is not that of its passages
// are left out with one line on stderr naming the file and the book. A FIFO or a folder in its
// place throws std::runtime_error naming it, as a file that cannot be read does.
PassageLinks load_passage_links(const std::string& path,
                                std::span<const std::span<const std::string_view>> books);
