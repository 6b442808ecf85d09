#include "retrieval/cosine_kernel.hpp"

namespace {

// Lanes per accumulator set: enough independent sums to hide the add latency at any vector
// width (4 AVX-512 registers, 8 AVX2 ones).
constexpr std::size_t LANES = 32;
// How far ahead (in values) to ask for the rows: the hardware prefetcher alone leaves part of
// the bandwidth unused with two threads streaming.
constexpr std::size_t PREFETCH_AHEAD = 512;

}  // namespace

// AVX2 with FMA, or the baseline. An AVX-512 build of this loop measured 20-25 % slower on
// these (AMD) machines: 512-bit loads of two streams do not pay here.
// Builds without the clones: Clang 14 mangles their resolver apart from the declaration (the
// fuzz build), and ThreadSanitizer instruments the resolver, which runs before its runtime is up.
#if defined(__clang__) || defined(__SANITIZE_THREAD__)
#define MEKOROT_CLONES
#else
#define MEKOROT_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
MEKOROT_CLONES void row_dots_and_norms(const double* rows, std::size_t n, std::size_t d,
                                       const double* q, double* dots, double* sumsq) {
  const std::size_t body = d - d % LANES;
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = rows + i * d;
    double dot_acc[LANES] = {};
    double sq_acc[LANES] = {};
    for (std::size_t j = 0; j < body; j += LANES) {
      for (std::size_t p = 0; p < LANES; p += 8)
        __builtin_prefetch(r + j + PREFETCH_AHEAD + p, 0, 0);
      for (std::size_t l = 0; l < LANES; ++l) {
        dot_acc[l] += r[j + l] * q[j + l];
        sq_acc[l] += r[j + l] * r[j + l];
      }
    }
    for (std::size_t j = body; j < d; ++j) {
      dot_acc[j - body] += r[j] * q[j];
      sq_acc[j - body] += r[j] * r[j];
    }
    // Pairwise in a fixed order.
    for (std::size_t width = LANES / 2; width > 0; width /= 2) {
      for (std::size_t l = 0; l < width; ++l) {
        dot_acc[l] += dot_acc[l + width];
        sq_acc[l] += sq_acc[l + width];
      }
    }
    dots[i] = dot_acc[0];
    sumsq[i] = sq_acc[0];
  }
}

void row_dots_and_norms_reference(const double* rows, std::size_t n, std::size_t d, const double* q,
                                  double* dots, double* sumsq) {
  for (std::size_t i = 0; i < n; ++i) {
    double dot = 0, sq = 0;
    for (std::size_t j = 0; j < d; ++j) {
      dot += rows[i * d + j] * q[j];
      sq += rows[i * d + j] * rows[i * d + j];
    }
    dots[i] = dot;
    sumsq[i] = sq;
  }
}
