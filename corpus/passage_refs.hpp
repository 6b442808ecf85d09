#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where each passage of a book stands: its place in the export's canonical form
// ("Berakhot 2a:1") and in Hebrew ("ברכות ב׳ ע״א:א׳"), one per passage in passage order. Empty for
// a book without a places file.
struct PassageRefs {
  std::vector<std::string_view> canonical, hebrew;
  std::shared_ptr<const void> storage;

  bool empty() const { return canonical.empty(); }
};

// The digest a places file names its text by: of the passages as they are read from the text.
std::uint64_t places_text_digest(std::span<const std::string_view> passages);

// The first line of a places file made for the text of that digest; always of this length.
std::string places_header(std::uint64_t text_digest);
inline constexpr std::size_t PLACES_HEADER_BYTES = 45;

// The places file of a book ({book}.refs: a line per passage, canonical place, a tab, Hebrew
// place; first, when mekorot-import wrote it, places_header of its text). A missing file gives
// none; a file made for another text, whose lines do not match the book's passages, or larger
// than places for them can be (before it is read), is ignored with one line on stderr, so that no
// passage is shown with another's place. A file that cannot be read or is not UTF-8 throws.
PassageRefs load_passage_refs(const std::string& file_name,
                              std::span<const std::string_view> passages);
