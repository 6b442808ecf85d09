/*
 * Holds the fast search over compact rows to the answers of the plain scan, on random books,
 * awkward ones, and one large enough to be split over threads. Each test builds a matrix in
 * memory, makes compact rows from it, and passes them with a question to one comparing helper,
 * which finds the exact matrix through the compact rows. The random values of a test come from a
 * single seeded generator, so adding or moving a draw changes the data that follows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "retrieval/compact_rows.hpp"
#include "retrieval/ranking.hpp"

namespace {

std::shared_ptr<const Matrix> matrix_of(std::vector<double> values, std::size_t width) {
  auto data = std::make_shared<std::vector<double>>(std::move(values));
  // The shared pointer goes along with the raw one because the vector would otherwise be freed
  // when this function returns. The number of values must be a multiple of width, since the
  // division drops an unfinished last row.
  return std::make_shared<const Matrix>(
      rows_in_memory(data->size() / width, width, data->data(), data));
}

// Both searches give the same rows with the same scores, bit for bit, in the same order.
void expect_same_answer(const CompactRows& compact, std::span<const double> q, std::size_t k,
                        const std::string& what, std::size_t threads = 0) {
  const Matrix& m = *compact.exact;
  const TopK exact = top_rows(m, m.rows, q, k, threads);
  const CompactSearch fast = compact_top_rows(compact, m.rows, q, k, threads);
  // A difference in size ends the helper here, before the loop compares places that only one
  // search filled.
  ASSERT_EQ(fast.top.size, exact.size) << what;
  for (std::size_t i = 0; i < exact.size; ++i) {
    EXPECT_EQ(fast.top.best[i].row, exact.best[i].row) << what << ", place " << i;
    // Comparing bytes tells 0.0 from -0.0 and accepts identical NaNs, neither of which == would
    // do.
    EXPECT_EQ(std::memcmp(&fast.top.best[i].score, &exact.best[i].score, sizeof(double)), 0)
        << what << ", place " << i << ": " << fast.top.best[i].score << " against "
        << exact.best[i].score;
  }
}

std::vector<double> gaussian(std::size_t n, std::mt19937_64& rng, double sigma = 1) {
  std::normal_distribution<double> normal(0, sigma);
  std::vector<double> v(n);
  for (auto& x : v) x = normal(rng);
  return v;
}

TEST(CompactRows, AThousandQuestionsGetTheExactScansAnswers) {
  std::mt19937_64 rng(20261216);
  const std::size_t rows = 3000, width = 256;
  const CompactRows compact =
      make_compact_rows(matrix_of(gaussian(rows * width, rng), width)).value();
  std::size_t rescored = 0;
  for (int i = 0; i < 1000; ++i) {
    std::vector<double> q = gaussian(width, rng);
    if (i % 3 == 1) {  // close to a row, so that the best score stands out
      const double* row = compact.exact->row(rng() % rows);
      for (std::size_t j = 0; j < width; ++j) q[j] = row[j] + 0.1 * q[j];
    }
    // k runs through four values while the near-a-row questions come every third time, so within
    // 12 questions each k meets both kinds.
    const std::size_t k = std::vector<std::size_t>{1, 2, 3, 32}[i % 4];
    expect_same_answer(compact, q, k, "question " + std::to_string(i));
    rescored += compact_top_rows(compact, rows, q, k).rescored;
  }
  // The copy does its work: most rows are never scored again.
  EXPECT_LT(rescored / 1000, rows / 10);
}

TEST(CompactRows, HardBooksGetTheExactScansAnswers) {
  std::mt19937_64 rng(7);
  const std::size_t w = 64;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> base = gaussian(w, rng);
  auto rows_from = [&](std::size_t n, auto make) {
    std::vector<double> v;
    for (std::size_t r = 0; r < n; ++r) {
      const std::vector<double> row = make(r);
      v.insert(v.end(), row.begin(), row.end());
    }
    return v;
  };
  auto scaled = [&](double f) {
    std::vector<double> v = base;
    for (auto& x : v) x *= f;
    return v;
  };
  struct Case {
    std::string name;
    std::vector<double> values;
    std::size_t width = 64;
  };
  const std::vector<Case> cases = {
      {"near-duplicates a rounding apart", rows_from(500,
                                                     [&](std::size_t r) {
                                                       std::vector<double> v = base;
                                                       // Row 0 equals base and row 499 is off by only
                                                       // 4.99e-11 in one value, so the order hangs on the
                                                       // last digits of the scores.
                                                       v[r % w] += 1e-13 * static_cast<double>(r);
                                                       return v;
                                                     })},
      {"exact ties at many places",
       rows_from(300, [&](std::size_t r) { return r % 7 ? gaussian(w, rng) : base; })},
      {"scores closer than the bound", rows_from(400,
                                                 [&](std::size_t r) {
                                                   std::vector<double> v = base;
                                                   // The two offsets repeat together only after 40 * 13
                                                   // = 520 rows, so these 400 are all different though
                                                   // very close.
                                                   v[0] += 1e-6 * static_cast<double>(r % 40);
                                                   v[1] -= 1e-6 * static_cast<double>(r % 13);
                                                   return v;
                                                 })},
      {"one row", base},
      {"zeros, NaN and infinities among the rows", rows_from(60,
                                                             [&](std::size_t r) {
                                                               std::vector<double> v =
                                                                   gaussian(w, rng);
                                                               // Remainders 3 and 4 stay ordinary, which leaves 24
                                                               // of the 60 rows without zeros, NaN or infinity,
                                                               // fewer than the largest k.
                                                               if (r % 5 == 0) v.assign(w, 0.0);
                                                               if (r % 5 == 1) v[3] = nan;
                                                               if (r % 5 == 2) v[9] = inf;
                                                               return v;
                                                             })},
      {"no finite row", rows_from(4,
                                  [&](std::size_t r) {
                                    return r % 2 ? std::vector<double>(w, 0.0)
                                                 : std::vector<double>(w, nan);
                                  })},
      {"lengths from 1e-160 to 1e160",
       rows_from(40,
                 [&](std::size_t r) {
                   // The factor is 1e-160 for row 0, 1 for row 20 and 1e152 for row 39. Squares at
                   // the small end, near 1e-320, fall below the normal range of a double and lose
                   // digits.
                   return scaled(std::pow(10.0, -160.0 + 8.0 * static_cast<double>(r)));
                 })},
      {"one large value in each row", rows_from(200,
                                                [&](std::size_t r) {
                                                  std::vector<double> v = gaussian(w, rng, 1e-3);
                                                  v[w - 1] = 1;
                                                  // The remainder stops at w - 2, so the large last
                                                  // value is left alone.
                                                  v[r % (w - 1)] += 0.01;
                                                  return v;
                                                })},
      {"wider than one integer span",
       [&] {
         std::vector<double> v = gaussian(30 * 5000, rng);
         return v;
       }(),
       5000},
  };
  for (const auto& c : cases) {
    const CompactRows compact = make_compact_rows(matrix_of(c.values, c.width)).value();
    std::vector<std::vector<double>> questions = {gaussian(c.width, rng), scaled(-1)};
    if (c.width == w) questions.push_back(base);
    questions.push_back(std::vector<double>(c.width, 0.0));
    // Not a zero question, yet the square of 1e-170 underflows to 0.
    questions.push_back(std::vector<double>(c.width, 1e-170));
    for (std::size_t i = 0; i < questions.size(); ++i) {
      // Matters only for the book of width 5000, where the negated base has 64 values and gets
      // 4936 more of 0.5; the other questions already fit.
      questions[i].resize(c.width, 0.5);
      for (const std::size_t k : {1, 3, 64}) {
        expect_same_answer(compact, questions[i], k,
                           c.name + ", question " + std::to_string(i) + ", k " + std::to_string(k));
      }
    }
  }
}

TEST(CompactRows, SplitOverThreads) {
  std::mt19937_64 rng(11);
  const std::size_t rows = 9000, width = 1024;  // above the size that uses every core
  std::vector<double> values = gaussian(rows * width, rng);
  // Row 8500 becomes a copy of row 17, which is also the question below. The two best scores are
  // therefore equal but far apart in the book, and their order must not depend on how many threads
  // search.
  std::copy_n(values.begin() + 17 * width, width, values.begin() + 8500 * width);  // a tie
  const CompactRows compact = make_compact_rows(matrix_of(values, width)).value();
  const std::vector<double> q(values.begin() + 17 * width, values.begin() + 18 * width);
  for (const std::size_t threads : {0, 1, 8}) {
    expect_same_answer(compact, q, 3, "threads " + std::to_string(threads), threads);
    expect_same_answer(compact, gaussian(width, rng), 32, "threads " + std::to_string(threads),
                       threads);
  }
}

}  // namespace
