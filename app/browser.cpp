#include "app/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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
  // The browser gets SIGPIPE back (we ignore it) and never sees the service's key.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;  // the program blocks Ctrl-C for its own watcher; the browser must not
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> environment;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "COHERE_API_KEY=", 15) != 0) environment.push_back(*e);
  }
  environment.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, &actions, &attributes, argv, environment.data()) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawnattr_destroy(&attributes);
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
