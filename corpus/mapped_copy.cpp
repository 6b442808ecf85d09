#include "corpus/mapped_copy.hpp"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Volatile, and fenced below: the compiler knows memcpy does not read it and would otherwise drop
// the stores around the copy.
thread_local sigjmp_buf* volatile guarded = nullptr;

// A SIGBUS on a thread inside copy_from_mapping ends the copy; anywhere else it does what it
// always does, since the handler steps aside and the fault comes again.
void on_bus_error(int signal) {
  if (sigjmp_buf* jump = guarded) siglongjmp(*jump, 1);
  ::signal(signal, SIG_DFL);
}

}  // namespace

bool copy_from_mapping(void* to, const void* from, std::size_t size) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
  });
  sigjmp_buf jump;
  // Nothing with a destructor lives between here and the copy: leaving by the jump is clean.
  if (sigsetjmp(jump, 1) != 0) {
    guarded = nullptr;
    return false;
  }
  guarded = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, size);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guarded = nullptr;
  return true;
}
