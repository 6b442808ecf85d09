#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "retrieval/offline_ask.hpp"
#include "retrieval/term_index.hpp"
#include "text/marks.hpp"
#include "text/question.hpp"
#include "text/word_forms.hpp"
#include "text/words.hpp"

namespace {

std::string utf8(std::u32string_view w) {
  std::string s;
  for (const char32_t c : w) append_utf8(s, c);
  return s;
}

// The code points [begin, end) of text.
std::string cut(std::string_view text, TextSpan span) {
  std::u32string all;
  const char* p = text.data();
  while (p < text.data() + text.size()) all += decode_utf8(p);
  return utf8(std::u32string_view(all).substr(span.first, span.second - span.first));
}

TEST(WordReading, ReadsWordsAndWhereTheyStand) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;  // as read, and as they stand in the text
  };
  const std::vector<Case> cases = {
      {"niqqud and cantillation", "בְּרֵאשִׁ֖ית בָּרָ֣א", {"בראשית", "ברא"}},
      {"final letters", "מלך שלום אמן כף ארץ", {"מלכ", "שלומ", "אמנ", "כפ", "ארצ"}},
      {"maqaf splits", "כָּל־הַיּוֹם", {"כל", "היומ"}},
      {"gershayim and geresh stay", "ק\"ש רמב״ם ר' ג׳", {"ק\"ש", "רמב\"מ", "ר'", "ג'"}},
      {"quotation marks do not", "\"קורין את שמע\" ״שמע״", {"קורינ", "את", "שמע", "שמע"}},
      {"punctuation separates", "אמר: כך, וכך. (סוף)", {"אמר", "ככ", "וככ", "סופ"}},
      {"sof pasuq and paseq separate", "ארץ׃ושמים ׀ ים", {"ארצ", "ושמימ", "ימ"}},
      {"Latin lower-cased, digits", "Shema YISRAEL 18", {"shema", "yisrael", "18"}},
      {"a direction mark inside a word", "שב\u200Fת", {"שבת"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    for_each_word(c.text, [&](const std::u32string& w, std::size_t b, std::size_t e) {
      words.push_back(utf8(w));
      // The span holds the word as written: the same word read again.
      const auto again = words_of(cut(c.text, {b, e}));
      EXPECT_EQ(again.size(), 1u) << c.name;
      if (!again.empty()) {
        EXPECT_EQ(again[0], w) << c.name;
      }
    });
    EXPECT_EQ(words, c.words) << c.name;
  }
}

// One table for the index, the quote search and the marks: whether a question's word finds a
// text's word, and is marked in it.
struct Match {
  const char* question;
  const char* text;
  bool found;
};

const std::vector<Match> MATCHES = {
    {"שמע", "ושמע", true},         // a prefix in the text
    {"מברכים", "כשמברכים", true},  // two
    {"בשבת", "שבת", true},         // the question's own prefix, weakly
    {"והתפילין", "תפילין", true},  // two of them
    {"תפילין", "תפלין", true},     // defective spelling
    {"תפלין", "ותפילין", true},    // full spelling behind a prefix
    {"ק\"ש", "וק״ש", true},        // an abbreviation behind a prefix
    {"מברכים", "ברכים", false},    // false friends, both ways
    {"ברכים", "מברכים", false},
    {"לפני", "מפני", false},
    {"לפני", "פנוי", false},
    {"שמים", "מים", false},
    {"מים", "שמים", false},
    {"מקום", "קום", false},
    {"הלבנה", "בנה", false},
    {"קורין", "וקרן", false},
    {"ק\"ש", "קש", false},        // ק"ש is not straw
    {"ברכים", "ומברכים", false},  // a false friend behind one more prefix
    {"מים", "ושמים", false},
    {"ובת", "בית", false},  // no prefix comes off where three letters would not stay
};

TEST(WordReading, TheIndexAndTheMarksFindTheSameWords) {
  for (const auto& m : MATCHES) {
    SCOPED_TRACE(std::string(m.question) + " / " + m.text);
    const std::vector<std::string_view> texts = {m.text, "אחר"};
    const TermIndex index = build_term_index(texts);
    const Question q = read_question(m.question);
    std::vector<SoughtTerm> words_only = question_terms(q, false);
    const TopK top = top_passages(index, words_only, {}, 2);
    EXPECT_EQ(top.size == 1 && top.best[0].row == 0, m.found);
    const TextMarks marks = text_marks(m.question, m.text);
    EXPECT_EQ(marks.marks.size(), m.found ? 1u : 0u);
  }
}

TEST(WordReading, WordsThatOnlyAskOrLinkAreNeitherSoughtNorMarked) {
  EXPECT_TRUE(read_question("מה האם? מאימתי של על את ולא").asked.empty());
  EXPECT_EQ(read_question("הַאִם מותר לאכול? למה").asked, words_of("לאכול"));
  const std::string text = "מי שאכל ושכח ולא בירך";
  const TextMarks marks = text_marks("מי שאכל ולא בירך", text);
  std::vector<std::string> marked;
  for (const auto& s : marks.marks) marked.push_back(cut(text, s));
  EXPECT_EQ(marked, (std::vector<std::string>{"שאכל", "בירך"}));
}

TEST(WordReading, AQuoteIsMarkedWholeWhereItStands) {
  const std::string text = "ואמרו מאימתי קורין את שמע בערבית ועוד שמע";
  std::vector<std::string> marked;
  for (const auto& s : text_marks("קורין את שמע", text, true).marks) marked.push_back(cut(text, s));
  EXPECT_EQ(marked, (std::vector<std::string>{"קורין", "את", "שמע"}));
  // Three words of a question in a row are a quote too, the word that links inside it marked.
  marked.clear();
  for (const auto& s : text_marks("מאימתי קורין את שמע", text).marks)
    marked.push_back(cut(text, s));
  EXPECT_EQ(marked, (std::vector<std::string>{"מאימתי", "קורין", "את", "שמע", "שמע"}));
  // A quote whose run the lines shown break is marked word by word.
  const std::string shown = "אמר רבי יוחנן\nלדוד מזמור";
  marked.clear();
  for (const auto& s : text_marks("יוחנן מאי דכתיב לדוד", shown, true).marks) {
    marked.push_back(cut(shown, s));
  }
  EXPECT_EQ(marked, (std::vector<std::string>{"יוחנן", "לדוד"}));
}

TEST(WordReading, AnAbbreviationAndItsWordsFindAndMarkEachOther) {
  const std::string with_abbreviation = "זמן ק\"ש של שחרית";
  const std::string with_words = "זמן קריאת שמע של שחרית";
  const auto marks = text_marks("קריאת שמע", with_abbreviation).marks;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(cut(with_abbreviation, marks[0]), "ק\"ש");
  EXPECT_EQ(text_marks("ק״ש", with_words).marks.size(), 2u);
  // An expansion that repeats a word is found however the text repeats it.
  EXPECT_EQ(text_marks("בב\"ח", "אמר בר בר בר חנה").marks.size(), 3u);
  const std::vector<std::string_view> texts = {"אחר", with_abbreviation, "עוד"};
  const TermIndex index = build_term_index(texts);
  const TopK top = top_passages(index, question_terms(read_question("קריאת שמע")), {}, 1);
  ASSERT_EQ(top.size, 1u);
  EXPECT_EQ(top.best[0].row, 1u);
}

// A book of many passages that share the question's common words, and one with its rare word;
// large enough that a word of one passage is a stranger to it.
std::vector<std::string> common_and_rare() {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back("אמר רב יהודה אמר על דבר " + std::to_string(i) + " ועוד אמר על זה");
  }
  texts.insert(texts.begin() + 120, "ברכת הפת המוציא לחם מן הארץ");
  return texts;
}

TEST(OfflineAsk, TheRareWordOfAQuestionLeads) {
  const auto texts = common_and_rare();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const TermIndex index = build_term_index(views);
  const PassageList passages = PassageList{views, nullptr};
  const auto rows = best_offline_passages(index, passages, offline_ask("אמר על הפת"), 3);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], 120u);
  EXPECT_TRUE(best_offline_passages(index, passages, offline_ask("אמר על הפת"), 0).empty());
}

TEST(OfflineAsk, AQuestionTheTextsNeverSpeakOfHasNoSources) {
  const auto texts = common_and_rare();
  std::vector<std::string_view> views(texts.begin(), texts.end());
  views.push_back("ומחשב אדם בלבו");
  const TermIndex index = build_term_index(views);
  const PassageList passages = PassageList{views, nullptr};
  const std::vector<const TermIndex*> library = {&index};
  for (const char* q : {"מחשב נייד וטלפון סלולרי", "xyz", "כרטיס אשראי", "כדורגל"}) {
    OfflineAsk ask = offline_ask(q);
    find_foreign_words(ask, library);
    EXPECT_TRUE(best_offline_passages(index, passages, ask, 3).empty()) << q;
  }
  // A question that the texts do speak of still finds them.
  EXPECT_FALSE(best_offline_passages(index, passages, offline_ask("המוציא לחם"), 3).empty());
}

// More passages than the index's best that are read again have every word of the question, none
// in a row: a long one that quotes three of them still comes before them all.
TEST(OfflineAsk, AQuoteComesFirstWhateverTheIndexRanksIt) {
  const std::size_t scattered = 2 * RESCORED_ROWS;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < scattered; ++i) {
    texts.push_back("קורין קורין שמע שמע בערבית מאימתי " + std::to_string(i));
  }
  texts.push_back("ארוך ארוך ארוך ארוך ארוך ארוך ארוך ארוך ואמרו קורין את שמע");
  texts.push_back("מאימתי קורין את שמע בערבית");
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const TermIndex index = build_term_index(views);
  const PassageList passages = PassageList{views, nullptr};
  const OfflineAsk ask = offline_ask("מאימתי קורין את שמע בערבית");
  const TopK first = top_passages(index, ask.terms, {}, RESCORED_ROWS);
  for (std::size_t i = 0; i < first.size; ++i) ASSERT_NE(first.best[i].row, scattered);
  const auto rows = best_offline_passages(index, passages, ask, 3);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], scattered + 1);  // five words in a row
  EXPECT_EQ(rows[1], scattered);      // three, found by its run alone
}

}  // namespace
