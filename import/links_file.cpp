/*
 * Builds the whole links file as one string. A first pass over the links marks the books at either
 * end, so that digests are demanded and written for those books alone; the links then follow in
 * the order given.
 */
#include "import/links_file.hpp"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "corpus/books.hpp"

std::string links_file_text(const FilteredLinks& links,
                            const std::array<std::optional<std::uint64_t>, 5>& digests) {
  std::string text = "#mekorot-links 1\n";
  std::array<bool, BOOK_FILES.size()> linked{};
  for (const BookLink& link : links.links) linked[link.book_a] = linked[link.book_b] = true;
  for (std::size_t book = 0; book < BOOK_FILES.size(); ++book) {
    if (!linked[book]) continue;
    if (!digests[book]) throw std::logic_error("links to a book without its text's digest");
    char line[64];
    // Zero-padded to 16 hex digits, so 255 becomes 00000000000000ff. With the space, line feed and
    // NUL that is 19 bytes of the 64.
    std::snprintf(line, sizeof line, " %016" PRIx64 "\n", *digests[book]);
    text += "#text " + std::string(BOOK_FILES[book].key) + line;
  }
  for (const BookLink& link : links.links) {
    text += BOOK_FILES[link.book_a].key;
    text += '\t' + std::to_string(link.at_a) + '\t';
    text += BOOK_FILES[link.book_b].key;
    text += '\t' + std::to_string(link.at_b) + '\t';
    text += links.types[link.type];
    text += '\n';
  }
  return text;
}
