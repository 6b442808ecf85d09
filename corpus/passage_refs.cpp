#include "corpus/passage_refs.hpp"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "corpus/content_hash.hpp"
#include "corpus/text_file.hpp"

namespace {

constexpr std::string_view HEADER_START = "#mekorot-places text-digest=";
// More than any passage's line of places takes (the longest of the texts' is 120 bytes): a
// larger file is not read into memory.
constexpr std::uint64_t MAX_PLACE_LINE = 4096;

// The size of a regular file; a folder or FIFO gives 0, for the read to refuse it as a text's.
std::uint64_t regular_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// Takes the header off the places, when there is one: the digest it names.
std::optional<std::uint64_t> take_header(std::string_view& text) {
  if (!text.starts_with(HEADER_START)) return std::nullopt;
  const std::size_t lf = text.find('\n');
  const std::string digits(text.substr(HEADER_START.size(), lf - HEADER_START.size()));
  text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  char* end = nullptr;
  const std::uint64_t digest = std::strtoull(digits.c_str(), &end, 16);
  if (digits.size() != 16 || end != digits.c_str() + digits.size()) return 0;  // matches none
  return digest;
}

// One entry per line; false when a line has no tab, or a place is empty.
bool split_lines(std::string_view text, PassageRefs& refs) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    const std::size_t tab = line.find('\t');
    if (tab == 0 || tab == std::string_view::npos || tab + 1 == line.size()) return false;
    refs.canonical.push_back(line.substr(0, tab));
    refs.hebrew.push_back(line.substr(tab + 1));
  }
  return true;
}

}  // namespace

std::uint64_t places_text_digest(std::span<const std::string_view> passages) {
  ContentHash hash;
  hash.add_word(passages.size());
  for (const std::string_view passage : passages) hash.add(passage);
  return hash.digest();
}

std::string places_header(std::uint64_t text_digest) {
  char line[PLACES_HEADER_BYTES + 1];
  std::snprintf(line, sizeof line, "%.*s%016" PRIx64 "\n", static_cast<int>(HEADER_START.size()),
                HEADER_START.data(), text_digest);
  return line;
}

PassageRefs load_passage_refs(const std::string& file_name,
                              std::span<const std::string_view> book) {
  if (!path_exists(file_name)) return {};
  const std::uint64_t largest = PLACES_HEADER_BYTES + book.size() * MAX_PLACE_LINE;
  if (const auto size = regular_size(file_name); size > largest) {
    std::cerr << "mekorot: " << file_name << " holds " << size << " bytes, more than places for "
              << book.size() << " passages can; its book answers without places" << std::endl;
    return {};
  }
  auto text = std::make_shared<const TextBuffer>(read_utf8_file(file_name));
  PassageRefs refs;
  refs.storage = text;
  std::string_view lines = text->view();
  const auto made_for = take_header(lines);
  if (made_for && *made_for != places_text_digest(book)) {
    std::cerr << "mekorot: " << file_name << " was made for another text of its book (was the "
              << "book imported again meanwhile?); its book answers without places" << std::endl;
    return {};
  }
  const std::size_t passages = book.size();
  if (!split_lines(lines, refs)) {
    std::cerr << "mekorot: " << file_name << " has a line without a place and its Hebrew form; "
              << "its book answers without places" << std::endl;
    return {};
  }
  if (refs.canonical.size() != passages) {
    std::cerr << "mekorot: " << file_name << " has " << refs.canonical.size()
              << " places but its book has " << passages
              << " passages; its book answers without places" << std::endl;
    return {};
  }
  return refs;
}
