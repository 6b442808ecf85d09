#pragma once

#include <array>
#include <string_view>

struct BookFile {
  std::string_view key;
  std::string_view file;
  std::string_view name;  // in Hebrew, as the page shows it
};

// Load order, and the order of every all-books answer.
inline constexpr std::array<BookFile, 5> BOOK_FILES{{
    {"rashi", "rashi.txt", "רש\"י"},
    {"shulchan_aruch", "shulchan_aruch.txt", "שולחן ערוך"},
    {"rambam", "rambam.txt", "רמב\"ם"},
    {"gemara", "gemara.txt", "גמרא"},
    {"tosafot", "tosafot.txt", "תוספות"},
}};
