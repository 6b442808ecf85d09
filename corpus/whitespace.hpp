#pragma once

#include <string_view>
#include <vector>

// The one white-space set of the program, used to trim passages and lines and to split questions
// into words: Unicode's space separators (Zs), U+0009..U+000D, U+001C..U+001F, U+0085, U+2028 and
// U+2029. The zero-width space U+200B and the byte-order mark U+FEFF are not white space.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Both functions take valid UTF-8.
std::string_view trim_white_space(std::string_view text);
// Pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_at_white_space(std::string_view text);
