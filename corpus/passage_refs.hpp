#pragma once

#include <cstddef>
#include <memory>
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

// The places file of a book ({book}.refs: a line per passage, canonical place, a tab, Hebrew
// place). A missing file gives none; a file whose lines do not match the book's passages is
// ignored with one line on stderr, so that no passage is shown with another's place. A file that
// cannot be read or is not UTF-8 throws.
PassageRefs load_passage_refs(const std::string& file_name, std::size_t passages);
