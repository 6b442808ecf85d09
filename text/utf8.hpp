#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Offset of the first byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences are all invalid), or nullopt.
std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

// Decodes the code point at p and advances p past it. The input must be valid UTF-8.
inline char32_t decode_utf8(const char*& p) {
  const auto b0 = static_cast<unsigned char>(*p++);
  if (b0 < 0x80) return b0;
  auto next = [&p] { return static_cast<unsigned char>(*p++) & 0x3Fu; };
  if (b0 < 0xE0) return ((b0 & 0x1Fu) << 6) | next();
  if (b0 < 0xF0) {
    const char32_t c1 = next();
    return ((b0 & 0x0Fu) << 12) | (c1 << 6) | next();
  }
  const char32_t c1 = next();
  const char32_t c2 = next();
  return ((b0 & 0x07u) << 18) | (c1 << 12) | (c2 << 6) | next();
}

// Appends the UTF-8 bytes of code point c.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// Steps back from end to the start of the last code point before it. The input must be valid.
inline const char* previous_code_point(const char* begin, const char* end) {
  do {
    --end;
  } while (end > begin && (static_cast<unsigned char>(*end) & 0xC0u) == 0x80u);
  return end;
}

std::size_t count_code_points(std::string_view valid_utf8);
