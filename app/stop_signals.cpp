/*
 * Turns SIGINT and SIGTERM into a stop request. Once blocked they stay pending until the watcher
 * takes one with sigtimedwait, and its request on the shared stop source wakes wait_for_stop.
 */
#include "app/stop_signals.hpp"

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::jthread start_stop_watch(std::stop_source& stopping, const std::atomic<bool>& serving) {
  return std::jthread([&stopping, &serving](std::stop_token stop) {
    const sigset_t set = stop_signals();
    // A stop request does not wake sigtimedwait, so destroying the watcher's thread can wait up to
    // this 200 ms.
    const timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      const int signal = sigtimedwait(&set, nullptr, &tick);
      if (signal < 0) continue;  // the tick, or an interruption
      std::cerr << "mekorot: stopped by " << (signal == SIGINT ? "Ctrl-C" : "SIGTERM") << std::endl;
      if (!serving) std::_Exit(0);  // still loading: nothing to close
      stopping.request_stop();
      return;
    }
  });
}

void wait_for_stop(std::stop_token stop) {
  std::mutex waiting;
  std::condition_variable_any wake;
  std::unique_lock lock(waiting);
  // The predicate stays false, so only the stop token ends the wait.
  wake.wait(lock, stop, [] { return false; });
}
