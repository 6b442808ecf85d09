#pragma once

// Starting the program so that it is killed at the k-th of some system calls, for the tests of
// what a stop at each step of a commit leaves.

#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/mekorot_run.hpp"

// Starts run's program under strace, which kills it at the k-th of calls (a comma-separated list
// of system call names). Returns false when it served instead, never having made a k-th call: it
// is then stopped through the page's button, since a signal would stop only the tracer.
inline bool killed_at(MekorotRun& run, const std::string& calls, int k) {
  const auto script = run.bin / "traced";
  // LeakSanitizer cannot run under a tracer, and says so with its error status.
  write_file(script,
             "#!/bin/sh\nASAN_OPTIONS=exitcode=86:detect_leaks=0 "
             "exec strace -qq -o /dev/null -e trace=" +
                 calls + " -e inject=" + calls + ":signal=KILL:when=" + std::to_string(k) + " " +
                 MEKOROT_BIN + "\n");
  ::chmod(script.c_str(), 0755);
  run.start({}, script.string());
  if (run.wait_listening(std::chrono::seconds(60))) {
    httplib::Client("127.0.0.1", 5000).Post("/quit", "{}", "application/json");
    run.process->wait_exit(std::chrono::seconds(20));
    return false;
  }
  return true;
}
