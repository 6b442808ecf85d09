// The two forms a compact copy could take, side by side on one book of 100,000 x 1024 random
// rows: 8-bit integers with a scale per row (the form the program uses) and 16-bit floats (built
// here only, to measure). For each: bytes, the scan's time on both cores against a plain read of
// the same bytes, and rows scored again exactly per question (200 questions, k = 2, 3, 32), each
// answer checked against the exact scan.
// Run: build/bench/bench_compact_forms [rows]

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ask_timing.hpp"
#include "read_bandwidth.hpp"
#include "retrieval/compact_rows.hpp"
#include "retrieval/cosine_kernel.hpp"
#include "retrieval/ranking.hpp"

namespace {

// A multiple of 32, because half_dot takes 32 values a step and has no loop for a remainder. main
// also divides it by 8 and by 4 to view the compact rows as doubles.
constexpr std::size_t WIDTH = 1024;

// 16-bit floats of each normalised row, with the length of each row's rounding error. The same
// bound as the 8-bit form's, plus the float sums' own rounding: each of the 8 lanes of 4 sums
// adds width/32 products by fused multiply-adds, then 5 additions join them, so the sum is
// within γ_m·|u'|·|v'| of the exact one, m = width/32 + 5, γ_m = m·2^-24 / (1 − m·2^-24).
struct HalfRows {
  std::size_t rows = 0;
  // Row after row without gaps: row r starts at r * WIDTH.
  std::vector<std::uint16_t> values;
  // For each row, an upper bound on the Euclidean length of the normalised row minus its stored
  // form. half_top_rows builds its score bounds on it, so a value too small could drop a right
  // answer.
  std::vector<double> error;
};

// The target attribute lets this one function use the AVX2, FMA and F16C instructions, so the
// processor running it must have them.
__attribute__((target("avx2,fma,f16c"))) HalfRows make_half_rows(const Matrix& m) {
  HalfRows h{m.rows, std::vector<std::uint16_t>(m.rows * WIDTH), std::vector<double>(m.rows)};
  for (std::size_t r = 0; r < m.rows; ++r) {
    const double length = vector_norm(m.row(r), WIDTH);
    double error = 0;
    for (std::size_t j = 0; j < WIDTH; ++j) {
      const double u = m.row(r)[j] / length;
      h.values[r * WIDTH + j] = _cvtss_sh(static_cast<float>(u), _MM_FROUND_TO_NEAREST_INT);
      // Measured from the value as it decodes, so the error takes in both narrowings, double to
      // float and float to 16 bits.
      const double e = u - static_cast<double>(_cvtsh_ss(h.values[r * WIDTH + j]));
      error += e * e;
    }
    // Rounded up a little, so that rounding in this sum itself cannot bring the bound below the
    // true length.
    h.error[r] = std::sqrt(error) * (1 + 1e-12) + 1e-9;
  }
  return h;
}

// Estimates the cosine of a stored row and the normalised question. Widening 16-bit floats to 32
// bits is exact, so rounding comes only from the multiply-adds and the joining additions, which is
// what gamma in half_top_rows covers.
__attribute__((target("avx2,fma,f16c"))) float half_dot(const std::uint16_t* a, const float* q) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  for (std::size_t j = 0; j < WIDTH; j += 32) {
    for (std::size_t k = 0; k < 4; ++k) {
      const __m256 x =
          _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j + 8 * k)));
      acc[k] = _mm256_fmadd_ps(x, _mm256_loadu_ps(q + j + 8 * k), acc[k]);
    }
  }
  // Two levels of addition join the four sums here and three more fold the 8 lanes into one: the 5
  // in m. Another way of joining them would need another m.
  const __m256 s = _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
  __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  t = _mm_add_ps(t, _mm_movehl_ps(t, t));
  t = _mm_add_ss(t, _mm_movehdup_ps(t));
  return _mm_cvtss_f32(t);
}

struct HalfSearch {
  TopK top;
  std::size_t rescored = 0;
};

// Finds the exact top k in two passes: the threads scan the 16-bit rows for a lower and an upper
// bound on each score, then only rows whose upper bound reaches the kth best lower bound are
// scored from the 64-bit rows. Needs at least k rows.
HalfSearch half_top_rows(const HalfRows& h, const Matrix& exact, const std::vector<double>& q,
                         std::size_t k, std::size_t threads) {
  const double q_norm = vector_norm(q.data(), WIDTH);
  std::vector<float> v(WIDTH);
  double q_error = 0;
  for (std::size_t j = 0; j < WIDTH; ++j) {
    v[j] = static_cast<float>(q[j] / q_norm);
    const double e = q[j] / q_norm - static_cast<double>(v[j]);
    q_error += e * e;
  }
  q_error = std::sqrt(q_error) * (1 + 1e-12) + 1e-9;
  // For a width of 1024, m = 32 + 5 = 37 and gamma is about 2.2e-6.
  const double m = WIDTH / 32 + 5, gamma = m * 0x1p-24 / (1 - m * 0x1p-24);
  struct Share {
    TopK lowest;
    std::vector<std::pair<std::size_t, double>> candidates;
  };
  // Each thread writes only to its own share, so the scan needs no lock.
  std::vector<Share> shares(threads, Share{TopK{k}, {}});
  {
    // The jthreads join at the end of this block, so the shares are complete before they are
    // merged.
    std::vector<std::jthread> runs;
    for (std::size_t t = 0; t < threads; ++t) {
      runs.emplace_back([&, t] {
        Share& mine = shares[t];
        // Neighbouring shares meet exactly: 100,000 rows on 3 threads split at 33,333 and 66,666.
        for (std::size_t r = h.rows * t / threads; r < h.rows * (t + 1) / threads; ++r) {
          const double score = half_dot(h.values.data() + r * WIDTH, v.data());
          // With u, v the exact unit vectors and u', v' the rounded ones, u·v − u'·v' = (u − u')·v
          // + u'·(v − v'). As |v| = 1 and |u'| <= 1 + error, that gives the first two terms; gamma
          // adds the float rounding and the constants a little slack.
          const double bound = h.error[r] + (1 + h.error[r]) * q_error +
                               gamma * (1 + h.error[r]) * (1 + q_error) + 1e-9 + WIDTH * 1e-15;
          mine.lowest.offer({score - bound, r});
          const double kth = mine.lowest.size < k ? -1e300 : mine.lowest.best[k - 1].score;
          // The kth lower bound only rises as the scan goes on, so a row dropped here would fail
          // the final threshold too. Until k rows are held, every row is kept.
          if (score + bound >= kth) mine.candidates.push_back({r, score + bound});
        }
      });
    }
  }
  TopK lowest{k};
  for (const auto& s : shares) lowest.merge(s.lowest);
  // At least k rows surely score this much. With k = 2 and lower bounds 0.50, 0.40 and 0.38 it is
  // 0.40: a row that can reach 0.39 at most is skipped, one that can reach 0.41 is scored again.
  const double threshold = lowest.best[k - 1].score;
  HalfSearch result{TopK{k}, 0};
  for (const auto& s : shares) {
    for (const auto& [r, highest] : s.candidates) {
      if (highest < threshold) continue;
      double dot, sumsq;
      row_dots_and_norms(exact.row(r), 1, WIDTH, q.data(), &dot, &sumsq);
      result.top.offer({cosine_of(dot, sumsq, q_norm), r});
      ++result.rescored;
    }
  }
  return result;
}

// Compares rows, order and scores with no tolerance; the 16-bit search can meet this because its
// final scores come from the 64-bit rows.
bool same_answer(const TopK& a, const TopK& b) {
  if (a.size != b.size) return false;
  for (std::size_t i = 0; i < a.size; ++i) {
    if (a.best[i].row != b.best[i].row || a.best[i].score != b.best[i].score) return false;
  }
  return true;
}

// Values from -0.5 up to but not including 0.5. h carries on from call to call, so each question
// differs; it must not start at zero, which the shifts would leave at zero.
std::vector<double> random_values(std::size_t n, std::uint64_t& h) {
  std::vector<double> v(n);
  for (auto& x : v) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    x = static_cast<double>(h >> 11) / 9007199254740992.0 - 0.5;
  }
  return v;
}

// Median seconds of 20 calls.
template <typename F>
double timed(F&& f) {
  std::vector<double> t;
  for (int i = 0; i < 20; ++i) {
    const auto started = Clock::now();
    f();
    t.push_back(seconds_since(started));
  }
  return median(t);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100'000;
  std::uint64_t h = 88172645463325252ull;
  auto data = std::make_shared<std::vector<double>>(random_values(rows * WIDTH, h));
  const Matrix exact = rows_in_memory(rows, WIDTH, data->data(), data);
  const std::size_t threads = std::thread::hardware_concurrency();
  read_seconds({exact}, threads, 3);  // fresh memory reads slowly on its first passes

  const auto started = Clock::now();
  const CompactRows bytes = *make_compact_rows(std::make_shared<const Matrix>(exact));
  const double making_bytes = seconds_since(started);
  const auto started_half = Clock::now();
  const HalfRows halves = make_half_rows(exact);
  const double making_halves = seconds_since(started_half);

  const std::vector<double> q = random_values(WIDTH, h);
  // The same bytes seen as doubles, so that read_seconds can time them: 1024 bytes a row are 128
  // doubles here, and 2048 bytes are 256 in the 16-bit view below.
  const Matrix bytes_view =
      rows_in_memory(rows, WIDTH / 8, reinterpret_cast<const double*>(bytes.values.data()));
  const Matrix halves_view =
      rows_in_memory(rows, WIDTH / 4, reinterpret_cast<const double*>(halves.values.data()));
  const double floor64 = read_seconds({exact}, threads, 5);
  const double floor8 = read_seconds({bytes_view}, threads, 5);
  const double floor16 = read_seconds({halves_view}, threads, 5);
  // The compact scans are timed with their exact rescoring included, so all three times are for a
  // finished answer.
  const double scan8 = timed([&] { compact_top_rows(bytes, rows, q, 2, threads); });
  const double scan16 = timed([&] { half_top_rows(halves, exact, q, 2, threads); });
  const double scan64 = timed([&] { top_rows(exact, rows, q, 2, threads); });
  std::printf("%zu x %zu, %zu threads; 64-bit rows: read %.2f ms, exact scan %.2f ms\n", rows,
              WIDTH, threads, floor64 * 1e3, scan64 * 1e3);
  std::printf(
      "8-bit integers: %.0f MB (%.3f of the 64-bit bytes), made in %.2f s; scan %.2f ms = %.2f "
      "x its own read (%.2f ms), %.2f x the 64-bit read\n",
      static_cast<double>(rows * WIDTH) / 1e6, 1 / 8.0, making_bytes, scan8 * 1e3, scan8 / floor8,
      floor8 * 1e3, scan8 / floor64);
  std::printf(
      "16-bit floats: %.0f MB (%.3f of the 64-bit bytes), made in %.2f s; scan %.2f ms = %.2f "
      "x its own read (%.2f ms), %.2f x the 64-bit read\n",
      static_cast<double>(rows * WIDTH * 2) / 1e6, 1 / 4.0, making_halves, scan16 * 1e3,
      scan16 / floor16, floor16 * 1e3, scan16 / floor64);

  for (const std::size_t k : {2, 3, 32}) {
    std::vector<double> by_bytes, by_halves;
    int wrong = 0;
    for (int i = 0; i < 200; ++i) {
      const std::vector<double> question = random_values(WIDTH, h);
      const TopK want = top_rows(exact, rows, question, k, threads);
      const CompactSearch b = compact_top_rows(bytes, rows, question, k, threads);
      const HalfSearch f = half_top_rows(halves, exact, question, k, threads);
      // Both forms add to one count, so it can reach 400 for each k.
      wrong += !same_answer(b.top, want) + !same_answer(f.top, want);
      by_bytes.push_back(static_cast<double>(b.rescored));
      by_halves.push_back(static_cast<double>(f.rescored));
    }
    std::printf(
        "k = %zu, rows scored again per question (median, max): 8-bit %.0f, %.0f; 16-bit %.0f, "
        "%.0f; answers differing from the exact scan: %d\n",
        k, median(by_bytes), *std::max_element(by_bytes.begin(), by_bytes.end()), median(by_halves),
        *std::max_element(by_halves.begin(), by_halves.end()), wrong);
  }
  return 0;
}
