#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/embedders.hpp"
#include "embedding/offline_features.hpp"
#include "embedding/offline_text_score.hpp"
#include "retrieval/ranking.hpp"
#include "retrieval/term_index.hpp"
#include "support/temp_dir.hpp"

namespace {

std::vector<std::string> utf8_words(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& w : offline_words(text)) {
    std::string s;
    for (const char32_t c : w) {
      if (c < 0x80) {
        s += static_cast<char>(c);
      } else {  // two-byte letters are all the tests use
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    out.push_back(s);
  }
  return out;
}

TEST(OfflineWords, NormalisesHebrewText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"niqqud and cantillation", "בְּרֵאשִׁ֖ית בָּרָ֣א", {"בראשית", "ברא"}},
      {"final letters", "מלך שלום אמן כף ארץ", {"מלכ", "שלומ", "אמנ", "כפ", "ארצ"}},
      {"maqaf splits", "כָּל־הַיּוֹם", {"כל", "היומ"}},
      {"geresh and gershayim, Hebrew and ASCII", "רש\"י רמב״ם ג׳ ר'", {"רשי", "רמבמ", "ג", "ר"}},
      {"punctuation separates", "אמר: כך, וכך. (סוף)", {"אמר", "ככ", "וככ", "סופ"}},
      {"sof pasuq and paseq separate", "ארץ׃ושמים ׀ ים", {"ארצ", "ושמימ", "ימ"}},
      {"Latin lower-cased", "Shema YISRAEL 18", {"shema", "yisrael", "18"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_words(c.text), c.words) << c.name;
}

TEST(OfflineWords, PrefixesOnlyWhereThreeLettersStay) {
  std::vector<std::uint64_t> short_word, stem;
  word_features(U"בית", stem);
  word_features(U"ובת", short_word);
  EXPECT_EQ(std::count(short_word.begin(), short_word.end(), stem[0]), 0);
  std::vector<std::uint64_t> two;
  word_features(U"ובבית", two);
  EXPECT_EQ(std::count(two.begin(), two.end(), stem[0]), 1);
}

// The best passage of texts for the query by the term index, or texts.size() for none.
std::size_t found(const std::vector<std::string>& texts, std::string_view query) {
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const TopK top = top_passages(build_term_index(views), question_features(query), {}, 1);
  return top.size ? top.best[0].row : texts.size();
}

TEST(OfflineSearch, EachSpellingFindsItsPassage) {
  const std::vector<std::string> texts = {"מאימתי קורין את שמע בערבית",
                                          "ברכת המזון מן התורה היא",
                                          "תפילין של ראש ושל יד",
                                          "הרואה את הים הגדול מברך",
                                          "השולחן ערוך לפני האורחים",
                                          "מלכם של ישראל",
                                          "שָׁלוֹם עליכם",
                                          "",
                                          "שמע"};
  const std::vector<std::pair<const char*, std::size_t>> queries = {
      {"והמזון", 1},                            // a prefix added
      {"תפלין", 2},                             // defective spelling
      {"ובהים", 3},                             // two prefixes
      {"ושלחן", 4},                             // a prefix and defective spelling
      {"מלכמ", 5},                              // a final letter written plain
      {"שלום", 6},                              // without niqqud
      {"קורין שמע", 0}, {"ובת", texts.size()},  // no prefix comes off a word of three letters
  };
  for (const auto& [query, row] : queries) EXPECT_EQ(found(texts, query), row) << query;
}

TEST(OfflineSearch, QuestionWordsAreNotSearchedFor) {
  // Written any way: with niqqud, with a final letter, full or defective.
  EXPECT_EQ(question_features("הַאִם מותר לאכול? למה"), question_features("לאכול"));
  EXPECT_EQ(question_features("איך צריכים לברך"), question_features("לברך"));
  EXPECT_TRUE(question_features("מה האם?").empty());
  // A word that only looks like one keeps its place: "מהם" is a question word, "מהמים" is not.
  EXPECT_FALSE(question_features("מהמים").empty());
}

// The scores of passages as candidates of one question, each of average length.
std::vector<double> text_scores(std::string_view question, const std::vector<std::string_view>& p) {
  return offline_text_scores(offline_question(question), p, std::vector<double>(p.size(), 1.0));
}

constexpr double LEFT_OUT = -std::numeric_limits<double>::infinity();

TEST(OfflineTextScore, ScoresTheQuestionsWordsUnderEverySpelling) {
  // Both words in other spellings count as both words (their 3-grams less); a passage that shares
  // no word is left out, even when 3-grams of its words are the question's.
  const auto s =
      text_scores("האם מותר להניח תפילין בבוקר",
                  {"תפילין בבוקר", "ותפלין בבקר", "מותר האם", "תפילין", "shema", "תפילות בוקרים"});
  EXPECT_GT(s[0], s[1]);
  EXPECT_GT(s[1], s[3]);
  EXPECT_GT(s[3], 0);
  EXPECT_EQ(s[2], LEFT_OUT) << "question words are not searched for";
  EXPECT_EQ(s[4], LEFT_OUT);
  EXPECT_EQ(s[5], LEFT_OUT);
  EXPECT_EQ(text_scores("?", {"תפילין"}), std::vector<double>{LEFT_OUT});
  EXPECT_EQ(text_scores("תפילין", {}), std::vector<double>{});
}

TEST(OfflineTextScore, AWordFewCandidatesHoldCountsMore) {
  // "שמע" is in every candidate, "ישראל" in one: it tells them apart, and outweighs "שמע".
  const auto s = text_scores("שמע ישראל", {"שמע אחד", "שמע שני", "שמע שלישי", "ישראל רביעי"});
  EXPECT_GT(s[3], s[0]);
  EXPECT_DOUBLE_EQ(s[0], s[1]);
  // A longer passage with the same words scores less, as in its vector.
  const std::vector<std::string_view> same = {"שמע ישראל", "שמע ישראל"};
  const auto by_length = offline_text_scores(offline_question("שמע ישראל"), same, {{1.0, 3.0}});
  EXPECT_GT(by_length[0], by_length[1]);
}

// The offline mode's score of candidates: a passage that holds three or more of the question's
// words in a row ranks before any that does not, and more of them before fewer, whatever the
// score of their words; one that shares no word is left out.
TEST(OfflineTextScore, AQuoteOfTheTextRanksFirst) {
  const TextScore score = offline_query_embedder().text_score("מאימתי קורין את שמע בערבין");
  const std::vector<std::string_view> passages = {
      "שמע שמע קורין קורין מאימתי בערבין בערבין את",  // every word, none in a row
      "ואמרו קורין את שמע",                           // three in a row
      "ומאימתי קורין את שמע",                         // four, the first behind a prefix
      "את",                                           // a word of two letters only
  };
  const auto s = score(passages, std::vector<double>(passages.size(), 1.0));
  EXPECT_GT(s[1], s[0]);
  EXPECT_GT(s[2], s[1]);
  EXPECT_EQ(s[3], LEFT_OUT);
  // Two words in a row are no quote.
  const auto two = offline_query_embedder().text_score("קורין שמע")(
      std::vector<std::string_view>{"קורין קורין שמע שמע", "קורין שמע"}, {{1.0, 1.0}});
  EXPECT_LT(std::abs(two[1] - two[0]), 1e6);
}

// One table for the page's marks and this rule (the browser test runs the same file).
TEST(OfflineWords, MarksTheWordsThePageMarks) {
  const auto table = nlohmann::json::parse(
      read_file(std::filesystem::path(MEKOROT_SOURCE_DIR) / "tests/fixtures/marked_words.json"));
  EXPECT_EQ(table["question_words"].get<std::vector<std::string>>(),
            std::vector<std::string>(std::begin(OFFLINE_QUESTION_WORDS),
                                     std::end(OFFLINE_QUESTION_WORDS)));
  for (const auto& c : table["cases"]) {
    const std::string question = c["question"];
    SCOPED_TRACE(question);
    std::vector<std::u32string> sought;
    for (const auto& w : offline_words(question)) {
      if (w.size() < 3 || is_question_word(w)) continue;
      for (auto& form : spelling_forms(w)) sought.push_back(std::move(form));
    }
    std::vector<std::u32string> marked;
    for (const auto& w : offline_words(c["text"].get<std::string>())) {
      const auto forms = spelling_forms(w);
      const bool shared = std::any_of(forms.begin(), forms.end(), [&](const std::u32string& f) {
        return std::find(sought.begin(), sought.end(), f) != sought.end();
      });
      if (shared) marked.push_back(w);
    }
    std::string expected;
    for (const auto& w : c["marked"]) expected += w.get<std::string>() + " ";
    EXPECT_EQ(marked, offline_words(expected));
  }
}

}  // namespace
