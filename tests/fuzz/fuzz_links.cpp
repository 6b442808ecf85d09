// Bytes of a links file (links.tsv), through the reader the program uses, for five books of a few
// passages each: links that stand between passages that are there, each kept from both ends, in
// order, each passage once; or none. The input is read as it is, and once more with each #text
// line naming its book's text, so that the link lines after them are reached too.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/passage_links.hpp"
#include "corpus/passage_refs.hpp"
#include "scratch_file.hpp"

namespace {

constexpr std::string_view TEXT_LINE = "#text ";

// Book r has r + 2 passages (none for Tosafot, which the links may still name).
const std::array<std::vector<std::string_view>, 5> BOOKS = {{
    {"א", "ב"},
    {"א", "ב", "ג"},
    {"א", "ב", "ג", "ד"},
    {"א", "ב", "ג", "ד", "ה"},
    {},
}};

std::array<std::span<const std::string_view>, 5> books() {
  std::array<std::span<const std::string_view>, 5> out;
  for (std::size_t r = 0; r < BOOKS.size(); ++r) out[r] = BOOKS[r];
  return out;
}

// The bytes with each #text line of a known book naming that book's text.
std::string naming(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
    const std::size_t space = line.find(' ', TEXT_LINE.size());
    const std::size_t row = line.starts_with(TEXT_LINE) && space != std::string_view::npos
                                ? book_row(line.substr(TEXT_LINE.size(), space - TEXT_LINE.size()))
                                : BOOK_FILES.size();
    if (row < BOOK_FILES.size()) {
      char digest[17];
      std::snprintf(digest, sizeof digest, "%016llx",
                    static_cast<unsigned long long>(places_text_digest(BOOKS[row])));
      out += std::string(line.substr(0, space + 1)) + digest;
    } else {
      out += line;
    }
    if (lf != std::string_view::npos) out += '\n';
  }
  return out;
}

bool listed(const PassageLinks& links, std::size_t book, std::size_t at, std::size_t to_book,
            std::size_t to_at, std::uint32_t type) {
  for (const auto& t : links.of(book, at)) {
    if (t.book == to_book && t.at == to_at) return t.type == type;
  }
  return false;
}

void check(const PassageLinks& links) {
  for (std::size_t book = 0; book < BOOKS.size(); ++book) {
    if (!links.first[book].empty() && links.first[book].size() != BOOKS[book].size() + 1) {
      std::abort();
    }
    for (std::size_t at = 0; at < BOOKS[book].size() + 2; ++at) {
      const auto targets = links.of(book, at);
      if (at >= BOOKS[book].size() && !targets.empty()) std::abort();
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto& t = targets[i];
        if (t.book >= BOOKS.size() || t.book == book || t.at >= BOOKS[t.book].size() ||
            t.type >= links.types.size()) {
          std::abort();
        }
        if (i > 0 && (targets[i - 1].book > t.book ||
                      (targets[i - 1].book == t.book && targets[i - 1].at >= t.at))) {
          std::abort();  // out of order, or a passage twice
        }
        if (!listed(links, t.book, t.at, book, at, t.type)) std::abort();  // one end only
      }
    }
  }
}

void read(const std::string& path, std::string_view bytes) {
  write_scratch(path, bytes);
  check(load_passage_links(path, books()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    std::cerr.rdbuf(nullptr);  // the reader's line for each file it leaves out
    return scratch_path("links.tsv");
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read(path, bytes);
  const std::string named = naming(bytes);
  if (named != bytes) read(path, named);
  return 0;
}
