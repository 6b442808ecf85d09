#include "app/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "app/settings.hpp"

extern char** environ;

void open_browser() noexcept {
  // Spawned directly, never through a shell; its output would mix with our status lines.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  char program[] = "xdg-open";
  char url[64];
  std::snprintf(url, sizeof url, "%s", PAGE_URL);
  char* argv[] = {program, url, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

std::jthread start_browser_timer(std::chrono::milliseconds delay) {
  return std::jthread([delay](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    if (!wake.wait_for(lock, stop, delay, [] { return false; })) {
      if (!stop.stop_requested()) open_browser();
    }
  });
}
