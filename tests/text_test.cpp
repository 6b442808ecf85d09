#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corpus/utf8.hpp"
#include "corpus/whitespace.hpp"

namespace {

TEST(Utf8, FindsFirstInvalidByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> bad;
  };
  const std::vector<Case> cases = {
      {"ascii", "abc", std::nullopt},
      {"hebrew and emoji", "שלום 😀 עולם", std::nullopt},
      {"edges of the range", "\xF4\x8F\xBF\xBF\xEE\x80\x80\xC2\x80", std::nullopt},
      {"overlong two bytes", "\xC0\x80", 0},
      {"overlong three bytes", "a\xE0\x80\x80", 1},
      {"overlong four bytes", "\xF0\x80\x80\x80", 0},
      {"surrogate", "ab\xED\xA0\x80", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"five-byte form", "\xF8\x88\x80\x80\x80", 0},
      {"lone continuation", "\x80", 0},
      {"truncated at end", "שלום\xE2\x82", 8},
      {"truncated inside",
       "\xE2\x82"
       "a",
       0},
      {"invalid byte", "שלום\xFF", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(find_invalid_utf8(c.bytes), c.bad) << c.name;
}

TEST(Utf8, CountsCodePoints) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  EXPECT_EQ(count_code_points("שָׁ"), 3u);  // letter with two points
  EXPECT_EQ(count_code_points("😀a"), 2u);
}

TEST(WhiteSpace, HoldsExactlyTheListedClasses) {
  for (char32_t c :
       {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,  0x85,
        0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF, 0x200B,
                     0x2027, 0x202A, 0x2060, 0xFEFF, 0x05D0, 0x05BE}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimsAndSplits) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \t\n ", "", {}},
      {"שלום", "שלום", {"שלום"}},
      {"\u00A0 אב  גד\u3000", "אב  גד", {"אב", "גד"}},
      {"\u2028x\u2029\u0085y\x1F", "x\u2029\u0085y", {"x", "y"}},
      {"\u200Bא\u200B", "\u200Bא\u200B", {"\u200Bא\u200B"}},
      {"\uFEFFא ב", "\uFEFFא ב", {"\uFEFFא", "ב"}},
      {"a\u202Fb\u205Fc", "a\u202Fb\u205Fc", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    const auto words = split_at_white_space(c.text);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words) << c.text;
  }
}

}  // namespace
