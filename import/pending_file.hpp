#pragma once

#include <string>
#include <string_view>

#include "corpus/file_io.hpp"

// A file written under a temporary name beside its final one, so that a reader never sees it
// half-written: prepare() flushes it to disk, and the import's commit renames it into place; a
// file never handed to the commit is removed when the object goes away (a failed import leaves
// nothing behind).
struct PendingFile {
  std::string path, temporary;

  explicit PendingFile(std::string final_path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void append(std::string_view bytes);
  // Writes out what is buffered, so the temporary file holds everything appended.
  void flush();
  // Replaces the first bytes written (a header whose value is known only at the end).
  void overwrite_start(std::string_view bytes);
  // Everything appended, on disk; a full disk fails here, before anything is replaced.
  void prepare();
  // The commit now owns the temporary file: it is no longer removed.
  void hand_over() { committed = true; }

 private:
  FileDescriptor file;
  std::string buffer;
  std::size_t written = 0;
  bool committed = false;
};

// True when both files exist and hold the same bytes.
bool same_contents(const std::string& a, const std::string& b);
