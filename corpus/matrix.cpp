/*
 * Reads rows of a matrix that is either in memory or in an open file, and detects when that file
 * has changed. A stamp taken from the descriptor is compared with the one stored in the matrix.
 * The digest covers the file's header and a sample of rows, so its cost does not grow with the
 * number of rows.
 */
#include "corpus/matrix.hpp"

#include <algorithm>
#include <stdexcept>

#include "corpus/content_hash.hpp"

FileStamp file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino),
          static_cast<long>(st.st_size),         static_cast<long>(st.st_mtim.tv_sec),
          static_cast<long>(st.st_mtim.tv_nsec), static_cast<long>(st.st_ctim.tv_sec),
          static_cast<long>(st.st_ctim.tv_nsec)};
}

std::string changed_while_running(const std::string& path) {
  return path + " changed on disk while mekorot was running; restart mekorot to use it again";
}

const double* read_rows(const Matrix& m, std::size_t first, std::size_t n,
                        std::vector<double>& buffer) {
  // Rows in memory are returned in place and buffer is left alone. Otherwise the pointer is into
  // buffer and holds only until that is next changed.
  if (!m.file) return m.row(first);
  buffer.resize(n * m.width);
  const std::size_t row_bytes = m.width * sizeof(double);
  if (!read_all(m.file->fd, buffer.data(), n * row_bytes, m.data_offset + first * row_bytes)) {
    throw std::runtime_error(changed_while_running(m.path));
  }
  return buffer.data();
}

void check_unchanged(const Matrix& m) {
  if (!m.file) return;
  struct stat st {};
  if (::fstat(m.file->fd, &st) != 0) throw std::runtime_error(changed_while_running(m.path));
  FileStamp now = stamp_of(st);
  // A file replaced by another (renamed over) keeps its contents; losing its name alone moved
  // its status-change time.
  if (st.st_nlink == 0) {
    // The stored times are copied in so that only the other fields can differ; a changed size or
    // modification time is still caught.
    now.status_s = m.stamp.status_s;
    now.status_ns = m.stamp.status_ns;
  }
  if (now != m.stamp) throw std::runtime_error(changed_while_running(m.path));
}

std::uint64_t sampled_digest(const Matrix& m) {
  constexpr std::size_t SAMPLE_ROWS = 64;
  std::string header(m.data_offset, '\0');
  if (m.file && !read_all(m.file->fd, header.data(), header.size(), 0)) {
    throw std::runtime_error(changed_while_running(m.path));
  }
  ContentHash h;
  h.add(header);
  std::vector<double> buffer;
  const std::size_t samples = std::min(SAMPLE_ROWS, m.rows);
  for (std::size_t i = 0; i < samples; ++i) {
    // Spreads the samples evenly from the first row to the last: 1000 rows give 0, 15, 31 and so
    // on up to 999, while 64 or fewer are all taken. A single sample is handled apart, as samples
    // - 1 would divide by zero.
    const std::size_t r = samples == 1 ? 0 : i * (m.rows - 1) / (samples - 1);
    h.add(read_rows(m, r, 1, buffer), m.width * sizeof(double));
  }
  return h.digest();
}
