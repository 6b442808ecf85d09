#pragma once

#include <cinttypes>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/passage_links.hpp"
#include "corpus/passage_refs.hpp"

// The #text line of a links file for a book of those passages.
inline std::string links_text_line(std::string_view book,
                                   std::span<const std::string_view> passages) {
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016" PRIx64, places_text_digest(passages));
  return "#text " + std::string(book) + " " + digest + "\n";
}

struct LinkedBook {
  std::string_view key;
  std::span<const std::string_view> passages;
};

// A links file as mekorot-import writes one: its header, the #text lines of those books (in
// BOOK_FILES order), then the link lines as given.
inline std::string links_file_text(const std::vector<LinkedBook>& books, std::string_view links) {
  std::string text = std::string(LINKS_HEADER) + "\n";
  for (const LinkedBook& b : books) text += links_text_line(b.key, b.passages);
  return text + std::string(links);
}
