#include "app/stop_signals.hpp"

#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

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

std::jthread start_stop_watch(httplib::Server& server, std::atomic<bool>& stopped) {
  return std::jthread([&server, &stopped](std::stop_token stop) {
    const sigset_t set = stop_signals();
    const timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      const int signal = sigtimedwait(&set, nullptr, &tick);
      if (signal < 0) continue;  // the tick, or an interruption
      std::cerr << "mekorot: stopped by " << (signal == SIGINT ? "Ctrl-C" : "SIGTERM") << std::endl;
      stopped = true;
      if (!server.is_running()) std::_Exit(0);  // still loading: nothing to close
      server.stop();
      return;
    }
  });
}
