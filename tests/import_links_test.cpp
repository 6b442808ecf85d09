// The links files' reader and the index that finds the passages a citation covers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/link_places.hpp"
#include "import/links_csv.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs byte strings through LinksCsv by way of a real temporary file, and looks up citations in a
// LinkPlaces filled by hand. Tables of cases drive the checks, so a new rule usually means a new
// row. The index is built in a fixed order: a title, then its passages, then the next title, and
// finish before the first find.
const std::string HEADER =
    "Citation 1,Citation 2,Conection Type,Text 1,Text 2,Category 1,Category 2\n";

std::vector<std::vector<std::string>> records_of(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "links0.csv", bytes);
  LinksCsv csv((dir / "links0.csv").string());
  std::vector<std::vector<std::string>> out;
  // The same r goes into every next call, so its fields are copied into fresh strings before the
  // following call can change them.
  for (LinksCsvRecord r; csv.next(r);) out.emplace_back(r.fields.begin(), r.fields.end());
  return out;
}

TEST(LinksCsv, ReadsQuotedFieldsLineBreaksAndBothLineEnds) {
  // A comma before the line end yields a last empty field, a final record needs no newline, and an
  // empty line yields no record at all, so "c" comes straight after the two-line field's record.
  const struct {
    std::string body;
    std::vector<std::vector<std::string>> records;
  } cases[] = {
      {"a,b,c\n", {{"a", "b", "c"}}},
      {"\"T, x 5:6\",b,\n", {{"T, x 5:6", "b", ""}}},
      {"\"say \"\"so\"\"\",b\r\nc,d", {{"say \"so\"", "b"}, {"c", "d"}}},
      {"\"one\ntwo\",b\n\nc\n", {{"one\ntwo", "b"}, {"c"}}},
      {"\"open\"x,b\n", {{}}},  // quotes out of place: a malformed record, no fields
  };
  for (const auto& c : cases) EXPECT_EQ(records_of(HEADER + c.body), c.records) << c.body;
  // A UTF-8 byte order mark before the header must not keep the header from being recognised.
  EXPECT_EQ(records_of("\xEF\xBB\xBF" + HEADER + "a\n"),
            (std::vector<std::vector<std::string>>{{"a"}}));
  // A record that crosses the buffer's end is read whole.
  const std::string long_field(LinksCsv::BUFFER_BYTES - 100, 'x');
  const auto crossing = records_of(HEADER + "a,b\n\"" + long_field + "\",c\n");
  ASSERT_EQ(crossing.size(), 2u);
  EXPECT_EQ(crossing[1], (std::vector<std::string>{long_field, "c"}));
}

TEST(LinksCsv, AMalformedFileIsRefusedNamingIt) {
  const struct {
    std::string bytes, message;
  } cases[] = {
      {"<html>", "its first line is not the links files' header"},
      {HEADER + "\"a,b\n", "it ends inside a quoted field"},
      {HEADER + std::string(LinksCsv::BUFFER_BYTES + 1, 'x') + "\n", "is longer than 1 MiB"},
  };
  // The exception may come from opening the file or from reading a record, as records_of does
  // both. The last row is sized from BUFFER_BYTES but expects the words "1 MiB", so the constant
  // and the message have to change together.
  for (const auto& c : cases) {
    try {
      records_of(c.bytes);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("links0.csv is not a links file of the export: "),
                std::string::npos);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(LinkPlaces, FindsThePassagesACitationCovers) {
  // Gemara: Berakhot 2a:1, 2a:2-4 (joined), 2a:5, 2b:1, 2b:2; then the Rambam's 1:1, 1:2, 2:1.
  LinkPlaces places;
  places.add_title(book_number("gemara"), "Berakhot", {AddressType::talmud, AddressType::integer});
  // Numbers count from zero and each leaf side takes one, so 2a is 2 and 2b is 3; {{2, 1}, 3} is
  // therefore 2a:2-4.
  for (const Place& p :
       std::vector<Place>{{{2, 0}, 0}, {{2, 1}, 3}, {{2, 4}, 4}, {{3, 0}, 0}, {{3, 1}, 1}}) {
    places.add_passage(p);
  }
  places.add_title(book_number("rambam"), "Mishneh Torah, Prayer",
                   {AddressType::integer, AddressType::integer});
  for (const Place& p : std::vector<Place>{{{0, 0}, 0}, {{0, 1}, 1}, {{1, 0}, 0}}) {
    places.add_passage(p);
  }
  places.finish();
  // Ranges are half-open and count from the title's own first passage: 2a:2-5 touches passages 1
  // and 2, giving 1 to 3, and the Rambam starts again at 0. A well-formed address without a
  // passage is not_held, an impossible one malformed, and a title never added is outside, even
  // when it contains a known one.
  const struct {
    std::string citation;
    Citation kind;
    std::uint32_t first = 0, end = 0;
  } cases[] = {
      {"Berakhot 2a:1", Citation::covered, 0, 1},
      {"Berakhot 2a:3", Citation::covered, 1, 2},  // inside a joined passage: it, once
      {"Berakhot 2a:2-5", Citation::covered, 1, 3},
      {"Berakhot 2a:5-2b:1", Citation::covered, 2, 4},
      {"Berakhot 2b", Citation::covered, 3, 5},
      {"Berakhot", Citation::covered, 0, 5},
      {"Mishneh Torah, Prayer 1", Citation::covered, 0, 2},
      {"Mishneh Torah, Prayer 1:2-2:1", Citation::covered, 1, 3},
      {"Berakhot 9a:1", Citation::not_held},
      {"Berakhot 2a:9", Citation::not_held},
      {"Berakhot 2c:1", Citation::malformed},
      {"Berakhot 2a:0", Citation::malformed},
      {"Berakhot 2a:3-1", Citation::malformed},
      {"Berakhot 2a:1:1", Citation::malformed},
      {"Shabbat 2a:1", Citation::outside},
      {"Rashi on Berakhot 2a:1:1", Citation::outside},
  };
  for (const auto& c : cases) {
    CoveredPassages covered;
    // Stops the test at a wrong kind, so the range below is compared only after find has reported
    // covered.
    ASSERT_EQ(places.find(c.citation, covered), c.kind) << c.citation;
    if (c.kind != Citation::covered) continue;
    EXPECT_EQ(covered.first, c.first) << c.citation;
    EXPECT_EQ(covered.end, c.end) << c.citation;
  }
}

}  // namespace
