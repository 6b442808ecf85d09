#include "app/cache_warm_up.hpp"

#include <cmath>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "retrieval/compact_file.hpp"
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

// The compact copy of the book's vectors, read back from beside its cache or made by streaming
// the cache file. Once made, searches read it instead, and check each 64-bit row they score
// again (read from the file) against it. A file that changed since it was opened withdraws the
// book: its searches fail, saying so. Too little memory for the copy leaves the book's searches
// reading the file. A copy made is kept beside the cache for the next start.
void make_compact_copy(const std::string& book, const BookVectors& vectors,
                       const std::string& cache_suffix, std::stop_token stop) {
  const std::shared_ptr<const Matrix> matrix = vectors.current();
  std::optional<CompactRows> compact;
  bool made = false;
  try {
    compact = read_compact_file(matrix);
    if (!compact) {
      compact = make_compact_rows(matrix, stop);
      made = true;
    }
  } catch (const std::bad_alloc&) {
    std::cerr << "mekorot: not enough memory for the compact copy of " << book
              << "'s vectors; its searches read " << book << cache_suffix << " in full"
              << std::endl;
    return;
  } catch (const std::runtime_error& e) {
    std::cerr << "mekorot: " << e.what() << "; searches of " << book << " fail until then"
              << std::endl;
    vectors.withdraw(e.what());
    return;
  }
  if (!compact) return;  // stopping
  report_unusable_rows(book, cache_suffix, compact->not_numbers);
  const auto shared = std::make_shared<const CompactRows>(std::move(*compact));
  vectors.set_compact(shared);
  if (!made) return;
  try {
    write_compact_file(*shared);
  } catch (const std::exception&) {
    // Derived data: without it the next start makes the copy again.
  }
}

}  // namespace

std::jthread start_cache_warm_up(const BookLibrary& library) {
  return std::jthread([&library](std::stop_token stop) {
    // Questions asked meanwhile come first: at the lowest priority the copies are made with what
    // the searches leave of the cores, so they never make an ask slower than the plain scan.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    ::pthread_setname_np(::pthread_self(), WARM_UP_THREAD);
    for (const auto& [book, vectors] : library.all_embeddings) {
      if (stop.stop_requested()) return;
      try {
        make_compact_copy(book, vectors, library.cache_suffix, stop);
      } catch (const std::exception& e) {
        std::cerr << "mekorot: the compact copy of " << book << " failed (" << e.what()
                  << "); its searches read its cache file" << std::endl;
      }
    }
  });
}
