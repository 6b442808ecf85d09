/*
 * Reports on standard error how far a job has come, how fast it goes and how long is left. A
 * caller starts a Progress, advances it as work completes and finishes it at the end. The struct
 * holds all the state, and each display stamps last_shown, which spaces out the next one.
 */
#include "embedding/progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto TERMINAL_INTERVAL = std::chrono::milliseconds(200);
constexpr auto LOG_INTERVAL = std::chrono::seconds(10);

// Rounds to the nearest second first, so 59.6 gives "1:00"; 3725 gives "1:02:05".
std::string duration_text(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

void show(Progress& p, bool final_line) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - p.started).count();
  // Passages done before the start are left out, or a resumed job would look too fast and its time
  // left too short.
  const double rate = elapsed > 0 ? static_cast<double>(p.done - p.done_at_start) / elapsed : 0;
  const std::string left =
      rate > 0 ? duration_text(static_cast<double>(p.total - p.done) / rate) : "?";
  if (p.terminal) {
    constexpr int width = 30;
    // Multiplies before dividing, as integers: 50 of 200 fills 30 * 50 / 200 = 7 cells. A total of
    // zero shows a full bar.
    const int filled = p.total ? static_cast<int>(width * p.done / p.total) : width;
    std::fprintf(stderr, "\r%s [%.*s%*s] %zu/%zu passages, %.0f/s, %s left\x1b[K", p.label.c_str(),
                 filled, "##############################", width - filled, "", p.done, p.total,
                 rate, left.c_str());
    if (final_line) std::fputc('\n', stderr);
  } else {
    std::fprintf(stderr, "mekorot: %s: %zu of %zu passages embedded (%.0f/s, %s left)\n",
                 p.label.c_str(), p.done, p.total, rate, left.c_str());
  }
  std::fflush(stderr);
  p.last_shown = Clock::now();
}

}  // namespace

Progress start_progress(std::string label, std::size_t total, std::size_t already_done) {
  const auto now = Clock::now();
  Progress p{std::move(label),           total, already_done, already_done,
             isatty(STDERR_FILENO) == 1, now,   now};
  if (p.terminal) show(p, false);
  return p;
}

void advance_progress(Progress& p, std::size_t newly_done) {
  p.done += newly_done;
  if (Clock::now() - p.last_shown >= (p.terminal ? TERMINAL_INTERVAL : LOG_INTERVAL)) {
    show(p, false);
  }
}

void finish_progress(Progress& p) {
  // Off a terminal, a job that ends within ten seconds prints nothing.
  if (p.terminal || Clock::now() - p.started >= LOG_INTERVAL) show(p, true);
}
