// Bytes of a book's {book}.refs (a places file), through the reader the program uses, for a book
// of as many passages as the input has lines: a place and its Hebrew form for each passage,
// none, or std::runtime_error for a file that is not UTF-8. An input that begins with the header
// is read as it is and once more naming that book's text, so that the lines after a header are
// reached too.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/passage_refs.hpp"
#include "scratch_file.hpp"

namespace {

constexpr std::string_view HEADER_START = "#mekorot-places text-digest=";

// A passage for each line (after the header, when there is one).
std::vector<std::string> book_for(std::string_view bytes) {
  if (bytes.starts_with(HEADER_START)) {
    const std::size_t lf = bytes.find('\n');
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
  }
  std::size_t lines = 0;
  for (std::size_t at = 0; at < bytes.size(); ++lines) {
    const std::size_t lf = bytes.find('\n', at);
    at = lf == std::string_view::npos ? bytes.size() : lf + 1;
  }
  std::vector<std::string> book;
  for (std::size_t i = 0; i < lines; ++i) book.push_back("passage " + std::to_string(i));
  return book;
}

// The bytes with their header naming the book's text.
std::string naming(std::string_view bytes, std::span<const std::string_view> book) {
  std::string named(bytes);
  const std::string header = places_header(places_text_digest(book));
  if (named.starts_with(HEADER_START)) {
    const std::size_t lf = named.find('\n');
    named.replace(0, lf == std::string::npos ? named.size() : lf + 1, header);
  }
  return named;
}

void check(const PassageRefs& refs, std::span<const std::string_view> book) {
  if (refs.empty()) return;
  if (refs.canonical.size() != book.size() || refs.hebrew.size() != book.size() || !refs.storage) {
    std::abort();
  }
  for (std::size_t i = 0; i < book.size(); ++i) {
    const std::string_view canonical = refs.canonical[i], hebrew = refs.hebrew[i];
    if (canonical.empty() || hebrew.empty() || canonical.find_first_of("\t\n") != canonical.npos ||
        hebrew.find('\n') != hebrew.npos) {
      std::abort();
    }
  }
}

void read(const std::string& path, std::string_view bytes, std::span<const std::string_view> book) {
  write_scratch(path, bytes);
  try {
    check(load_passage_refs(path, book), book);
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    if (!places_header(0).starts_with(HEADER_START)) std::abort();  // the target knows the header
    std::cerr.rdbuf(nullptr);  // the reader's line for each file it leaves out
    return scratch_path("book.refs");
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> texts = book_for(bytes);
  const std::vector<std::string_view> book(texts.begin(), texts.end());
  read(path, bytes, book);
  const std::string named = naming(bytes, book);
  if (named != bytes) read(path, named, book);
  return 0;
}
