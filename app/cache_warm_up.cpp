#include "app/cache_warm_up.hpp"

#include <cmath>
#include <iostream>
#include <string>

#include "corpus/mapped_copy.hpp"
#include "corpus/text_buffer.hpp"
#include "retrieval/compact_rows.hpp"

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

std::vector<std::size_t> unusable_rows(const Matrix& matrix) {
  std::vector<std::size_t> unusable;
  for (std::size_t row = 0; row < matrix.rows; ++row) {
    const double* values = matrix.row(row);
    bool finite = true;
    for (std::size_t j = 0; j < matrix.width; ++j) finite &= std::isfinite(values[j]);
    if (!finite) unusable.push_back(row);
  }
  return unusable;
}

// The book's vectors in the program's own memory, so that a cache file changed on disk later
// (cut short, rewritten) can neither crash a search nor change its answers. A file that changed
// before its copy was taken is withdrawn: its book's searches fail, saying so.
void own_vectors(const std::string& book, const BookVectors& vectors) {
  const std::shared_ptr<const Matrix> mapped = vectors.current();
  if (mapped->mapped_file.empty()) return;
  const std::size_t bytes = mapped->rows * mapped->width * sizeof(double);
  auto copy = std::make_shared<TextBuffer>(bytes);
  const bool copied = copy_from_mapping(copy->data, mapped->data, bytes);
  if (!copied || file_stamp(mapped->mapped_file) != mapped->stamp) {
    const std::string reason = mapped->mapped_file +
                               " changed on disk while mekorot was running; restart mekorot to "
                               "use it again";
    std::cerr << "mekorot: " << reason << "; searches of " << book << " fail until then"
              << std::endl;
    vectors.withdraw(reason);
    return;
  }
  const auto* data = reinterpret_cast<const double*>(copy->data);
  vectors.replace(Matrix{mapped->rows, mapped->width, data, std::move(copy), {}, {}});
}

}  // namespace

std::jthread start_cache_warm_up(const BookLibrary& library) {
  return std::jthread([&library](std::stop_token stop) {
    for (const auto& [book, vectors] : library.all_embeddings) {
      if (stop.stop_requested()) return;
      own_vectors(book, vectors);
      try {
        const std::shared_ptr<const Matrix> owned = vectors.current();
        report_unusable_rows(book, library.cache_suffix, unusable_rows(*owned));
        auto compact = make_compact_rows(owned, stop);
        if (!compact) return;
        vectors.set_compact(std::make_shared<const CompactRows>(std::move(*compact)), owned.get());
      } catch (const std::runtime_error&) {
        // Withdrawn: said already.
      }
    }
  });
}
