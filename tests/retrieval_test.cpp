/*
 * Checks the way from a question to the passages shown for it: cosine scores over matrix rows, the
 * choice of the best rows, a second ranking by text score, searches over one book or all, and the
 * cut to lines sharing a word with the question. Most expected orders rest on vectors (i, 1)
 * against the question (1, 0), where a larger i has the higher cosine. The Search fixture builds a
 * small library anew for each test, and its embedder returns the same vector for any question, so
 * only the matrices and the line filter shape the answers. The threaded tests compare parallel
 * runs with a plain scan and count threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corpus/books.hpp"
#include "corpus/parallel_for.hpp"
#include "retrieval/cosine_kernel.hpp"
#include "retrieval/line_filter.hpp"
#include "retrieval/ranking.hpp"
#include "support/reference_kernel.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LineFilter, KeepsTheLinesThatShareAWord) {
  struct Case {
    const char* name;
    std::string passage, question, expected;
  };
  const std::string three = "ברכת המזון\nקריאת שמע בערב\nתפילת השחר";
  // A question word counts from three code points on and matches anywhere inside a line.
  // Two-letter words are dropped, but a vowel point is a code point of its own and lifts such a
  // word to three. Matching lines come back trimmed and in passage order; when nothing matches,
  // the passage comes back untouched.
  const std::vector<Case> cases = {
      {"no match: unchanged with its line breaks", three, "מזוזה", three},
      {"empty question", three, "", three},
      {"only short words", three, "של על פי", three},
      {"one line", three, "שמע", "קריאת שמע בערב"},
      {"inside a longer word", "והברכות כולן\nאחר", "ברכות", "והברכות כולן"},
      {"first and last, trimmed", "  ברכה ראשונה \nאמצע\n\tברכה אחרונה\u00A0", "ברכה",
       "ברכה ראשונה\nברכה אחרונה"},
      {"punctuation is part of the word", "מה הטעם?\nהטעם הוא", "הטעם?", "מה הטעם?"},
      {"a vowel point makes a two-letter word count", "לֹא יאכל\nלא ישתה", "לֹא", "לֹא יאכל"},
      {"two letters without the point are ignored", "לא יאכל\nאחר", "לא", "לא יאכל\nאחר"},
      {"no case folding", "Shema Yisrael\nshema", "Shema", "Shema Yisrael"},
      {"a line appended once", "ברכה ותפילה\nאחר", "ברכה תפילה", "ברכה ותפילה"},
      {"question split at any white space", "אחת\nשתיים\nשלוש", "אחת\u3000שלוש", "אחת\nשלוש"},
      {"line feed only splits lines", "ברכה\rאחת\nשתיים", "אחת", "ברכה\rאחת"},
      {"words in question order and repeated", "גגג\nבבב", "בבב גגג בבב", "גגג\nבבב"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_relevant_sentences(c.passage, c.question), c.expected) << c.name;
  }
}

// The line filter's word rule, as a table.
TEST(LineFilter, QuestionWordsFollowTheSharedTable) {
  std::ifstream in(MEKOROT_SOURCE_DIR "/tests/fixtures/question_words.json");
  const auto table = nlohmann::json::parse(in);
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    // Kept in a named string for the whole loop body, because the words may refer to its bytes
    // until they are copied.
    const std::string question = c["question"];
    std::vector<std::string> words;
    for (const auto w : question_words(question)) words.emplace_back(w);
    EXPECT_EQ(words, c["words"].get<std::vector<std::string>>()) << question;
  }
}

TEST(CosineKernel, MatchesTheReferenceAtEveryTail) {
  // The widths lie on and beside multiples of 8, 16, 32 and 1024, so a kernel that works in blocks
  // meets both no remainder and remainders of different lengths.
  for (const std::size_t d : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 65, 1023, 1024, 1025}) {
    const std::size_t n = 5;
    std::vector<double> rows(n * d), q(d);
    // Values from -6 to 6 here and -3 to 3 in the question keep every sum a small whole number, at
    // most 36900 for a squared norm of width 1025. Doubles hold these exactly, so the order of
    // adding cannot change the result and plain equality is fair.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<double>(i % 13) - 6;
    for (std::size_t j = 0; j < d; ++j) q[j] = static_cast<double>(j % 7) - 3;
    std::vector<double> dots(n), sq(n), ref_dots(n), ref_sq(n);
    row_dots_and_norms(rows.data(), n, d, q.data(), dots.data(), sq.data());
    row_dots_and_norms_reference(rows.data(), n, d, q.data(), ref_dots.data(), ref_sq.data());
    EXPECT_EQ(dots, ref_dots) << "d=" << d;  // integers: exact
    EXPECT_EQ(sq, ref_sq) << "d=" << d;
  }
}

// A matrix owning its rows.
Matrix matrix_of(const std::vector<std::vector<double>>& rows) {
  auto data = std::make_shared<std::vector<double>>();
  // Rows are laid end to end, and the width is taken from the first one. All rows must have that
  // length, since nothing here checks it.
  for (const auto& r : rows) data->insert(data->end(), r.begin(), r.end());
  // The vector goes in twice: as a pointer to its numbers and as the shared owner that keeps them
  // alive. No rows give a width of 0.
  return rows_in_memory(rows.size(), rows.empty() ? 0 : rows[0].size(), data->data(), data);
}

// Reads only the first size slots, because fewer than k rows may have been found.
std::vector<std::size_t> rows_of(const TopK& top) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < top.size; ++i) rows.push_back(top.best[i].row);
  return rows;
}

TEST(TopRows, RanksByCosineBestFirst) {
  const std::vector<double> q = {1, 0};
  const Matrix m = matrix_of({{0, 1}, {1, 1}, {5, 0}, {-1, 0}, {0, 0}, {2, 2}, {1, 0.1}});
  // Scores: 0, .707, 1, -1, NaN, .707, .995 — the tie of rows 1 and 5 goes to the lower row.
  EXPECT_EQ(rows_of(top_rows(m, m.rows, q, 3)), (std::vector<std::size_t>{2, 6, 1}));
  EXPECT_EQ(rows_of(top_rows(m, m.rows, q, 2)), (std::vector<std::size_t>{2, 6}));
  // The second argument limits the scan to the first rows. Rows 0 and 1 score 0 and .707, so two
  // results come back although three were asked for.
  EXPECT_EQ(rows_of(top_rows(m, 2, q, 3)), (std::vector<std::size_t>{1, 0}));  // k > n
  EXPECT_EQ(rows_of(top_rows(m, 0, q, 3)), (std::vector<std::size_t>{}));
  // The zero row's NaN ranks below every number, even -1.
  const Matrix low = matrix_of({{0, 0}, {-1, 0}});
  EXPECT_EQ(rows_of(top_rows(low, 2, q, 2)), (std::vector<std::size_t>{1, 0}));
}

TEST(TopRows, SplittingOverThreadsGivesTheSameAnswer) {
  const std::size_t n = 5000, d = 1024;  // above the size that uses every core
  std::vector<std::vector<double>> rows(n, std::vector<double>(d));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) rows[i][j] = std::sin(static_cast<double>(i * 31 + j));
  }
  // The question equals both rows, so both have a cosine of 1 up to rounding. The lower row must
  // win even when different threads found them.
  rows[4321] = rows[17];  // a tie across the two halves
  const Matrix m = matrix_of(rows);
  const std::vector<double> q = rows[17];
  const TopK whole = top_rows(m, n, q, 3);
  EXPECT_EQ(whole.best[0].row, 17u);
  EXPECT_EQ(whole.best[1].row, 4321u);
  // The same ranking worked out one row at a time, without kernel or threads. Only row numbers are
  // compared later, since sums added in another order may differ in their last bits.
  TopK serial{3};
  for (std::size_t i = 0; i < n; ++i) {
    double dot = 0, a = 0, b = 0;
    for (std::size_t j = 0; j < d; ++j) {
      dot += rows[i][j] * q[j];
      a += rows[i][j] * rows[i][j];
      b += q[j] * q[j];
    }
    serial.offer({dot / (std::sqrt(a) * std::sqrt(b)), i});
  }
  EXPECT_EQ(rows_of(whole), rows_of(serial));

  // Many searches at once, each asking for eight runs, share the program's few helpers: the same
  // answers, and no thread made per search.
  auto threads_now = [] {
    // Linux lists each thread of the process as one entry of this directory, so counting the
    // entries counts the threads.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  // Taken after the first search, so helpers already started by then are part of the starting
  // count.
  const std::size_t before = threads_now();
  std::atomic<std::size_t> most{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> searches;
  for (int s = 0; s < 12; ++s) {
    searches.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        wrong = wrong || rows_of(top_rows(m, n, q, 3, 8)) != rows_of(whole);
        most = std::max(most.load(), threads_now());
      }
    });
  }
  // The threads use this function's locals by reference, so they must all end before the results
  // are read and the locals go away.
  for (auto& s : searches) s.join();
  EXPECT_FALSE(wrong);
  // Allows the twelve callers and the shared helpers. If each search started seven threads of its
  // own beside its caller, up to 84 more could appear.
  EXPECT_LE(most.load(), before + 12 + scan_helper_count());
}

// A run that throws, on a helper or on the caller, reaches the search as its exception, and only
// once every run has returned: the runs read the caller's stack.
TEST(ScanHelpers, AFailureOnAnyRunReachesTheSearchOnceEveryRunReturned) {
  // The work below waits for a second run, which only a helper can provide.
  if (scan_helper_count() == 0) GTEST_SKIP() << "one core: no helpers";
  for (const bool caller_fails : {false, true}) {
    SCOPED_TRACE(caller_fails ? "the caller fails" : "a helper fails");
    const auto caller = std::this_thread::get_id();
    std::atomic<int> started{0}, running{0};
    const std::function<void()> work = [&] {
      ++started;
      ++running;
      // Each run waits for a second one, so that a helper surely takes part.
      for (int i = 0; i < 1000 && started < 2; ++i) std::this_thread::sleep_for(1ms);
      // Keeps the runs busy a little longer, so that a return before the other run has ended would
      // leave running above zero.
      std::this_thread::sleep_for(20ms);
      // Must come before the throw, which would skip it and leave the count wrong.
      --running;
      // True on exactly one side: on the caller when caller_fails is set, otherwise on the helper.
      // The other run ends normally.
      if ((std::this_thread::get_id() == caller) == caller_fails) throw std::bad_alloc();
    };
    // One helper is asked for and the caller works too, which makes the two starts expected below.
    EXPECT_THROW(run_with_helpers(1, work), std::bad_alloc);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(running, 0);
  }
}

// A book of n passages named by number, whose vectors rank passage i above i - 1.
struct NumberedBook {
  // Holds the bytes that passages points at, so a copy of this struct would still point into the
  // strings of the original.
  std::vector<std::string> texts;
  PassageList passages;
  Matrix matrix;
  // rows may be larger than n, which gives a matrix with rows that have no passage.
  explicit NumberedBook(std::size_t n, std::size_t rows) {
    std::vector<std::vector<double>> vectors;
    // Against (1, 0) the cosine is i / sqrt(i * i + 1), which grows with i: 0 for row 0, about
    // .707 for row 1.
    for (std::size_t i = 0; i < rows; ++i) vectors.push_back({static_cast<double>(i), 1});
    // Without the reserve, a growing vector would move the strings while passages already points
    // at them.
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Passage 30 becomes 42 bytes long, so that one length stands out. Its spaces do not disturb
      // the text score, as stod stops after the number.
      texts.push_back(std::to_string(i) + std::string(i == 30 ? 40 : 0, ' '));
      passages.items.emplace_back(texts.back());
    }
    matrix = matrix_of(vectors);
  }
};

TEST(BestRows, TheTextScoreRanksTheBestRowsByVectorAgain) {
  const NumberedBook book(40, 42);  // two stale rows, the best by vector, past the last passage
  const std::vector<double> q = {1, 0};
  std::vector<std::string> seen;
  std::vector<double> ratios;
  // Lower numbers score higher, but those below 12 tie with 12.
  const TextScore lowest_first = [&](std::span<const std::string_view> texts,
                                     std::span<const double> length_ratios) {
    std::vector<double> scores;
    for (const auto t : texts) {
      seen.emplace_back(t.substr(0, t.find(' ')));
      // Passages 8 and 12 both score -12 and passage 39 scores -39, so numbers up to 12 tie at the
      // top.
      scores.push_back(-std::max(12.0, std::stod(std::string(t))));
    }
    // Copied out, because the spans are only known to be valid during the call.
    ratios.assign(length_ratios.begin(), length_ratios.end());
    return scores;
  };
  const auto rows = best_rows(book.matrix, book.passages, q, lowest_first, 3);
  // The best RESCORED_ROWS by vector are 39 down to 8; of those the text score takes 10, 11 and
  // 12 and the tie keeps their order by vector: 12, 11, 10. Rows 0 to 7 are never seen.
  EXPECT_EQ(rows, (std::vector<std::size_t>{12, 11, 10}));
  // Stops the test here if the count is wrong, before front, back and a fixed position of ratios
  // are read.
  ASSERT_EQ(seen.size(), RESCORED_ROWS);
  EXPECT_EQ(seen.front(), "39");
  EXPECT_EQ(seen.back(), "8");
  // Passage 30 is 40 bytes longer than the others: its length against the book's average.
  double average = 0;
  for (const auto p : book.passages) average += static_cast<double>(p.size()) / 40;
  // Candidates start at 39, so passage 30 is at position 9. The 40 texts have 110 bytes, ten of
  // one digit, thirty of two and 40 spaces, so the average is 2.75 and the ratio about 15.27. The
  // average covers the whole book, not only the candidates.
  EXPECT_DOUBLE_EQ(ratios[39 - 30], 42.0 / average);
  // Without a text score the vector alone decides.
  EXPECT_EQ(best_rows(book.matrix, book.passages, q, {}, 3),
            (std::vector<std::size_t>{39, 38, 37}));
  // A book smaller than the candidates: all of it is rescored.
  const NumberedBook small(5, 5);
  // The score function appends to seen, so the 32 entries of the first call must go before
  // counting again.
  seen.clear();
  // All five numbers are below 12 and tie, so the order by vector stands.
  EXPECT_EQ(best_rows(small.matrix, small.passages, q, lowest_first, 3),
            (std::vector<std::size_t>{4, 3, 2}));
  EXPECT_EQ(seen.size(), 5u);
}

struct Search : testing::Test {
  BookLibrary library;
  std::vector<std::string> texts;  // owns the passages' bytes
  std::atomic<int> embeds{0};
  // Counts its calls and ignores the question's text. Questions in these tests therefore differ
  // only in what the line filter keeps.
  QueryEmbedder embed{[this](std::string_view) {
                        ++embeds;
                        return std::vector<double>{1, 0};
                      },
                      {}};

  void SetUp() override {
    // Must cover every passage added below, four for each book, because the passage lists point
    // into these strings and a reallocation would move them.
    texts.reserve(100);
    library.cache_suffix = ".npy";
    for (const auto& [key, file, he_name] : BOOK_FILES) {
      PassageList passages;
      std::vector<std::vector<double>> rows;
      for (int i = 0; i < 4; ++i) {
        texts.push_back(std::string(key) + " " + std::to_string(i) + "\nשורה");
        passages.items.emplace_back(texts.back());
        rows.push_back({static_cast<double>(i), 1});  // later passages score higher
      }
      library.all_chunks.emplace_back(std::string(key), std::move(passages));
      library.all_embeddings.emplace_back(std::string(key), BookVectors(matrix_of(rows)));
    }
  }

  // Replaces the book's whole BookVectors, not just the numbers inside it. A key that is not in
  // the library changes nothing and gives no error.
  void set_matrix(const std::string& book, const std::vector<std::vector<double>>& rows) {
    for (auto& [key, vectors] : library.all_embeddings) {
      if (key == book) vectors = BookVectors(matrix_of(rows));
    }
  }
};

std::vector<std::string> texts_of(const std::vector<SourceRecord>& records) {
  std::vector<std::string> t;
  for (const auto& r : records) t.push_back(r.book + ": " + r.text);
  return t;
}

TEST_F(Search, AllBooksTakesTwoOfEachInTableOrder) {
  // The question's word occurs in no passage, so the line filter leaves both lines of each text in
  // place.
  const auto records = search_all_books(library, embed, "שאלה");
  // One embedding serves all the books of a search.
  EXPECT_EQ(embeds.load(), 1);
  ASSERT_EQ(records.size(), 10u);
  for (std::size_t b = 0; b < BOOK_FILES.size(); ++b) {
    const std::string key(BOOK_FILES[b].key);
    EXPECT_EQ(records[2 * b].book, key);
    EXPECT_EQ(records[2 * b].text, key + " 3\nשורה");
    EXPECT_EQ(records[2 * b + 1].text, key + " 2\nשורה");
  }
}

TEST_F(Search, SingleBookIsTheAllBooksPairPlusOne) {
  const auto all = search_all_books(library, embed, "שאלה");
  const auto one = search_single_book(library, embed, "שאלה", "rambam");
  ASSERT_EQ(one.size(), 3u);
  // With two records a book, positions 4 and 5 are the pair of the third book in the table.
  EXPECT_EQ(texts_of({one[0], one[1]}), texts_of({all[4], all[5]}));
  EXPECT_EQ(one[2].text, "rambam 1\nשורה");
  EXPECT_EQ(embeds.load(), 2);
}

TEST_F(Search, TheCompactCopyChangesNoAnswer) {
  const auto before = search_all_books(library, embed, "שאלה");
  for (const auto& [key, vectors] : library.all_embeddings) {
    const auto matrix = vectors.current();
    // value() throws if no compact copy could be made, so the test cannot go on comparing the
    // plain matrix with itself.
    vectors.set_compact(std::make_shared<const CompactRows>(make_compact_rows(matrix).value()));
    ASSERT_NE(vectors.compact(), nullptr);
  }
  EXPECT_EQ(texts_of(search_all_books(library, embed, "שאלה")), texts_of(before));
  // A new matrix drops the copy of the old one.
  set_matrix("rambam", {{0, 1}, {5, 1}});
  EXPECT_EQ(find_book(library.all_embeddings, "rambam")->compact(), nullptr);
  EXPECT_EQ(search_single_book(library, embed, "שאלה", "rambam")[0].text, "rambam 1\nשורה");
}

TEST_F(Search, FilterAppliesToEachRecord) {
  const auto one = search_single_book(library, embed, "שורה", "gemara");
  ASSERT_EQ(one.size(), 3u);
  // The question's word stands on the second line of each passage, so the first line with the key
  // and number is cut away.
  EXPECT_EQ(one[0].text, "שורה");
}

TEST_F(Search, StaleEmptyAndMismatchedMatricesNeverFailTheSearch) {
  // gemara: more rows than passages, the best one past the end; rashi: no rows;
  // tosafot: another width.
  set_matrix("gemara", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {100, 1}, {200, 1}});
  // An empty matrix has width 0 as well as no rows; the book simply adds no records.
  set_matrix("rashi", {});
  set_matrix("tosafot", {{1, 0, 0}, {0, 1, 0}});
  testing::internal::CaptureStderr();
  const auto all = search_all_books(library, embed, "שאלה");
  // Searched again only to show that the warning about the width is not repeated; the capture
  // covers both searches.
  search_all_books(library, embed, "שאלה");
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> books;
  for (const auto& r : all) books.push_back(r.book);
  EXPECT_EQ(books, (std::vector<std::string>{"shulchan_aruch", "shulchan_aruch", "rambam", "rambam",
                                             "gemara", "gemara"}));
  // Rows 4 and 5 have the highest cosines but no passage. They must not use up the book's two
  // places, so the best real passage, row 3, comes first.
  EXPECT_EQ(all[4].text, "gemara 3\nשורה");
  EXPECT_NE(err.find("tosafot.npy holds vectors of width 3 but questions get 2"), std::string::npos)
      << err;
  // Looks for the file name again from just past its first appearance, so a second message would
  // be found.
  EXPECT_EQ(err.find("tosafot.npy", err.find("tosafot.npy") + 1), std::string::npos)
      << "said more than once: " << err;
  EXPECT_TRUE(search_single_book(library, embed, "שאלה", "rashi").empty());
  EXPECT_TRUE(search_single_book(library, embed, "שאלה", "tosafot").empty());
}

}  // namespace
