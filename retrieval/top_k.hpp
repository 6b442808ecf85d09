#pragma once

#include <array>
#include <cmath>
#include <cstddef>

inline constexpr std::size_t MAX_K = 64;

struct Scored {
  double score;
  std::size_t row;
};

// a ranks before b: the higher score, then the lower row; a NaN score ranks below every number.
inline bool ranks_before(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.row < b.row;
}

// The best k (at most MAX_K) candidates seen, best first, by running selection: a candidate
// that does not beat the worst kept one costs one comparison.
struct TopK {
  std::size_t k = 0;
  std::size_t size = 0;
  std::array<Scored, MAX_K> best{};

  void offer(const Scored& c) {
    if (size == k) {
      if (k == 0 || !ranks_before(c, best[k - 1])) return;
      --size;
    }
    std::size_t at = size++;
    for (; at > 0 && ranks_before(c, best[at - 1]); --at) best[at] = best[at - 1];
    best[at] = c;
  }

  void merge(const TopK& other) {
    for (std::size_t i = 0; i < other.size; ++i) offer(other.best[i]);
  }
};
