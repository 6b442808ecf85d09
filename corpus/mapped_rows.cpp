/*
 * Limits how much memory a mapped matrix takes up, either by dropping the pages of rows already
 * read or by reading rows through a descriptor instead of the mapping. The descriptor is accepted
 * only if device and inode match the stamp.
 */
#include "corpus/mapped_rows.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
  // Rounding to whole blocks may also drop pages of neighbouring rows; they are read from the file
  // again when touched. The bounds keep the range inside the matrix's own pages, and begin stays
  // page-aligned, as madvise requires.
  const auto begin =
      std::max(lowest, reinterpret_cast<std::uintptr_t>(m.row(first)) & ~(block - 1));
  const auto stop =
      std::min(highest, (reinterpret_cast<std::uintptr_t>(m.row(end)) + block - 1) & ~(block - 1));
  ::madvise(reinterpret_cast<void*>(begin), stop - begin, MADV_DONTNEED);
}

std::shared_ptr<const FileDescriptor> open_mapped_file(const Matrix& m) {
  if (m.mapped_file.empty()) return nullptr;
  auto file =
      std::make_shared<const FileDescriptor>(::open(m.mapped_file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 ||
      static_cast<unsigned long>(st.st_dev) != m.stamp.device ||
      static_cast<unsigned long>(st.st_ino) != m.stamp.inode) {
    return nullptr;
  }
  return file;
}

bool read_mapped_rows(const FileDescriptor& file, const Matrix& m, std::size_t first, std::size_t n,
                      double* to) {
  const std::size_t row_bytes = m.width * sizeof(double);
  // The rows are the last bytes of the file: with a size of 1064 and 4 rows of 256 bytes, they
  // start at 40, and row 2 at 552.
  const std::size_t data_offset = static_cast<std::size_t>(m.stamp.size) - m.rows * row_bytes;
  return read_all(file.fd, to, n * row_bytes, data_offset + first * row_bytes);
}
