#include "web/request_deadline.hpp"

#include <sys/socket.h>

#include <condition_variable>

namespace {

constexpr std::chrono::milliseconds TICK{250};

// Shutting the socket down, not closing it, leaves the descriptor to the server: it reads the
// end of the stream and closes the connection in its own time, so no descriptor is closed
// twice or reused under it.
void cut_late_connections(RequestDeadlines& deadlines) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(deadlines.mutex);
  for (auto& [connection, clock] : deadlines.clocks) {
    if (clock.running && clock.deadline < now) {
      ::shutdown(clock.socket, SHUT_RDWR);
      clock.running = false;
    }
  }
}

}  // namespace

RequestDeadlines::RequestDeadlines(std::chrono::milliseconds allowed)
    : allowed(allowed), watch([this](std::stop_token stop) {
        std::mutex sleeping;
        std::condition_variable_any wake;
        std::unique_lock lock(sleeping);
        while (!wake.wait_for(lock, stop, TICK, [] { return false; }) && !stop.stop_requested()) {
          cut_late_connections(*this);
        }
      }) {}

void deadline_start(RequestDeadlines& deadlines, const void* connection, int socket) {
  const std::lock_guard lock(deadlines.mutex);
  deadlines.clocks[connection] = {socket, std::chrono::steady_clock::now() + deadlines.allowed,
                                  true};
}

void deadline_restart(RequestDeadlines& deadlines, const void* connection) {
  const std::lock_guard lock(deadlines.mutex);
  const auto found = deadlines.clocks.find(connection);
  if (found == deadlines.clocks.end()) return;
  found->second.deadline = std::chrono::steady_clock::now() + deadlines.allowed;
  found->second.running = true;
}

void deadline_stop(RequestDeadlines& deadlines, const void* connection) {
  const std::lock_guard lock(deadlines.mutex);
  const auto found = deadlines.clocks.find(connection);
  if (found != deadlines.clocks.end()) found->second.running = false;
}

void deadline_forget(RequestDeadlines& deadlines, const void* connection) {
  const std::lock_guard lock(deadlines.mutex);
  deadlines.clocks.erase(connection);
}
