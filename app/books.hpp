#pragma once

#include <array>
#include <string_view>

struct BookFile {
  std::string_view key;
  std::string_view file;
};

// Load order, and the order of every all-books answer.
inline constexpr std::array<BookFile, 5> BOOK_FILES{{
    {"rashi", "rashi.txt"},
    {"shulchan_aruch", "shulchan_aruch.txt"},
    {"rambam", "rambam.txt"},
    {"gemara", "gemara.txt"},
    {"tosafot", "tosafot.txt"},
}};
