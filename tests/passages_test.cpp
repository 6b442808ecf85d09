/*
 * Checks how text becomes passages, first on strings in memory and then on whole files. The string
 * tests fix the two rules, where a passage ends and what counts as a line end; the file tests
 * write bytes into a temporary folder and expect load_corpus to give results that agree with both.
 * Failures come in two kinds: a missing file prints a line and yields no passages, while one that
 * cannot be read or is not UTF-8 throws an error naming the file and the cause.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corpus/passages.hpp"
#include "corpus/text_file.hpp"
#include "support/as_nobody.hpp"
#include "support/temp_dir.hpp"

namespace {

using Passages = std::vector<std::string>;

// Copies the elements into owned strings, so the results of split_passages and load_corpus compare
// with the same expected type and outlive the temporary list they came from.
template <class List>
Passages strings(const List& list) {
  return Passages(list.begin(), list.end());
}

TEST(SplitPassages, FollowsBlankLines) {
  struct Case {
    const char* name;
    std::string text;
    Passages expected;
  };
  // Only line feeds that touch separate passages: a line holding a space or a tab joins its
  // neighbours. Pieces that trim to nothing are dropped. In an escape such as \x1C the next
  // character must not be a hex digit, or it becomes part of the escape; the Hebrew letter ends
  // it.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only blank lines and spaces", "\n\n \n\n  \n\t", {}},
      {"one blank line", "א\n\nב", {"א", "ב"}},
      {"three line feeds", "א\n\n\nב", {"א", "ב"}},
      {"many line feeds", "א\n\n\n\n\n\nב\n\n", {"א", "ב"}},
      {"space-only line joins", "א\n \nב", {"א\n \nב"}},
      {"tab-only line joins", "א\n\t\nב", {"א\n\t\nב"}},
      {"inner text kept, ends trimmed", "  א  ב \n ג \n\n", {"א  ב \n ג"}},
      {"no-break and ideographic spaces trimmed", "\u00A0א\u3000\n\n\u2028ב\u0085", {"א", "ב"}},
      {"separators U+001C..U+001F trimmed", "\x1Cא\x1F", {"א"}},
      {"zero-width space kept", "\u200Bא\u200B", {"\u200Bא\u200B"}},
      {"byte-order mark kept", "\uFEFFא\n\nב", {"\uFEFFא", "ב"}},
  };
  for (const auto& c : cases) EXPECT_EQ(strings(split_passages(c.text)), c.expected) << c.name;
}

TEST(NormaliseLineEnds, TurnsCrLfAndLoneCrIntoLf) {
  struct Case {
    std::string in, out;
  };
  for (const auto& [in, out] : std::vector<Case>{{"a\r\nb", "a\nb"},
                                                 {"a\rb\r", "a\nb\n"},
                                                 {"\r\r\n\n", "\n\n\n"},
                                                 {"\n\r", "\n\n"},
                                                 {"plain", "plain"}}) {
    std::string text = in;
    // The text is rewritten in place and the new length returned, so the leftover tail must be cut
    // off: "a\r\nb" goes from 4 bytes to 3. In "\r\r\n\n" the ends are CR, CR LF and LF, hence
    // three line feeds.
    text.resize(normalise_line_ends(text.data(), text.size()));
    EXPECT_EQ(text, out);
  }
}

TEST(LoadCorpus, SplitsCrLfFileLikeLfFile) {
  TempDir dir;
  const std::string lf = "שורה א\nשורה ב\n\nקטע שני\n \nעוד\n\n\nסוף\n";
  std::string crlf, cr;
  for (char ch : lf) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    cr += ch == '\n' ? '\r' : ch;
  }
  write_file(dir / "lf.txt", lf);
  write_file(dir / "crlf.txt", crlf);
  write_file(dir / "cr.txt", cr);
  const Passages expected = {"שורה א\nשורה ב", "קטע שני\n \nעוד", "סוף"};
  EXPECT_EQ(strings(load_corpus((dir / "lf.txt").string())), expected);
  EXPECT_EQ(strings(load_corpus((dir / "crlf.txt").string())), expected);
  EXPECT_EQ(strings(load_corpus((dir / "cr.txt").string())), expected);
}

TEST(LoadCorpus, MissingFilePrintsItsLineAndYieldsNothing) {
  TempDir dir;
  const std::string name = (dir / "rashi.txt").string();
  testing::internal::CaptureStdout();
  const PassageList passages = load_corpus(name);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "❌ הקובץ " + name + " לא נמצא!\n");
  EXPECT_TRUE(passages.empty());
}

TEST(LoadCorpus, WhitespaceOnlyFileYieldsNothingAndPrintsNothing) {
  TempDir dir;
  write_file(dir / "blank.txt", "\n\n   \r\n\t\n");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(load_corpus((dir / "blank.txt").string()).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

void expect_load_error(const std::string& file, const std::string& needle) {
  try {
    load_corpus(file);
    // Without this a file that loads with no error would pass the check.
    ADD_FAILURE() << "no error for " << file;
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(file), std::string::npos) << message;
    EXPECT_NE(message.find(needle), std::string::npos) << message;
  }
}

TEST(LoadCorpus, UnreadableOrInvalidFilesThrowNamingTheFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.txt");
  expect_load_error((dir / "folder.txt").string(), "directory");

  // The offset is in bytes: four letters take 8, the two line feeds 2 and the next two letters 4,
  // so the lone lead byte is at 14.
  write_file(dir / "bad.txt", "שלום\n\nעו\xD7");  // truncated two-byte letter at offset 14
  expect_load_error((dir / "bad.txt").string(), "byte offset 14");
  // These three bytes would encode U+D800, a surrogate, which UTF-8 does not allow; the offset is
  // that of the first of them, after "ab".
  write_file(dir / "surrogate.txt", "ab\xED\xA0\x80");
  expect_load_error((dir / "surrogate.txt").string(), "byte offset 2");

  write_file(dir / "locked.txt", "text");
  ::chmod((dir / "locked.txt").c_str(), 0);
  {
    const AsNobody nobody(dir.path);  // root reads any file
    expect_load_error((dir / "locked.txt").string(), "Permission denied");
  }
}

TEST(LoadCorpus, LargeFileValidatesAcrossReadChunks) {
  // Sequences of 1 to 4 bytes land on every position of the read chunks' edges.
  TempDir dir;
  std::string text;
  while (text.size() < 1'500'000) text += "א😀b\n\nגד€\n\n";
  write_file(dir / "big.txt", text);
  const auto passages = load_corpus((dir / "big.txt").string());
  // One repeat is 18 bytes and holds two passages, so 83334 repeats make 1500012 bytes and 166668
  // passages.
  EXPECT_EQ(passages.size(), 2 * (text.size() / std::string("א😀b\n\nגד€\n\n").size()));

  // 1000001 is 11 bytes into a repeat (55555 * 18 = 999990), where a two-byte letter begins. An
  // offset inside a letter would not do: as with the truncated letter above, the error would be
  // placed at the letter's first byte.
  const std::size_t bad_at = 1'000'001;
  text[bad_at] = '\xFF';
  write_file(dir / "big.txt", text);
  expect_load_error((dir / "big.txt").string(), "byte offset " + std::to_string(bad_at));
}

}  // namespace
