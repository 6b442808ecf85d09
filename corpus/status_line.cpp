/*
 * Writes each line, its line feed and the flush under one lock, so threads' lines do not mix.
 */
#include "corpus/status_line.hpp"

#include <cstdio>
#include <mutex>

void print_status(std::string_view line) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
