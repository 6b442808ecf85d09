#include "app/cache_warm_up.hpp"

std::jthread start_cache_warm_up(const BookLibrary& library) {
  return std::jthread([&library](std::stop_token stop) {
    constexpr std::size_t chunk = 1 << 16;  // values between checks for a stop
    double sum = 0;
    for (const auto& [book, matrix] : library.all_embeddings) {
      const std::size_t values = matrix.rows * matrix.width;
      for (std::size_t first = 0; first < values && !stop.stop_requested(); first += chunk) {
        const std::size_t end = std::min(values, first + chunk);
        for (std::size_t i = first; i < end; i += 8) sum += matrix.data[i];
      }
    }
    // Keeps the reads from being optimised away.
    volatile double sink = sum;
    (void)sink;
  });
}
