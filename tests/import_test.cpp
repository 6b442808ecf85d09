// The importer's pieces: places and Hebrew numerals, markup, short units, title rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/markup.hpp"
#include "import/places.hpp"
#include "import/selection.hpp"
#include "import/title_text.hpp"

namespace {

// Checks the importer's text and naming functions on literal inputs, without files or a database.
// Places hold zero-based numbers, with a separate last number for the end of a range, and at
// builds them briefly for the tables. Expected strings are UTF-8 and compared byte for byte, so
// geresh and gershayim are distinct from the ASCII quotes that appear inside some titles.
Place at(std::vector<std::size_t> first, std::size_t last) { return Place{std::move(first), last}; }

TEST(HebrewNumeral, WritesNumbersAsTheLibraryDoes) {
  // The rows cluster where plain letter addition fails. 15 and 16 are written 9+6 and 9+7, also
  // after hundreds as in 115 and 316, while 17 returns to 10+7. Above 400 the hundreds add up, so
  // 500 is 400+100 and 900 is 400+400+100. 1000 comes back as digits.
  const struct {
    std::size_t n;
    const char* hebrew;
  } cases[] = {
      {1, "א׳"},    {2, "ב׳"},     {9, "ט׳"},    {10, "י׳"},     {11, "י״א"},   {14, "י״ד"},
      {15, "ט״ו"},  {16, "ט״ז"},   {17, "י״ז"},  {19, "י״ט"},    {20, "כ׳"},    {25, "כ״ה"},
      {99, "צ״ט"},  {100, "ק׳"},   {101, "ק״א"}, {115, "קט״ו"},  {116, "קט״ז"}, {176, "קע״ו"},
      {200, "ר׳"},  {215, "רט״ו"}, {300, "ש׳"},  {316, "שט״ז"},  {399, "שצ״ט"}, {400, "ת׳"},
      {401, "ת״א"}, {415, "תט״ו"}, {500, "ת״ק"}, {697, "תרצ״ז"}, {900, "תת״ק"}, {1000, "1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(hebrew_numeral(c.n), c.hebrew) << c.n;
  // Every number to 400 is written, one letter gets a geresh, more get gershayim before the last.
  for (std::size_t n = 1; n <= 400; ++n) {
    const std::string h = hebrew_numeral(n);
    // Size counts bytes, not letters: two letters with gershayim already take six. The loop checks
    // only that the right mark is present; its position is pinned by the table above.
    const bool one_letter = h.size() == 2 + 2;  // a letter and the geresh, two bytes each
    EXPECT_EQ(h.find(one_letter ? "׳" : "״") != std::string::npos, true) << n << " " << h;
  }
}

TEST(Places, CanonicalAndHebrewForEachAddressType) {
  const std::vector<AddressType> talmud{AddressType::talmud, AddressType::integer};
  const std::vector<AddressType> commentary{AddressType::talmud, AddressType::integer,
                                            AddressType::integer};
  const std::vector<AddressType> integers{AddressType::integer, AddressType::integer};
  struct Case {
    std::string title, he_title;
    std::vector<AddressType> types;
    Place place;
    std::string canonical, hebrew;
  };
  // A leaf side number n gives leaf n / 2 + 1, side a when even and b when odd: 351 gives 175 + 1
  // = 176, side b. Other numbers just gain one, so 14 prints as 15. The range end replaces only
  // the deepest number, and it is printed only when it differs from the start: {3, 8} with last 9
  // is 2b:9-10, with one more level for commentaries.
  const std::vector<Case> cases{
      {"Berakhot", "ברכות", talmud, at({2, 0}, 0), "Berakhot 2a:1", "ברכות ב׳ ע״א:א׳"},
      {"Berakhot", "ברכות", talmud, at({3, 8}, 9), "Berakhot 2b:9-10", "ברכות ב׳ ע״ב:ט׳-י׳"},
      {"Berakhot", "ברכות", talmud, at({0, 0}, 0), "Berakhot 1a:1", "ברכות א׳ ע״א:א׳"},
      {"Bava Batra", "בבא בתרא", talmud, at({351, 14}, 14), "Bava Batra 176b:15",
       "בבא בתרא קע״ו ע״ב:ט״ו"},
      {"Rashi on Berakhot", "רש\"י על ברכות", commentary, at({2, 0, 1}, 1),
       "Rashi on Berakhot 2a:1:2", "רש\"י על ברכות ב׳ ע״א:א׳:ב׳"},
      {"Shulchan Arukh, Orach Chayim", "שולחן ערוך, אורח חיים", integers, at({24, 1}, 1),
       "Shulchan Arukh, Orach Chayim 25:2", "שולחן ערוך, אורח חיים כ״ה:ב׳"},
      {"Mishneh Torah, Prayer and the Priestly Blessing", "משנה תורה, הלכות תפילה וברכת כהנים",
       integers, at({3, 14}, 15), "Mishneh Torah, Prayer and the Priestly Blessing 4:15-16",
       "משנה תורה, הלכות תפילה וברכת כהנים ד׳:ט״ו-ט״ז"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_place(c.title, c.types, c.place), c.canonical);
    EXPECT_EQ(hebrew_place(c.he_title, c.types, c.place), c.hebrew);
  }
}

TEST(Places, AddressTypesWeDoNotKnowAreRefused) {
  EXPECT_EQ(address_type("Talmud"), AddressType::talmud);
  // These names all count plainly from one, so they share a single type and print alike.
  for (const char* counted : {"Integer", "Perek", "Halakhah", "Siman", "Seif"}) {
    EXPECT_EQ(address_type(counted), AddressType::integer) << counted;
  }
  // An unknown name, the empty one included, throws instead of falling back to integer, which
  // would print wrong places without any sign.
  EXPECT_THROW(address_type("Folio"), std::invalid_argument);
  EXPECT_THROW(address_type(""), std::invalid_argument);
}

TEST(Markup, PlainTextOfAUnit) {
  // Nested tags inside a footnote have to be counted, or the first closing i would end the note
  // and leave its last word in the text. Escaped angle brackets must survive as text, so tags are
  // recognised before entities are decoded. Spaces around a line break vanish, and a text of
  // breaks alone becomes empty.
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<b>דין השכמת הבוקר:</b><br>יתגבר כארי", "דין השכמת הבוקר:\nיתגבר כארי"},
      {"יתגבר <i data-commentator=\"Ba'er Hetev\" data-order=\"1\"></i>כארי", "יתגבר כארי"},
      {"<big><strong>מאימתי</strong></big> קורין", "מאימתי קורין"},
      {"<span class=\"x\">קטע</span>", "קטע"},
      // Footnotes go with their markers and bodies, also when the body holds markup.
      {"טקסט<sup class=\"footnote-marker\">1</sup><i class=\"footnote\">הערה <i>בתוכה</i> "
       "כאן</i> ממשיך",
       "טקסט ממשיך"},
      {"אחד<sup>*</sup> שנים", "אחד שנים"},
      {"a &amp; b &lt;c&gt; &quot;d&quot; &#1488;&#x5D1; e&nbsp;f", "a & b <c> \"d\" אב e f"},
      {"&bogus; &#xD800; &", "&bogus; &#xD800; &"},  // not characters: left as they are
      {"  רווחים \t  רבים  ", "רווחים רבים"},
      {"שורה<br><br>  <br/>שנייה<br />\n שלישית", "שורה\nשנייה\nשלישית"},  // no blank line
      {"<br> ", ""},
      {"5 < 6 and x<y", "5 < 6 and x<y"},  // a '<' that starts no tag is text
      {"cut <b", "cut <b"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_text(c.html), c.text) << c.html;
}

TEST(ShortUnits, JoinTheNextUnitOfTheirSectionOnly) {
  std::vector<TextUnit> units{
      {{3, 8}, "מאי ואומר"},  // short: takes the next one
      {{3, 9}, "וכי תימא מכי ערבא שמשא ליליא הוא"},
      {{3, 10}, "אמר מר"},  // short, and last of its section: stays alone
      {{4, 0}, "קשיא דרבי מאיר אדרבי מאיר"},
  };
  // Four units become three passages. The first takes in {3, 9}, and the joined passage does not
  // go on to absorb {3, 10}. That one is short too, but the next unit belongs to section 4, so it
  // is kept by itself rather than joined across the boundary or dropped.
  const auto passages = join_short_units(units);
  ASSERT_EQ(passages.size(), 3u);
  EXPECT_EQ(passages[0].text, "מאי ואומר\nוכי תימא מכי ערבא שמשא ליליא הוא");
  EXPECT_EQ(passages[0].place.first, (std::vector<std::size_t>{3, 8}));
  // The joined passage keeps the first unit's address and moves only its last number, from 8 to 9.
  EXPECT_EQ(passages[0].place.last, 9u);
  EXPECT_EQ(passages[1].text, "אמר מר");
  EXPECT_EQ(passages[1].place.last, 10u);
  EXPECT_EQ(passages[2].place.first, (std::vector<std::size_t>{4, 0}));
}

TEST(TitleRules, PickEachBooksTitlesByCategoriesAndTitle) {
  const auto& rules = selection_rules();
  // Adding or removing a book's rule has to change this count as well.
  ASSERT_EQ(rules.size(), 5u);
  // Returns a copy of the rule; an unknown book throws, which fails the test instead of comparing
  // against an empty rule.
  auto rule = [&](const std::string& book) {
    for (const auto& r : rules) {
      if (r.book == book) return r;
    }
    throw std::runtime_error("no rule for " + book);
  };
  struct Case {
    std::string book, title;
    std::vector<std::string> categories;
    bool taken;
  };
  // Berakhot is taken under Bavli and refused under Yerushalmi by the same rule, so there the
  // categories alone decide. The refused commentaries sit under the same leading categories as the
  // book they comment on, so a match on those alone is not enough.
  const std::vector<Case> cases{
      {"gemara", "Berakhot", {"Talmud", "Bavli", "Seder Zeraim"}, true},
      {"gemara", "Pirkei Avot", {"Mishnah", "Seder Nezikin"}, false},
      {"gemara", "Berakhot", {"Talmud", "Yerushalmi", "Seder Zeraim"}, false},
      {"rashi",
       "Rashi on Berakhot",
       {"Talmud", "Bavli", "Rishonim on Talmud", "Rashi", "Seder Zeraim"},
       true},
      {"rashi",
       "Rashi on Genesis",
       {"Tanakh", "Rishonim on Tanakh", "Rashi", "Torah", "Genesis"},
       false},
      {"tosafot",
       "Tosafot on Shabbat",
       {"Talmud", "Bavli", "Rishonim on Talmud", "Tosafot", "Seder Moed"},
       true},
      {"shulchan_aruch", "Shulchan Arukh, Yoreh De'ah", {"Halakhah", "Shulchan Arukh"}, true},
      {"shulchan_aruch", "Mishnah Berurah", {"Halakhah", "Shulchan Arukh", "Commentary"}, false},
      {"rambam", "Mishneh Torah, Blessings", {"Halakhah", "Mishneh Torah", "Sefer Ahavah"}, true},
      {"rambam",
       "Kessef Mishneh on Mishneh Torah, Blessings",
       {"Halakhah", "Mishneh Torah", "Commentary", "Kessef Mishneh", "Sefer Ahavah"},
       false},
  };
  for (const auto& c : cases) {
    const BookRule r = rule(c.book);
    // Both tests must pass. A pattern that does not match gives an empty optional, hence has_value
    // rather than a look at the text.
    EXPECT_EQ(categories_match(r, c.categories) && pattern_match(r.title, c.title).has_value(),
              c.taken)
        << c.book << ": " << c.title;
  }
  // The result is the part the star stood for, so a lone star gives back the whole title. An empty
  // optional never equals a string, so a failed match also fails here.
  EXPECT_EQ(pattern_match("Rashi on *", "Rashi on Bava Metzia"), "Bava Metzia");
  EXPECT_EQ(pattern_match("*", "Berakhot"), "Berakhot");
}

}  // namespace
