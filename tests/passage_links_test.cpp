// The reader of links.tsv: a valid file from both ends, each kind of damage, a book imported again
// since the links were made, and what may stand in the file's place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus/passage_links.hpp"
#include "support/links_file.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::vector<std::string_view> SHULCHAN_ARUCH = {"סעיף א", "סעיף ב"};
const std::vector<std::string_view> RAMBAM = {"הלכה א", "הלכה ב", "הלכה ג"};
const std::vector<std::string_view> GEMARA = {"שורה א", "שורה ב", "שורה ג", "שורה ד"};

// The books in BOOK_FILES order: no Rashi, no Tosafot.
std::array<std::span<const std::string_view>, 5> books() {
  // The index in this array is the book number that links.of takes and BOOK_FILES is read by: 1
  // shulchan_aruch, 2 rambam, 3 gemara. The empty spans hold numbers 0 and 4; dropping the first
  // would shift every book after it.
  return {std::span<const std::string_view>(), SHULCHAN_ARUCH, RAMBAM, GEMARA,
          std::span<const std::string_view>()};
}

// Called with "", this gives a sound beginning of a file to which a case appends its damaged line.
// Rashi gets no #text line, which one of those cases relies on.
std::string with_texts(std::string_view links) {
  return links_file_text(
      {{"shulchan_aruch", SHULCHAN_ARUCH}, {"rambam", RAMBAM}, {"gemara", GEMARA}}, links);
}

// Every passage with links, and its links: "gemara 1: shulchan_aruch 0 (ein mishpat); ...".
std::string described(const PassageLinks& links) {
  std::string out;
  const auto all = books();
  for (std::size_t book = 0; book < all.size(); ++book) {
    for (std::size_t at = 0; at < all[book].size(); ++at) {
      const auto targets = links.of(book, at);
      if (targets.empty()) continue;
      out += std::string(BOOK_FILES[book].key) + " " + std::to_string(at) + ":";
      for (const auto& t : targets) {
        out += " " + std::string(BOOK_FILES[t.book].key) + " " + std::to_string(t.at) + " (" +
               links.types[t.type] + ")";
      }
      out += "\n";
    }
  }
  return out;
}

struct Read {
  std::string links, err;
};

Read read(const std::string& path) {
  // The capture has to start before the load, whose messages it collects. The braces below
  // evaluate in order, so the links are described first and the capture ends last.
  testing::internal::CaptureStderr();
  const PassageLinks links = load_passage_links(path, books());
  return {described(links), testing::internal::GetCapturedStderr()};
}

// The fields are book, position, book, position, type, with a tab between them. The tab before an
// empty type must stay, or the line has four fields and is refused. The second line alone does not
// touch the Gemara, so it alone survives when the Gemara's text changes.
const std::string VALID =
    "shulchan_aruch\t0\tgemara\t1\tein mishpat / ner mitsvah\n"
    "shulchan_aruch\t1\trambam\t2\t\n"
    "rambam\t0\tgemara\t1\tein mishpat / ner mitsvah\n"
    "rambam\t2\tgemara\t1\t\n"
    "rambam\t0\tgemara\t1\treference\n";  // the same two passages again: the first keeps its type

TEST(PassageLinks, AValidFileFromBothEndsEachPassageOnce) {
  const TempDir dir;
  write_file(dir / "links.tsv", with_texts(VALID));
  const Read r = read((dir / "links.tsv").string());
  EXPECT_EQ(r.err, "");
  // Five lines make four links, as the repeated pair counts once; seen from both ends that is
  // eight entries, three of them at gemara 1 and two at rambam 2.
  EXPECT_EQ(r.links,
            "shulchan_aruch 0: gemara 1 (ein mishpat / ner mitsvah)\n"
            "shulchan_aruch 1: rambam 2 ()\n"
            "rambam 0: gemara 1 (ein mishpat / ner mitsvah)\n"
            "rambam 2: shulchan_aruch 1 () gemara 1 ()\n"
            "gemara 1: shulchan_aruch 0 (ein mishpat / ner mitsvah) rambam 0 (ein mishpat / ner "
            "mitsvah) rambam 2 ()\n");
  // Out of bounds asks give nothing.
  const PassageLinks links = load_passage_links((dir / "links.tsv").string(), books());
  // The Gemara has positions 0 to 3, so 4 is one past its end; 5 is one past the last book number;
  // book 0 exists but has no passages.
  EXPECT_TRUE(links.of(3, 4).empty());
  EXPECT_TRUE(links.of(5, 0).empty());
  EXPECT_TRUE(links.of(0, 0).empty());
}

TEST(PassageLinks, ADamagedFileIsIgnoredWholeNamingIt) {
  const std::string texts = with_texts("");
  struct Case {
    const char* name;
    std::string bytes;
    const char* said;
  };
  // 4294967296 is 2 to the 32nd, one more than 32 unsigned bits hold, and position 4 is the first
  // past the Gemara's 0 to 3. The four-field line stops without a last tab, unlike a line whose
  // type is empty.
  const std::vector<Case> cases = {
      {"empty", "", "does not begin with the line"},
      {"another version", "#mekorot-links 2\n" + texts.substr(texts.find('\n') + 1),
       "does not begin with the line"},
      {"no last line feed", texts + "rambam\t0\tgemara\t1\tx", "does not end in a line feed"},
      {"a blank line", texts + "\n" + VALID, "is blank"},
      {"four fields", texts + "rambam\t0\tgemara\t1\n", "fewer than five"},
      {"six fields", texts + "rambam\t0\tgemara\t1\tx\ty\n", "more than five"},
      {"an unknown book", texts + "zohar\t0\tgemara\t1\tx\n", "\"zohar\" is not a book"},
      {"a book without its #text", texts + "rashi\t0\tgemara\t1\tx\n", "rashi has no #text line"},
      {"past its book", texts + "rambam\t0\tgemara\t4\tx\n", "past the 4 passages of gemara"},
      {"a leading zero", texts + "rambam\t01\tgemara\t1\tx\n", "\"01\" is not a position"},
      {"a sign", texts + "rambam\t+1\tgemara\t1\tx\n", "\"+1\" is not a position"},
      {"too large a position", texts + "rambam\t4294967296\tgemara\t1\tx\n", "not a position"},
      {"within one book", texts + "gemara\t0\tgemara\t1\tx\n", "within one book"},
      {"a control character", texts + "rambam\t0\tgemara\t1\ta\rb\n", "control character"},
      {"a digest not hex", "#mekorot-links 1\n#text gemara 0123456789ABCDEF\n",
       "16 lowercase hex digits"},
      {"a #text line twice", texts + links_text_line("gemara", GEMARA), "second #text line"},
      {"a #text line after links", with_texts(VALID) + links_text_line("rashi", {}),
       "after the links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string path = (dir / "links.tsv").string();
    write_file(path, c.bytes);
    const Read r = read(path);
    // Nothing is kept even where sound links surround the damage: the blank line stands before all
    // of VALID, the late #text line after it.
    EXPECT_EQ(r.links, "");
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Over 64 MiB, as a hole, is not read into memory.
TEST(PassageLinks, AFileLargerThanLinksCanBeIsNotRead) {
  const TempDir dir;
  const std::string path = (dir / "links.tsv").string();
  write_file(path, with_texts(VALID));
  // truncate lengthens the file with a hole, so the sound links stay at its start. The new size is
  // 64 * 1024 * 1024 + 1 = 67108865, the smallest over the limit and the number the message must
  // give.
  ASSERT_EQ(::truncate(path.c_str(), MAX_LINKS_FILE_BYTES + 1), 0);
  const Read r = read(path);
  EXPECT_EQ(r.links, "");
  EXPECT_NE(r.err.find(path + " holds 67108865 bytes"), std::string::npos) << r.err;
}

// The Gemara imported again: its links are left out from both ends, and its positions, which may
// no longer be there, are not checked; the others stay.
TEST(PassageLinks, TheLinksOfABookImportedAgainAreLeftOut) {
  const TempDir dir;
  const std::string path = (dir / "links.tsv").string();
  // The fifth passage makes this text differ from GEMARA, which books() still supplies. The link
  // to position 4 added below was in bounds for these five passages but is past the present four,
  // and must not be reported as damage.
  const std::vector<std::string_view> old_gemara = {"שורה א", "שורה ב", "שורה ג", "שורה ד", "ה"};
  write_file(path,
             links_file_text(
                 {{"shulchan_aruch", SHULCHAN_ARUCH}, {"rambam", RAMBAM}, {"gemara", old_gemara}},
                 VALID + "rambam\t1\tgemara\t4\tx\n"));
  const Read r = read(path);
  EXPECT_EQ(r.links, "shulchan_aruch 1: rambam 2 ()\nrambam 2: shulchan_aruch 1 ()\n");
  EXPECT_NE(r.err.find(path + " was made for another text of gemara"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(PassageLinks, AMissingFileGivesNoneAndWhatStandsInItsPlaceIsRefused) {
  const TempDir dir;
  const std::string path = (dir / "links.tsv").string();
  EXPECT_EQ(read(path).links, "");
  EXPECT_EQ(read(path).err, "");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader that
  // did so would hang the test rather than fail it.
  for (const auto& [name, put] :
       std::vector<std::pair<std::string, std::function<int(const char*)>>>{
           {"a FIFO", [](const char* p) { return ::mkfifo(p, 0644); }},
           {"a folder", [](const char* p) { return ::mkdir(p, 0755); }}}) {
    SCOPED_TRACE(name);
    // Without this the second turn would fail, since mkdir refuses a path where the FIFO still
    // stands.
    std::filesystem::remove_all(path);
    ASSERT_EQ(put(path.c_str()), 0);
    try {
      // Called directly, not through read(), where an exception would leave the capture of stderr
      // running.
      load_passage_links(path, books());
      ADD_FAILURE() << "read " << name;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot read " + path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
