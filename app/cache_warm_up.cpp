#include "app/cache_warm_up.hpp"

#include <cmath>
#include <iostream>
#include <string>

namespace {

// Rows holding a value that is not a number (or is infinite) score NaN and never rank: their
// passages silently vanish from answers, so say which they are.
void report_unusable_rows(const std::string& book, const std::string& cache_suffix,
                          const std::vector<std::size_t>& rows) {
  if (rows.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
    list += (i ? ", " : "") + std::to_string(rows[i]);
  }
  if (rows.size() > 10) list += " and " + std::to_string(rows.size() - 10) + " more";
  std::cerr << "mekorot: " << book << cache_suffix << " holds values that are not numbers in rows "
            << list << "; those passages of " << book << " are left out of answers until the file "
            << "is deleted and rebuilt" << std::endl;
}

}  // namespace

std::jthread start_cache_warm_up(const BookLibrary& library) {
  return std::jthread([&library](std::stop_token stop) {
    for (const auto& [book, matrix] : library.all_embeddings) {
      std::vector<std::size_t> unusable;
      for (std::size_t row = 0; row < matrix.rows && !stop.stop_requested(); ++row) {
        const double* values = matrix.row(row);
        bool finite = true;
        for (std::size_t j = 0; j < matrix.width; ++j) finite &= std::isfinite(values[j]);
        if (!finite) unusable.push_back(row);
      }
      if (!stop.stop_requested()) report_unusable_rows(book, library.cache_suffix, unusable);
    }
  });
}
