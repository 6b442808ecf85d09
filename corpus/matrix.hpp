#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>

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

// A book's vectors: row i belongs to passage i. Row-major doubles that owner keeps alive
// (a mapping of the cache file, or the program's own memory); copying a Matrix shares them.
struct Matrix {
  std::size_t rows = 0;
  std::size_t width = 0;
  const double* data = nullptr;
  std::shared_ptr<const void> owner;
  // The cache file the data is a mapping of, and its stamp when mapped; empty when the data is
  // the program's own.
  std::string mapped_file;
  FileStamp stamp;

  const double* row(std::size_t i) const { return data + i * width; }
};
