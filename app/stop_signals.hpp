#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

// Blocks Ctrl-C (SIGINT) and SIGTERM on the calling thread and every thread it starts later, so
// that they reach only the watcher below. Call first thing in main.
void block_stop_signals();

// Waits for Ctrl-C or SIGTERM on a thread of its own; when one comes it says so on stderr and
// asks stop to stop, or, while the books are still loading (serving false), ends the program at
// once (what loading leaves on disk is made to be resumed). Exit status 0 either way.
std::jthread start_stop_watch(std::stop_source& stop, const std::atomic<bool>& serving);

// Returns once stop has been asked for.
void wait_for_stop(std::stop_token stop);
