#include "retrieval/cosine_kernel.hpp"

#include <cmath>

namespace {

// Four doubles: one AVX2 register in the x86-64-v3 build, two SSE2 ones in the baseline. Four
// of them per sum hide the FMA latency and, with the four row values, stay in registers. (Arrays
// of accumulators were kept on the stack by the compiler, and the loads and stores that cost
// capped the scan at about 37 GB/s on two cores, under what the memory gives.)
typedef double Double4 __attribute__((vector_size(32), aligned(8)));
constexpr std::size_t STEP = 16;

// By reference: a vector passed by value would take the AVX calling convention only in the
// AVX build.
inline void load4(Double4& v, const double* p) { __builtin_memcpy(&v, p, sizeof v); }

inline double sum4(const Double4& v) { return (v[0] + v[1]) + (v[2] + v[3]); }

}  // namespace

// Built for x86-64-v3 and the baseline. The hardware prefetcher keeps up with the plain stream
// of rows; software prefetches measured slower. Builds without the clones: Clang 14 mangles their
// resolver apart from the declaration (the fuzz build), and ThreadSanitizer instruments the
// resolver, which runs before its runtime is up.
#if defined(__clang__) || defined(__SANITIZE_THREAD__)
#define MEKOROT_CLONES
#else
#define MEKOROT_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
MEKOROT_CLONES void row_dots_and_norms(const double* rows, std::size_t n, std::size_t d,
                                       const double* q, double* dots, double* sumsq) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = rows + i * d;
    Double4 d0 = {}, d1 = {}, d2 = {}, d3 = {}, s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::size_t j = 0;
    for (; j + STEP <= d; j += STEP) {
      Double4 r0, r1, r2, r3, q0, q1, q2, q3;
      load4(r0, r + j);
      load4(r1, r + j + 4);
      load4(r2, r + j + 8);
      load4(r3, r + j + 12);
      load4(q0, q + j);
      load4(q1, q + j + 4);
      load4(q2, q + j + 8);
      load4(q3, q + j + 12);
      d0 += r0 * q0;
      d1 += r1 * q1;
      d2 += r2 * q2;
      d3 += r3 * q3;
      s0 += r0 * r0;
      s1 += r1 * r1;
      s2 += r2 * r2;
      s3 += r3 * r3;
    }
    // Pairwise in a fixed order, then the tail.
    const Double4 dots4 = (d0 + d1) + (d2 + d3), sumsq4 = (s0 + s1) + (s2 + s3);
    double dot = sum4(dots4);
    double sq = sum4(sumsq4);
    for (; j < d; ++j) {
      dot += r[j] * q[j];
      sq += r[j] * r[j];
    }
    dots[i] = dot;
    sumsq[i] = sq;
  }
}

double vector_norm(const double* v, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}
