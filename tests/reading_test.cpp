// Titles and commentary links from places, and words found in their order.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corpus/book_titles.hpp"
#include "corpus/commentary_links.hpp"
#include "corpus/passage_refs.hpp"
#include "text/word_sequence.hpp"
#include "retrieval/quote_search.hpp"
#include "retrieval/quote_text.hpp"
#include "retrieval/term_index.hpp"
#include "support/temp_dir.hpp"

namespace {

// Places as a places file gives them: canonical and Hebrew, one pair a passage.
PassageRefs refs_of(const std::vector<std::pair<std::string, std::string>>& places) {
  // Both strings of every pair go into the vector before the second loop reads any of them, so no
  // later push_back can move a string that an entry of refs may point into.
  auto storage = std::make_shared<std::vector<std::string>>();
  for (const auto& [canonical, hebrew] : places) {
    storage->push_back(canonical);
    storage->push_back(hebrew);
  }
  PassageRefs refs;
  // Even positions hold canonical places and odd ones Hebrew places, so the step is two: three
  // pairs make six strings, and strings 4 and 5 become row 2 of both lists.
  for (std::size_t i = 0; i < storage->size(); i += 2) {
    refs.canonical.push_back((*storage)[i]);
    refs.hebrew.push_back((*storage)[i + 1]);
  }
  // The returned value carries a share of the strings, which would otherwise be freed when this
  // function ends.
  refs.storage = storage;
  return refs;
}

// Only the address at the end goes; commas and spaces inside the title stay. "Shulchan Arukh,
// Orach Chayim 25:2" loses just " 25:2".
TEST(Titles, APlaceWithoutItsAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Berakhot 2a:3-4", "Berakhot"},
      {"Rashi on Berakhot 2b:9:1", "Rashi on Berakhot"},
      {"Shulchan Arukh, Orach Chayim 25:2", "Shulchan Arukh, Orach Chayim"},
      {"Mishneh Torah, Prayer and the Priestly Blessing 1",
       "Mishneh Torah, Prayer and the Priestly Blessing"},
  };
  for (const auto& [place, title] : cases) EXPECT_EQ(title_of_place(place), title) << place;
  // A Hebrew address can be one word or two. A daf with its amud takes two words off the end, a
  // chapter numeral takes one, and the quote mark inside the Rashi title must not be taken for
  // part of an address.
  const std::vector<std::pair<std::string, std::string>> hebrew = {
      {"ברכות ב׳ ע״א:ג׳-ד׳", "ברכות"},
      {"ברכות ל״א ע״ב", "ברכות"},  // a whole amud
      {"רש\"י על ברכות ב׳ ע״ב:ט׳:א׳", "רש\"י על ברכות"},
      {"שולחן ערוך, אורח חיים כ״ה:ב׳", "שולחן ערוך, אורח חיים"},
      {"משנה תורה, הלכות תפילה ונשיאת כפים א׳", "משנה תורה, הלכות תפילה ונשיאת כפים"},
  };
  for (const auto& [place, title] : hebrew) EXPECT_EQ(hebrew_title_of_place(place), title) << place;
}

TEST(Titles, ConsecutivePassagesOfATitleOrNone) {
  // Rows 0 and 1 share a title and row 2 starts another, so the half-open ranges expected below
  // are [0, 2) and [2, 3), which together cover every row.
  const PassageRefs refs = refs_of({{"Berakhot 2a:1", "ברכות ב׳ ע״א:א׳"},
                                    {"Berakhot 2a:2-3", "ברכות ב׳ ע״א:ב׳-ג׳"},
                                    {"Shabbat 2a:1", "שבת ב׳ ע״א:א׳"}});
  const auto titles = book_titles(refs, "gemara");
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0].name, "Berakhot");
  EXPECT_EQ(titles[0].he_name, "ברכות");
  EXPECT_EQ(titles[0].begin, 0u);
  EXPECT_EQ(titles[0].end, 2u);
  EXPECT_EQ(titles[1].name, "Shabbat");
  EXPECT_EQ(titles[1].begin, 2u);
  EXPECT_EQ(titles[1].end, 3u);
  // The answer is the row in the whole book. The place must equal the row's full text, including
  // the range "2-3".
  EXPECT_EQ(find_place(refs, titles, "Berakhot 2a:2-3"), 1u);
  EXPECT_EQ(find_place(refs, titles, "Berakhot 2a:2"), std::nullopt) << "a place is matched whole";
  // The titles are no precondition: with an empty list the place is still found, at the same row
  // number of the whole book.
  EXPECT_EQ(find_place(refs, {}, "Shabbat 2a:1"), 2u) << "found without titles too";

  // Berakhot stands at rows 0 and 2 with Shabbat between them, which one begin and end cannot
  // describe. The whole book then gets no titles, not even Shabbat's, and the message on stderr
  // names the key passed in. The capture must start before the call to see it.
  testing::internal::CaptureStderr();
  const PassageRefs apart = refs_of({{"Berakhot 2a:1", "ברכות ב׳ ע״א:א׳"},
                                     {"Shabbat 2a:1", "שבת ב׳ ע״א:א׳"},
                                     {"Berakhot 2b:1", "ברכות ב׳ ע״ב:א׳"}});
  EXPECT_TRUE(book_titles(apart, "gemara").empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("gemara"), std::string::npos);
  EXPECT_TRUE(book_titles(PassageRefs{}, "rambam").empty());
}

// A places file names the text it was made for; beside another text of the same length (an
// import that finished between the reading of the two) its places would be another's.
TEST(Places, AFileMadeForAnotherTextIsLeftOut) {
  TempDir folder;
  // The same two passages in either order: the count is equal, so only a digest that depends on
  // the order can tell the two texts apart.
  const std::vector<std::string_view> text = {"מאימתי קורין", "משעה שהכהנים"};
  const std::vector<std::string_view> swapped = {"משעה שהכהנים", "מאימתי קורין"};
  // One passage a line: the canonical place, a tab, the Hebrew place and a line feed.
  const std::string places = "Berakhot 2a:1\tברכות ב׳ ע״א:א׳\nBerakhot 2a:2\tברכות ב׳ ע״א:ב׳\n";
  const auto file = (folder / "gemara.refs").string();
  write_file(file, places_header(places_text_digest(text)) + places);
  EXPECT_EQ(load_passage_refs(file, text).canonical.size(), 2u);
  EXPECT_TRUE(load_passage_refs(file, swapped).empty());
  // A damaged header is not treated as a missing one. The file is refused even beside the text it
  // fits, whereas the file with no header at all, below, is accepted.
  write_file(file, places_header(0).substr(0, 30) + "zz\n" + places);  // a header made wrong
  EXPECT_TRUE(load_passage_refs(file, text).empty());
  // Without a header there is no digest to compare, so two places beside two passages are enough,
  // even for the swapped text.
  write_file(file, places);  // one written by hand: matched by its count
  EXPECT_EQ(load_passage_refs(file, swapped).canonical.size(), 2u);
}

TEST(Links, EachCommentToTheGemaraPassageThatHoldsItsSegment) {
  const PassageRefs gemara = refs_of({{"Berakhot 2a:1", ""},
                                      {"Berakhot 2a:2-3", ""},
                                      {"Berakhot 2a:4", ""},
                                      {"Berakhot 2b:1", ""},
                                      {"Shabbat 2a:1", ""}});
  // The number after the amud is the gemara segment and the last one counts the comments on it.
  // "2a:3:1" therefore belongs to segment 3, which lies inside "2a:2-3", gemara row 1.
  const PassageRefs rashi = refs_of({{"Rashi on Berakhot 2a:1:1", ""},
                                     {"Rashi on Berakhot 2a:3:1", ""},
                                     {"Rashi on Berakhot 2a:3:2-3", ""},
                                     {"Rashi on Berakhot 2a:2:1", ""},
                                     {"Rashi on Berakhot 2b:9:1", ""},  // no such segment
                                     {"Rashi on Eruvin 2a:1:1", ""},    // no such tractate
                                     {"Rashi on Shabbat 2a", ""},       // a whole amud
                                     {"Rashi on Shabbat 2a:1:1", ""}});
  const CommentaryLinks links = link_commentary(gemara, rashi);
  const auto N = CommentaryLinks::NONE;
  // One entry for each comment, holding its gemara row or NONE. A comment that finds no passage
  // keeps its slot, so positions here stay equal to rashi rows.
  EXPECT_EQ(links.line, (std::vector<std::uint32_t>{0, 1, 1, 1, N, N, N, 4}));
  auto of = [&](std::size_t g) {
    const auto c = links.of(g);
    return std::vector<std::uint32_t>(c.begin(), c.end());
  };
  EXPECT_EQ(of(0), (std::vector<std::uint32_t>{0}));
  // The list follows the rows of the commentary, not the segments: row 3 comments on segment 2,
  // yet it comes after rows 1 and 2, which comment on segment 3.
  EXPECT_EQ(of(1), (std::vector<std::uint32_t>{1, 2, 3})) << "in book order";
  EXPECT_EQ(of(2), (std::vector<std::uint32_t>{}));
  EXPECT_EQ(of(4), (std::vector<std::uint32_t>{7}));
  EXPECT_TRUE(of(5).empty()) << "past the last passage";
  // With no gemara the result has no entries at all, rather than eight NONE entries.
  EXPECT_TRUE(link_commentary(PassageRefs{}, rashi).line.empty());
  EXPECT_TRUE(link_commentary(gemara, PassageRefs{}).of(0).empty());
}

TEST(WordSequence, WordsInTheirOrderAsTheEmbedderReadsThem) {
  struct Case {
    const char* quote;
    const char* passage;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"קורין את שמע", "מאימתי קורין את שמע בערבין", true},
      {"קוֹרִין אֶת שְׁמַע", "מאימתי קורין את שמע", true},                   // niqqud in the quote
      {"קורין את שמע", "מֵאֵימָתַי קוֹרִין אֶת שְׁמַע", true},                   // and in the text
      {"אמר רש\"י", "כך אמר רש״י שם", true},                           // gershayim and its stand-in
      {"ר' יוחנן", "אמר ר׳ יוחנן", true},                              // geresh and its stand-in
      {"עד שיעלה עמוד השחר", "אמרו חכמים עד\nשיעלה עמוד השחר", true},  // across a line break
      {"קורין את שמע", "ומאימתי וקורין את שמע", true},                 // a prefix in the text
      {"שלום עליכם", "שלומ עליכמ", true},                              // final letters
      {"עמוד השחר", "עמוד, השחר.", true},                              // punctuation between
      {"את שמע קורין", "קורין את שמע", false},                         // another order
      {"קורין שמע", "קורין את שמע", false},                            // not one after another
      {"וקורין את שמע", "קורין את שמע", false},  // the quote's prefix must be there
      {"שמע", "ישמעאל", false},                  // a word, not a piece of one
      {"?!", "קורין את שמע", false},             // nothing to find
  };
  // Only the quote is turned into a word sequence beforehand; the passage goes in as raw text, so
  // its points, marks and line breaks are dealt with during the comparison.
  for (const auto& c : cases) {
    EXPECT_EQ(holds_sequence(c.passage, word_sequence(c.quote)), c.holds)
        << c.quote << " / " << c.passage;
  }
}

// The quote search's own reading of a book finds exactly the passages that hold the quote when
// each passage's words are read one by one: random passages of words written many ways (niqqud,
// final letters, prefixes, gershayim, punctuation, line breaks, other scripts), random quotes.
TEST(WordSequence, TheQuoteSearchFindsWhatReadingEveryWordFinds) {
  // Separators are pieces like the words, so a random text can hold runs of punctuation, and a
  // quote can consist of nothing else.
  const std::vector<std::string> pieces = {
      "שמע",  "שְׁמַע",   "ושמע", "והשמע", "ישמע", "קורין", "קוֹרִין", "את",    "אֶת",
      "ואת",  "רש\"י", "רש״י", "ר'",    "ר׳",   "שלום",  "שלומ",  "בשלום", "עמוד",
      "השחר", "ע\"ה",  "abc",  "ABC",   "ё",    "漢字",  "1",     "־",     ",",
      ".",    " ",     "  ",   "\n",    "\t",   "–",     "(",     ")",     ":"};
  // A fixed seed makes a failure repeatable. The numbers are taken with % because the standard
  // fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(20261217);
  PassageList passages;
  auto storage = std::make_shared<std::vector<std::string>>();
  for (int p = 0; p < 300; ++p) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int w = 0; w < n; ++w) {
      text += pieces[rng() % pieces.size()];
      // About one time in three no space follows, so neighbouring pieces join into longer words or
      // words with marks inside.
      if (rng() % 3) text += " ";
    }
    storage->push_back(text);
  }
  // The views are taken only once storage has stopped growing, since growth would move the strings
  // under them.
  for (const auto& t : *storage) passages.items.emplace_back(t);
  passages.storage = storage;
  const QuoteText text = make_quote_text(passages);
  BookLibrary unindexed;
  unindexed.all_chunks.emplace_back("gemara", passages);
  // Copied before the index is added, so the two libraries differ in nothing but the index.
  BookLibrary indexed = unindexed;
  indexed.all_indexes.emplace_back(
      "gemara", std::make_shared<const TermIndex>(build_term_index(passages.items)));
  for (int q = 0; q < 400; ++q) {
    std::string quote;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int w = 0; w < n; ++w) quote += pieces[rng() % pieces.size()] + " ";
    const WordSequence words = word_sequence(quote);
    // The range may be empty, and its end can reach 348 though there are only 300 passages. The
    // expected rows are clamped in the loop below, while the searches get the end as it is.
    const std::size_t begin = rng() % 50, end = begin + rng() % 300;
    std::vector<std::size_t> expected, found;
    for (std::size_t row = begin; row < std::min<std::size_t>(end, passages.size()); ++row) {
      if (holds_sequence(passages[row], words)) expected.push_back(row);
    }
    find_quote(text, passages, words, {begin, end}, [&](std::size_t row) { found.push_back(row); });
    EXPECT_EQ(found, expected) << quote;
    // Through the term index, the same passages in the same order.
    const QuoteAnswer by_index = search_quote(indexed, quote, "gemara", RowRange{begin, end});
    const QuoteAnswer by_text = search_quote(unindexed, quote, "gemara", RowRange{begin, end});
    EXPECT_EQ(by_index.total, expected.size()) << quote;
    // The sizes must agree before the loop reads both lists by the same position.
    ASSERT_EQ(by_index.sources.size(), by_text.sources.size()) << quote;
    for (std::size_t i = 0; i < by_index.sources.size(); ++i) {
      EXPECT_EQ(by_index.sources[i].text, by_text.sources[i].text) << quote;
    }
  }
}

TEST(WordSequence, TheLongestRunOfTheQuestionsWords) {
  const WordSequence q = word_sequence("מאימתי קורין את שמע בערבין");
  EXPECT_EQ(longest_run("קורין את שמע בשחרית", q, 10), 3u);
  // All three words are shared, but no two follow each other in the question's order, so the
  // longest run is a single word.
  EXPECT_EQ(longest_run("שמע את קורין", q, 10), 1u);
  EXPECT_EQ(longest_run("מאימתי קורין את שמע בערבין", q, 3), 3u) << "counted up to enough";
  EXPECT_EQ(longest_run("אין כאן דבר", q, 10), 0u);
}

}  // namespace
