#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corpus/file_io.hpp"

// What tells a file's contents apart as the file system sees them: a file replaced or rewritten
// no longer has the same inode, size, modification time or status-change time (which no program
// can set back, as it can the modification time).
struct FileStamp {
  unsigned long device = 0, inode = 0;
  long size = 0, changed_s = 0, changed_ns = 0;
  long status_s = 0, status_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at path now; a file that cannot be looked at gets an empty one.
FileStamp file_stamp(const std::string& path);
FileStamp stamp_of(const struct stat& st);

// What a search of a book says when its cache file changed under the program.
std::string changed_while_running(const std::string& path);

// A book's vectors: row i belongs to passage i. Either row-major doubles in memory that owner
// keeps alive, or a cache file held open and read with pread() into memory of the reader's own:
// a file changed or cut short under the program then fails a read, never the program (as a
// mapping would, with SIGBUS). Copying a Matrix shares either.
struct Matrix {
  std::size_t rows = 0;
  std::size_t width = 0;
  const double* data = nullptr;  // null when the rows are read from file
  std::shared_ptr<const void> owner;
  std::shared_ptr<const FileDescriptor> file;
  std::string path;             // of file
  std::size_t data_offset = 0;  // where the rows begin in file
  FileStamp stamp;              // of file when it was opened

  const double* row(std::size_t i) const { return data + i * width; }  // rows in memory only
};

// A matrix of rows in memory that owner (when given) keeps alive.
inline Matrix rows_in_memory(std::size_t rows, std::size_t width, const double* data,
                             std::shared_ptr<const void> owner = nullptr) {
  return Matrix{rows, width, data, std::move(owner), nullptr, {}, 0, {}};
}

// Rows [first, first + n) of m: where they are in memory, or read from its file into buffer.
// Throws std::runtime_error (changed_while_running) when the file no longer holds them.
const double* read_rows(const Matrix& m, std::size_t first, std::size_t n,
                        std::vector<double>& buffer);

// A digest of the file's header (the bytes before its rows) and of 64 of its rows spread over it,
// first and last among them: with the file's size and times, what tells one cache file from
// another. Throws as read_rows does when the file was cut short.
std::uint64_t sampled_digest(const Matrix& m);

// Throws as read_rows does when m's file is no longer as it was opened (its size, modification
// or status-change time moved; a file replaced by another is as it was): rows read from it
// before this call may be of another version of it.
void check_unchanged(const Matrix& m);
