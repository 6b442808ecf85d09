#include "corpus/mapped_rows.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

void give_back_rows(const Matrix& m, std::size_t first, std::size_t end) {
  if (m.mapped_file.empty() || first >= end || end > m.rows) return;
  // Whole 2 MiB blocks, within the rows' pages, so that a folio is never split.
  constexpr std::uintptr_t block = std::uintptr_t{2} << 20;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto lowest = reinterpret_cast<std::uintptr_t>(m.data) & ~(page - 1);
  const auto highest = reinterpret_cast<std::uintptr_t>(m.row(m.rows));
  const auto begin =
      std::max(lowest, reinterpret_cast<std::uintptr_t>(m.row(first)) & ~(block - 1));
  const auto stop =
      std::min(highest, (reinterpret_cast<std::uintptr_t>(m.row(end)) + block - 1) & ~(block - 1));
  ::madvise(reinterpret_cast<void*>(begin), stop - begin, MADV_DONTNEED);
}
