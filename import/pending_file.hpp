#pragma once

#include <string>
#include <string_view>

#include "corpus/file_io.hpp"

// A file written under a temporary name beside its final one, so that a reader never sees it
// half-written: commit() flushes it to disk and renames it into place; a file never committed is
// removed when the object goes away (a failed import leaves nothing behind).
struct PendingFile {
  std::string path, temporary;

  explicit PendingFile(std::string final_path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void append(std::string_view bytes);
  // Writes out what is buffered, so the temporary file holds everything appended.
  void flush();
  void commit();

 private:
  FileDescriptor file;
  std::string buffer;
  std::size_t written = 0;
  bool committed = false;
};

// True when both files exist and hold the same bytes.
bool same_contents(const std::string& a, const std::string& b);
