#include "retrieval/compact_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "corpus/content_hash.hpp"
#include "corpus/parallel_for.hpp"
#include "retrieval/cosine_kernel.hpp"

// The bound. Let x be a row, q the question, u = x/|x| and v = q/|q| (exact reals), so that the
// cosine is c = u·v. The copy holds the row's largest value w = u_p as it is, and the others
// rounded: u' = s·a + w·e_p (a in [-127, 127] with a_p = 0, s the row's scale, a step of its
// second largest value: a row with one large value keeps the others fine). The question is rounded
// to v' = t·b (b in [-8191, 8191], t its scale). The compact score is c' = u'·v' = s·t·(a·b) +
// w·t·b_p, where a·b is an exact integer sum. Then
//   c − c' = (u − u')·v + u'·(v − v'),  so  |c − c'| ≤ |u − u'| + |u'|·|v − v'|
// by Cauchy–Schwarz (|v| = 1). error holds |u − u'| for each row and |v − v'| is measured for each
// question; |u'| ≤ 1 + |u − u'|. Both lengths are computed in doubles, so they are stretched by
// a relative 1e-12 and an absolute SLACK. A further SLACK + d·1e-15 in each bound covers:
//   - u and v as computed (x/|x| with the rounding of |x|'s sum of d squares) against the exact
//     ones: under 1.2e-16·d each;
//   - the rounding of s·t·(a·b) + w·t·b_p: four products and a sum, under 1e-15;
//   - the exact cosine c against the one the 64-bit scan computes for the row: its three sums
//     of d products (x·q, x·x, q·q) each have a relative error under d·2^-53 (with or without
//     fused multiply-adds), the square roots and the division a few units in the last place
//     more: under 3.4e-16·d + 1e-15.
// Rows whose squared length lies outside [1e-200, 1e200] are never bounded: their products could
// underflow into denormals or overflow. They are scored exactly every time, as are rows that hold
// no number, and a question outside that range is scored exactly against every row.
//
// So the exact score of a row, as the 64-bit scan computes it, lies within
// bound = error + (1 + error)·qerror + SLACK + d·1e-15 of its compact score. A row whose compact
// score plus its bound falls below L, the k-th best compact score minus its bound, scores below k
// rows exactly: it cannot be among the best k, ties included. The others are scored again with
// the 64-bit kernel, whose tie rule then orders them.

namespace {

constexpr double SLACK = 1e-9;
constexpr double STRETCH = 1 + 1e-12;
constexpr double MIN_SUMSQ = 1e-200, MAX_SUMSQ = 1e200;
constexpr int ROW_LEVELS = 127, QUESTION_LEVELS = 8191;
// Sums of a row's products stay within int32 for this many values: 2048 · 127 · 8191 < 2^31.
constexpr std::size_t INT32_SPAN = 2048;
// Below this many values (bytes) a second thread costs more than it saves.
constexpr std::size_t PARALLEL_MIN_VALUES = 1u << 23;
constexpr std::size_t CHUNK_ROWS = 4096;
// Rows read from the cache file at a time to make the copy (2 MB of a 1024-wide matrix).
constexpr std::size_t READ_ROWS = 256;

bool boundable(double sumsq) { return sumsq >= MIN_SUMSQ && sumsq <= MAX_SUMSQ; }

// Rounds u (n values) to levels steps of its largest value; returns the scale
// and the length of the rounding's error, stretched.
template <typename Int>
std::pair<double, double> round_unit(const double* u, std::size_t n, int levels, Int* out) {
  double largest = 0;
  for (std::size_t j = 0; j < n; ++j) largest = std::max(largest, std::fabs(u[j]));
  const double scale = largest > 0 ? largest / levels : 1;  // all zeros: any scale rounds them
  double error = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double steps = std::clamp(std::nearbyint(u[j] / scale), -double(levels), double(levels));
    out[j] = static_cast<Int>(steps);
    const double e = u[j] - scale * steps;
    error += e * e;
  }
  return {scale, std::sqrt(error) * STRETCH + SLACK};
}

std::uint64_t row_digest(const double* row, std::size_t width) {
  ContentHash h;
  h.add(row, width * sizeof(double));
  return h.state;
}

void compact_row(CompactRows& c, std::size_t r, const double* x, std::vector<double>& unit) {
  double sumsq = 0;
  bool finite = true;
  for (std::size_t j = 0; j < c.width; ++j) {
    sumsq += x[j] * x[j];
    finite &= std::isfinite(x[j]);
  }
  if (!finite) c.not_numbers.push_back(r);
  if (!boundable(sumsq)) {
    c.exact_only.push_back(r);
    return;
  }
  const double length = std::sqrt(sumsq);
  std::size_t largest = 0;
  for (std::size_t j = 0; j < c.width; ++j) {
    unit[j] = x[j] / length;
    if (std::fabs(unit[j]) > std::fabs(unit[largest])) largest = j;
  }
  c.outlier_at[r] = largest;
  c.outlier[r] = unit[largest];
  unit[largest] = 0;
  std::tie(c.scale[r], c.error[r]) =
      round_unit(unit.data(), c.width, ROW_LEVELS, c.values.data() + r * c.width);
}

}  // namespace

std::optional<CompactRows> make_compact_rows(std::shared_ptr<const Matrix> exact,
                                             std::stop_token stop) {
  CompactRows c;
  c.rows = exact->rows;
  c.width = exact->width;
  c.values.assign(c.rows * c.width, 0);
  c.scale.assign(c.rows, 0.0);
  c.error.assign(c.rows, 0.0);
  c.outlier_at.assign(c.rows, 0);
  c.outlier.assign(c.rows, 0.0);
  const bool from_file = exact->file != nullptr;
  if (from_file) c.digest.resize(c.rows);
  std::vector<double> unit(c.width), buffer;
  for (std::size_t first = 0; first < c.rows; first += READ_ROWS) {
    if (stop.stop_requested()) return std::nullopt;
    const std::size_t n = std::min(READ_ROWS, c.rows - first);
    const double* rows = read_rows(*exact, first, n, buffer);
    for (std::size_t i = 0; i < n; ++i) {
      const double* x = rows + i * c.width;
      compact_row(c, first + i, x, unit);
      if (from_file) c.digest[first + i] = row_digest(x, c.width);
    }
  }
  check_unchanged(*exact);  // else the copy may hold rows of two versions of the file
  c.exact = std::move(exact);
  return c;
}

namespace {

// a·b over n values, exactly: int32 sums over spans that cannot overflow, added in int64.
// Built for x86-64-v4 and v3 (where the products become vpmaddwd) and the baseline.
#if defined(__clang__) || defined(__SANITIZE_THREAD__)
#define MEKOROT_CLONES
#else
#define MEKOROT_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
MEKOROT_CLONES std::int64_t integer_dot(const std::int8_t* a, const std::int16_t* b,
                                        std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t start = 0; start < n; start += INT32_SPAN) {
    const std::size_t end = std::min(n, start + INT32_SPAN);
    std::int32_t sum = 0;
    for (std::size_t j = start; j < end; ++j) sum += std::int32_t{a[j]} * std::int32_t{b[j]};
    total += sum;
  }
  return total;
}

// The k-th best of the lowest possible scores: no row whose highest possible score is below it
// can be among the best k. None (-inf) while fewer than k rows were seen.
double kth_lowest(const TopK& lowest) {
  return lowest.size < lowest.k ? -std::numeric_limits<double>::infinity()
                                : lowest.best[lowest.k - 1].score;
}

struct RoundedQuestion {
  std::vector<std::int16_t> values;
  double scale = 0, error = 0;
};

// A row that may be among the best, with the highest its exact score can be.
struct Candidate {
  std::size_t row;
  double highest;
};

// One run's share of the scan: the k best lowest-possible scores it saw, and the rows whose
// highest possible score reached its k-th lowest-possible one at the time.
struct ScanShare {
  TopK lowest;
  std::vector<Candidate> candidates;
};

void scan_compact(const CompactRows& c, std::size_t begin, std::size_t end,
                  const RoundedQuestion& q, double slack, ScanShare& share) {
  for (std::size_t r = begin; r < end; ++r) {
    if (c.scale[r] == 0) continue;  // scored exactly in any case
    const double score = c.scale[r] * q.scale *
                             static_cast<double>(integer_dot(c.values.data() + r * c.width,
                                                             q.values.data(), c.width)) +
                         c.outlier[r] * q.scale * q.values[c.outlier_at[r]];
    const double bound = c.error[r] + (1 + c.error[r]) * q.error + slack;
    // Most rows stop here: a row that cannot reach the bar cannot raise it either.
    if (score + bound < kth_lowest(share.lowest)) continue;
    share.lowest.offer({score - bound, r});
    if (score + bound >= kth_lowest(share.lowest)) share.candidates.push_back({r, score + bound});
  }
}

}  // namespace

CompactSearch compact_top_rows(const CompactRows& c, RowRange range, std::span<const double> q,
                               std::size_t k, std::size_t threads) {
  const Matrix& exact = *c.exact;
  const double q_norm = vector_norm(q.data(), q.size());
  CompactSearch result{TopK{std::min(k, MAX_K)}, 0};
  const RowRange rows = range.clamped(c.rows);
  RoundedQuestion rq;
  rq.values.resize(q.size());
  const bool bounded = q.size() == c.width && boundable(q_norm * q_norm) && result.top.k > 0;
  if (bounded) {
    std::vector<double> unit(q.size());
    for (std::size_t j = 0; j < q.size(); ++j) unit[j] = q[j] / q_norm;
    std::tie(rq.scale, rq.error) =
        round_unit(unit.data(), unit.size(), QUESTION_LEVELS, rq.values.data());
  }
  const double slack = SLACK + 1e-15 * static_cast<double>(c.width);
  // The scan, split as the 64-bit one is; a question it cannot bound makes every row a candidate.
  if (threads == 0) {
    threads = rows.size() * c.width < PARALLEL_MIN_VALUES ? 1 : 1 + scan_helper_count();
  }
  std::vector<ScanShare> shares(threads, ScanShare{TopK{result.top.k}, {}});
  parallel_for(rows.size(), CHUNK_ROWS, threads,
               [&](std::size_t begin, std::size_t end, std::size_t run) {
                 ScanShare& mine = shares[run];
                 if (bounded) {
                   scan_compact(c, rows.begin + begin, rows.begin + end, rq, slack, mine);
                   return;
                 }
                 for (std::size_t r = rows.begin + begin; r < rows.begin + end; ++r) {
                   if (c.scale[r] != 0) mine.candidates.push_back({r, 0});  // else scored below
                 }
               });
  TopK lowest{result.top.k};
  for (const auto& s : shares) lowest.merge(s.lowest);
  const double threshold = bounded ? kth_lowest(lowest) : -std::numeric_limits<double>::infinity();
  // The candidates, then the rows the copy does not stand for, scored as the 64-bit scan does.
  std::vector<double> buffer;
  auto rescore = [&](std::size_t r) {
    const double* row = read_rows(exact, r, 1, buffer);
    if (!c.digest.empty() && row_digest(row, exact.width) != c.digest[r]) {
      throw std::runtime_error(changed_while_running(exact.path));
    }
    double dot, sumsq;
    row_dots_and_norms(row, 1, exact.width, q.data(), &dot, &sumsq);
    result.top.offer({cosine_of(dot, sumsq, q_norm), r});
    ++result.rescored;
  };
  for (const auto& s : shares) {
    for (const auto& candidate : s.candidates) {
      if (candidate.highest >= threshold) rescore(candidate.row);
    }
  }
  for (const std::size_t r : c.exact_only) {
    if (r >= rows.begin && r < rows.end) rescore(r);
  }
  return result;
}
