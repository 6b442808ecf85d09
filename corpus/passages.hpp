#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A book's passages in file order. The views point into storage, one buffer for the whole
// file, so that loading a large corpus makes no allocation per passage.
struct PassageList {
  std::vector<std::string_view> items;
  std::shared_ptr<const void> storage;

  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  std::string_view operator[](std::size_t i) const { return items[i]; }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
};

// Splits text (valid UTF-8, LF line ends) at every LF LF, left to right, trims each piece of
// white space and drops the empty ones. The views point into text.
std::vector<std::string_view> split_passages(std::string_view text);

// The passages of a corpus file. A missing file prints its status line and yields no passages;
// a file that cannot be read or is not UTF-8 throws.
PassageList load_corpus(const std::string& file_name);
