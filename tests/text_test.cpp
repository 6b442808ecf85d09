/*
 * Pins down UTF-8 validation, code point counting and white space handling, with tables of inputs
 * beside the exact results wanted. Validation is checked twice: against hand-picked byte
 * sequences, then against Python's decoder on thousands of generated strings. Those strings travel
 * to a script as lines of hex, and its verdicts come back in the same order, so the two sides are
 * paired by position alone. The tests share no state, and the two that touch the disk work in
 * temporary folders.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corpus/text_file.hpp"
#include "text/utf8.hpp"
#include "corpus/whitespace.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(Utf8, FindsFirstInvalidByte) {
  struct Case {
    const char* name;
    std::string bytes;
    // Zero-based offset of the byte where the first bad sequence starts, counted in bytes and not
    // in letters; nullopt means the whole string is valid.
    std::optional<std::size_t> bad;
  };
  // A bad sequence is reported at its lead byte, even when a later byte is what breaks it: four
  // Hebrew letters take 8 bytes, so a cut-off sequence after them gives 8. The literal in
  // "truncated inside" is split because a hex escape would otherwise take in the following "a" as
  // another digit.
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

// Byte strings near the edges of UTF-8: valid text with bytes of the boundary values mixed in,
// short ones and ones long enough for the vector path of the validator.
std::vector<std::string> utf8_edge_strings(std::size_t count) {
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0,
                                 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  const std::string valid[] = {"a", " ", "\n", "א", "שלום", "\u05B0", "€", "😀", "\uFFFF"};
  // The fixed seed, with plain remainders in place of library distributions, gives the same
  // strings on each run, so a failure can be repeated.
  std::mt19937_64 random(20261216);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Every fourth string has 40 to 239 pieces, the others 1 to 8.
    const std::size_t pieces = i % 4 == 0 ? 40 + random() % 200 : 1 + random() % 8;
    std::string s;
    for (std::size_t p = 0; p < pieces; ++p) {
      // About one piece in three is a raw boundary byte. It may still land where it is legal, such
      // as 0x7F anywhere or 0x80 after 0xC2, so only the decoder can tell which strings are valid.
      if (random() % 3 == 0) {
        s += static_cast<char>(edges[random() % std::size(edges)]);
      } else {
        s += valid[random() % std::size(valid)];
      }
    }
    out.push_back(s);
  }
  return out;
}

// Python's decoder as the reference: the same verdict and the same first bad byte.
TEST(Utf8, AgreesWithPythonsDecoder) {
  if (std::system("/usr/bin/python3 -c pass 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  TempDir dir;
  const auto strings = utf8_edge_strings(20000);
  {
    // The inner scope closes the stream, so all lines are on disk before the script reads them.
    std::ofstream out(dir / "in.txt");
    for (const auto& s : strings) {
      // Hex keeps one string to a line even when it holds newlines or zero bytes. The bytes must
      // be unsigned: a negative char would widen to ffffff80, and the buffer would keep only "ff".
      for (const unsigned char c : s) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        out << hex;
      }
      out << '\n';
    }
  }
  write_file(dir / "check.py",
             "import sys\n"
             "for line in open(sys.argv[1]):\n"
             "    try:\n"
             "        bytes.fromhex(line.strip()).decode('utf-8')\n"
             "        print(-1)\n"
             "    except UnicodeDecodeError as e:\n"
             "        print(e.start)\n");
  const std::string command = "/usr/bin/python3 " + (dir / "check.py").string() + " " +
                              (dir / "in.txt").string() + " > " + (dir / "out.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream verdicts(dir / "out.txt");
  std::size_t invalid = 0;
  for (const auto& s : strings) {
    // Stays -2 if the output runs out early, which matches neither -1 (valid) nor an offset, so a
    // missing verdict fails the comparison.
    long expected = -2;
    verdicts >> expected;
    const auto ours = find_invalid_utf8(s);
    invalid += ours.has_value();
    ASSERT_EQ(ours ? static_cast<long>(*ours) : -1, expected) << "bytes of length " << s.size();
  }
  EXPECT_GT(invalid, strings.size() / 4);  // the mix really reaches both sides
  EXPECT_LT(invalid, strings.size());
}

// A file in another encoding is refused with the likely encoding and the command that converts
// it; a UTF-8 file with one bad byte gets no such guess.
TEST(Utf8, AFileInAnotherEncodingIsNamedWithItsConversion) {
  const struct {
    const char* name;
    std::string bytes;
    std::string hint;  // "" for none
  } cases[] = {
      {"UTF-16 with its byte-order mark", std::string("\xFF\xFE\xD0\x05\xD1\x05", 6),
       "it is UTF-16 (it starts with a byte-order mark): convert it with iconv -f UTF-16 -t "
       "UTF-8 "},
      {"ISO-8859-8 Hebrew", "\xF9\xEC\xE5\xED \xF2\xEC\xE9\xEB\xED\n",
       "it looks like the old Hebrew code page (ISO-8859-8 or Windows-1255): convert it with iconv "
       "-f WINDOWS-1255 -t UTF-8 "},
      {"UTF-8 Hebrew with one bad byte", "שלום עליכם\xFF", ""},
  };
  for (const auto& c : cases) {
    TempDir folder;
    const auto file = (folder / "gemara.txt").string();
    write_file(file, c.bytes);
    try {
      read_utf8_file(file);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("is not valid UTF-8"), std::string::npos) << message;
      if (c.hint.empty()) {
        EXPECT_EQ(message.find("iconv"), std::string::npos) << message;
      } else {
        // The hint ends in a space, so the path follows directly, and the converted text goes to a
        // second file beside the original.
        EXPECT_NE(message.find(c.hint + file + " > " + file + ".utf8"), std::string::npos)
            << message;
      }
    }
  }
}

TEST(Utf8, CountsCodePoints) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  EXPECT_EQ(count_code_points("שָׁ"), 3u);  // letter with two points
  // The emoji takes four bytes but counts once, so five bytes give 2.
  EXPECT_EQ(count_code_points("😀a"), 2u);
}

TEST(WhiteSpace, HoldsExactlyTheListedClasses) {
  for (char32_t c :
       {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,  0x85,
        0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Mostly the direct neighbours of the accepted values, such as 0x1B and 0x21 around 0x1C to
  // 0x20, plus zero-width characters, which must not count as white space.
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
  // Trimming leaves inner runs untouched, while splitting treats a run as one separator and yields
  // no empty words: the double space between two words survives the first and vanishes in the
  // second.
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
