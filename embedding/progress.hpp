#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// Progress of one book's embedding on standard error: a bar redrawn in place on a terminal,
// otherwise a plain line now and then.
struct Progress {
  std::string label;
  std::size_t total = 0;
  std::size_t done = 0;
  std::size_t done_at_start = 0;
  bool terminal = false;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_shown;
};

Progress start_progress(std::string label, std::size_t total, std::size_t already_done);
void advance_progress(Progress& progress, std::size_t newly_done);
void finish_progress(Progress& progress);
