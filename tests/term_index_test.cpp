/*
 * Checks the term index against answers reached another way: scores recomputed straight from the
 * words, a fresh build beside each update, and row lists worked out by hand. Random passages come
 * from a small vocabulary with fixed seeds, so terms repeat often and a failure recurs on the next
 * run. Each test builds an index with build_term_index; term_index_file turns one into bytes,
 * which serve both to compare two indexes and to feed parse_term_index. Damaged, inconsistent or
 * overlong files must make the reader throw std::runtime_error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus/passage_digests.hpp"
#include "retrieval/term_index.hpp"
#include "text/question.hpp"
#include "text/words.hpp"

namespace {

// Variants of a few words, so that different spellings meet in the index: prefixes, vowel points,
// fuller and shorter spellings, a final letter in its ordinary form, Latin in both cases, a digit
// and bare punctuation.
const std::vector<std::string> WORDS = {
    "שמע",   "ושמע",  "שְׁמַע",   "קורין", "וקורין", "את",   "תפילין", "תפלין", "ובתפילין",
    "ברכה",  "הברכה", "ברכות", "המזון", "מזון",   "שלום", "שלומ",   "ים",    "הים",
    "ובהים", "בבוקר", "בבקר",  "רש\"י", "abc",    "ABC",  "1",      "־",     ","};

// Draws with rng() and a remainder instead of a standard distribution, whose results differ
// between libraries; a seed thus gives the same texts everywhere. A passage gets 0 to 13 words.
std::vector<std::string> random_passages(std::mt19937& rng, std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t p = 0; p < n; ++p) {
    std::string text;
    const std::size_t words = rng() % 14;  // some empty
    for (std::size_t w = 0; w < words; ++w) text += WORDS[rng() % WORDS.size()] + " ";
    texts.push_back(text);
  }
  return texts;
}

// The views point into texts, which must outlive them and stay unchanged meanwhile.
std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The BM25 score of each passage, read from its words: each term's weight, times its rarity
// among all the passages, times its count saturated by the passage's length.
std::vector<double> scores_from_text(const std::vector<std::string>& texts,
                                     const std::vector<SoughtTerm>& question) {
  std::vector<std::map<std::uint64_t, double>> tf(texts.size());
  std::map<std::uint64_t, double> holding;
  std::vector<double> words(texts.size(), 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (const auto& w : words_of(texts[i])) {
      std::vector<std::uint64_t> terms;
      text_word_terms(w, terms);
      for (const auto t : terms) tf[i][t] += 1;
      // Length is counted in words, not terms: a word that yields three terms still adds 1.
      words[i] += 1;
    }
    // tf[i] has one entry per distinct term, so a passage adds 1 to holding however often it
    // repeats the term.
    for (const auto& [t, count] : tf[i]) holding[t] += 1;
  }
  double average = 0;
  for (const double w : words) average += w;
  // The floor of 1 keeps words[i] / average from dividing by zero when all passages are empty.
  average = std::max(1.0, average / static_cast<double>(texts.size()));
  const double n = static_cast<double>(texts.size());
  std::vector<double> scores(texts.size(), 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (const auto& q : question) {
      if (!tf[i].count(q.term)) continue;
      // The 1 inside the logarithm keeps rarity above zero even for a term in every passage. With
      // 3000 passages, a term in 10 of them gives log(1 + 2990.5 / 10.5), about 5.66.
      const double rarity = std::log(1 + (n - holding[q.term] + 0.5) / (holding[q.term] + 0.5));
      scores[i] +=
          q.weight * rarity * saturated_count(tf[i][q.term], length_norm(words[i] / average));
    }
  }
  return scores;
}

TEST(TermIndex, TheBestPassagesOfAnyRowsAreThoseOfTheirExactScores) {
  std::mt19937 rng(24);
  const auto texts = random_passages(rng, 3000);
  const TermIndex index = build_term_index(views_of(texts));  // over every scan helper
  for (int q = 0; q < 200; ++q) {
    const std::string question = WORDS[rng() % WORDS.size()] + " " + WORDS[rng() % WORDS.size()];
    const auto features = question_terms(read_question(question));
    const std::vector<double> expected = scores_from_text(texts, features);
    // The range may be empty or run past the last passage: begin 2500 allows an end up to 5499.
    // The loop below cuts it at texts.size(), and top_passages must come to the same rows.
    const std::size_t begin = rng() % 3000, end = begin + rng() % 3000, k = 1 + rng() % 40;
    std::vector<Scored> all;
    for (std::size_t i = begin; i < std::min<std::size_t>(end, texts.size()); ++i) {
      // Passages without any sought term score 0 and are no result, so fewer than k may come back.
      if (expected[i] > 0) all.push_back({expected[i], i});
    }
    std::sort(all.begin(), all.end(), ranks_before);
    const TopK top = top_passages(index, features, {begin, end}, k);
    // Stops the test on a mismatch, since the loop below would read past the end of all if top
    // were longer.
    ASSERT_EQ(top.size, std::min(k, all.size())) << question;
    for (std::size_t i = 0; i < top.size; ++i) {
      EXPECT_EQ(top.best[i].row, all[i].row) << question << " at " << i;
      // Rows must agree exactly, ties included, but scores only closely: floating-point sums taken
      // in another order can differ in their last bits.
      EXPECT_NEAR(top.best[i].score, all[i].score, 1e-9);
    }
  }
}

TEST(TermIndex, AnUpdatedIndexIsAFreshBuildByteForByte) {
  std::mt19937 rng(7);
  const auto before = random_passages(rng, 2000);
  const TermIndex earlier = build_term_index(views_of(before));
  struct Edit {
    const char* name;
    std::function<void(std::vector<std::string>&)> apply;
  };
  const std::vector<Edit> edits = {
      {"one passage changed", [](auto& t) { t[700] += " ברכה"; }},
      {"one passage added in the middle", [](auto& t) { t.insert(t.begin() + 5, "שמע חדש"); }},
      {"passages removed", [](auto& t) { t.erase(t.begin() + 10, t.begin() + 400); }},
      {"a passage twice", [](auto& t) { t.push_back(t[3]); }},
      {"passages reordered", [](auto& t) { std::reverse(t.begin(), t.end()); }},
      {"every passage changed",
       [](auto& t) {
         for (auto& p : t) p += " הים";
       }},
      {"nothing left", [](auto& t) { t.clear(); }},
      {"nothing changed", [](auto&) {}},
  };
  for (const auto& edit : edits) {
    // Each edit starts from a fresh copy, so edits do not pile up and earlier is always the index
    // of the text before the edit.
    auto after = before;
    edit.apply(after);
    const auto views = views_of(after);
    const TermIndex updated = updated_term_index(earlier, views, passage_digests(views));
    EXPECT_EQ(term_index_file(updated), term_index_file(build_term_index(views))) << edit.name;
  }
}

// The bytes the index's arrays hold, used or not.
std::size_t held_bytes(const TermIndex& index) {
  // Capacity is counted instead of size, so that room left over from growing a vector shows up as
  // a difference.
  return index.digests.capacity() * 8 + index.words.capacity() * 4 + index.terms.capacity() * 8 +
         index.starts.capacity() * 8 + index.postings.capacity() + index.norms.capacity() * 8 +
         index.once.capacity() * 8;
}

// A first run serves the index it made: it should hold what a later start's, read from its file,
// holds, and nothing of the build beside it.
TEST(TermIndex, AnIndexMadeHoldsTheMemoryOfOneReadBack) {
  std::mt19937 rng(11);
  const auto before = random_passages(rng, 3000);
  auto after = before;
  after.erase(after.begin() + 100, after.begin() + 900);
  // After the removal of 800 passages 2200 remain, so row 2000 still exists.
  after[2000] += " ברכה";
  const TermIndex earlier = build_term_index(views_of(before));
  const auto views = views_of(after);
  const struct {
    const char* name;
    TermIndex index;
  } made[] = {{"built", build_term_index(views_of(before))},
              {"updated", updated_term_index(earlier, views, passage_digests(views))}};
  for (const auto& [name, index] : made) {
    EXPECT_EQ(held_bytes(index), held_bytes(parse_term_index(term_index_file(index)))) << name;
  }
}

TEST(TermIndex, AStoredIndexReadsBackAndADamagedOneIsRefused) {
  std::mt19937 rng(3);
  const auto texts = random_passages(rng, 500);
  const TermIndex index = build_term_index(views_of(texts));
  const std::string file = term_index_file(index);
  const TermIndex back = parse_term_index(file);
  EXPECT_EQ(term_index_file(back), file);
  EXPECT_EQ(back.digests, passage_digests(views_of(texts)));
  EXPECT_EQ(term_index_file(parse_term_index(term_index_file(build_term_index({})))),
            term_index_file(build_term_index({})));
  // Cut short, a byte changed anywhere, another format: each refused, none read.
  for (int round = 0; round < 300; ++round) {
    std::string damaged = file;
    if (round % 3 == 0) {
      // The remainder is below file.size(), so at least one byte is always lost.
      damaged.resize(rng() % file.size());
    } else if (round % 3 == 1) {
      // The mask is 1 to 255, never 0, so the chosen byte always changes.
      damaged[rng() % file.size()] ^= static_cast<char>(1 + rng() % 255);
    } else {
      damaged.replace(0, 8, "MKTERMS0");
    }
    EXPECT_THROW(parse_term_index(damaged), std::runtime_error) << round;
  }
  // Files whose checksum holds but whose postings could not be read safely.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> terms, starts;
    std::string postings;
  };
  // Term t's postings run from starts[t] to starts[t + 1], so starts has one entry more than
  // terms; in "postings past their end" they run to 2 with one byte present. Strings with a zero
  // byte need their length given, or they would end at it.
  const std::vector<Case> cases = {
      {"a passage past the last", {10}, {0, 1}, "\x04"},
      {"a varint cut short", {10}, {0, 1}, "\x81"},
      {"a count of one written out", {10}, {0, 2}, std::string("\x01\x01", 2)},
      {"terms out of order", {10, 5}, {0, 1, 2}, std::string("\x00\x00", 2)},
      {"postings past their end", {10}, {0, 2}, std::string("\x00", 1)},
      {"a start that goes back", {10, 11}, {0, 2, 1}, std::string("\x00\x00", 2)},
  };
  for (const auto& c : cases) {
    TermIndex wrong;
    // Two passages of one word each: only rows 0 and 1 exist.
    wrong.digests = {1, 2};
    wrong.words = {1, 1};
    wrong.terms = c.terms;
    wrong.starts = c.starts;
    wrong.postings = c.postings;
    EXPECT_THROW(parse_term_index(term_index_file(wrong)), std::runtime_error) << c.name;
  }
}

TEST(TermIndex, PassagesWithAllTheFormsInRows) {
  const std::vector<std::string> texts = {"קורין את שמע", "שמע ישראל", "וקורין ושמע", "קורין",
                                          "שמע קורין שמע"};
  const TermIndex index = build_term_index(views_of(texts));
  auto forms = [](const char* words) {
    std::vector<std::uint64_t> out;
    for (const auto& w : words_of(words)) out.push_back(term_of(WORD_TERM, w));
    return out;
  };
  // Row 2 matches through its prefixed words; row 1 lacks the first form and row 3 the second.
  EXPECT_EQ(passages_with_all(index, forms("קורין שמע"), {}), (std::vector<std::size_t>{0, 2, 4}));
  // The range is half-open: {1, 3} covers rows 1 and 2.
  EXPECT_EQ(passages_with_all(index, forms("קורין שמע"), {1, 3}), (std::vector<std::size_t>{2}));
  EXPECT_EQ(passages_with_all(index, forms("שמע ירושלים"), {}), std::vector<std::size_t>{});
  // A form asked for twice asks no more than once, and row 4, which has it twice, is listed once.
  EXPECT_EQ(passages_with_all(index, forms("שמע שמע"), {}), (std::vector<std::size_t>{0, 1, 2, 4}));
}

}  // namespace

// A reader refuses a file larger than an index of its text can be before reading it: no index of
// a text is, even of the words that give the most features for their bytes (one letter each, or
// all different), and its header's counts make its size exactly.
TEST(TermIndex, NoIndexIsLargerThanItsTextCanNeedAndItsHeaderGivesItsSize) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::string>> texts = {random_passages(rng, 300), {"א"}, {"א ב ג"}};
  std::string distinct;
  for (char32_t c = U'א'; c <= U'ת'; ++c) {
    for (char32_t d = U'א'; d <= U'ת'; ++d) {
      // Each letter is written as its two UTF-8 bytes, 0xD7 and 0x90 plus its offset. The 27 code
      // points in each place make 27 * 27 = 729 different words, all in one passage.
      distinct += "ו" + std::string{static_cast<char>(0xD7), static_cast<char>(0x90 + (c - U'א'))} +
                  std::string{static_cast<char>(0xD7), static_cast<char>(0x90 + (d - U'א'))} +
                  "ים ";
    }
  }
  texts.push_back({distinct});
  texts.push_back(std::vector<std::string>(2000, "x"));
  for (const auto& text : texts) {
    const auto views = views_of(text);
    const std::string file = term_index_file(build_term_index(views));
    EXPECT_LE(file.size(), largest_term_index_file(views)) << text.front().substr(0, 40);
    EXPECT_EQ(term_index_file_size(file.substr(0, TERM_INDEX_HEADER_BYTES)), file.size());
    // Eight bytes too many must be refused, even though everything before them is a valid file.
    EXPECT_THROW(parse_term_index(file + std::string(8, '\0')), std::runtime_error);
  }
  // Counts no file could hold are refused, not multiplied out.
  std::string head = term_index_file(build_term_index({}));
  // This is 2^61 - 1, whose product with 8 just fits in 64 bits; adding the header's size to it
  // would wrap round to a small number that looks plausible.
  const std::uint64_t huge = ~std::uint64_t{0} / 8;
  std::memcpy(head.data() + 8, &huge, 8);
  EXPECT_THROW(term_index_file_size(head), std::runtime_error);
}
