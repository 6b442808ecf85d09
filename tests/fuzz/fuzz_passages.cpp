// Bytes of a corpus file: passages, or the offset of the first invalid UTF-8 byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corpus/passages.hpp"
#include "corpus/text_file.hpp"
#include "text/utf8.hpp"
#include "corpus/whitespace.hpp"

namespace {

// A plain decoder to hold the fast validator to: the length of the valid sequence at i, or 0.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned c1 = b(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned c1 = b(i + 1);
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

std::optional<std::size_t> reference_invalid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = valid_sequence(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const auto invalid = find_invalid_utf8(text);
  if (invalid != reference_invalid(text)) std::abort();
  if (invalid) return 0;
  text.resize(normalise_line_ends(text.data(), text.size()));
  if (text.find('\r') != std::string::npos) std::abort();
  for (const std::string_view passage : split_passages(text)) {
    // Each passage is a non-empty, trimmed piece of the text holding no blank-line break.
    if (passage.empty() || passage.data() < text.data() ||
        passage.data() + passage.size() > text.data() + text.size() ||
        passage.find("\n\n") != std::string_view::npos || trim_white_space(passage) != passage) {
      std::abort();
    }
  }
  return 0;
}
