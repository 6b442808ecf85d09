#include "app/cache_warm_up.hpp"

#include <cmath>
#include <iostream>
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

// The compact copy of the book's vectors, made from the cache file's mapping as it stands. Once
// made, searches read it instead, and check each 64-bit row they score again (read from the
// mapping) against it, so that a cache file changed on disk later (cut short, rewritten) can
// neither crash a search nor change an answer unsaid: a search that needs a changed row fails,
// naming the file. A file that changed before the copy was made is withdrawn: its book's
// searches fail, saying so. The pages of the mapping are given back once read. The copy is kept
// beside the cache and read from there at the next start while the cache stays as it was.
void make_compact_copy(const std::string& book, const BookVectors& vectors,
                       const std::string& cache_suffix, std::stop_token stop) {
  const std::shared_ptr<const Matrix> matrix = vectors.current();
  std::optional<CompactRows> compact = read_compact_file(matrix);
  const bool made = !compact;
  bool changed = false;
  try {
    if (made) compact = make_compact_rows(matrix, stop);
    if (!compact) return;
  } catch (const std::runtime_error&) {
    changed = true;  // cut short under the mapping
  }
  if (changed ||
      (!matrix->mapped_file.empty() && file_stamp(matrix->mapped_file) != matrix->stamp)) {
    const std::string reason = changed_while_running(matrix->mapped_file);
    std::cerr << "mekorot: " << reason << "; searches of " << book << " fail until then"
              << std::endl;
    vectors.withdraw(reason);
    return;
  }
  report_unusable_rows(book, cache_suffix, compact->not_numbers);
  const auto shared = std::make_shared<const CompactRows>(std::move(*compact));
  vectors.set_compact(shared);
  if (!made) return;
  try {
    write_compact_file(*shared);
  } catch (const std::runtime_error&) {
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
      } catch (const std::runtime_error&) {
        // Withdrawn: said already.
      }
    }
  });
}
