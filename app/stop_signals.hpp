#pragma once

#include <httplib.h>

#include <atomic>
#include <thread>

// Blocks Ctrl-C (SIGINT) and SIGTERM on the calling thread and every thread it starts later, so
// that they reach only the watcher below. Call first thing in main.
void block_stop_signals();

// Waits for Ctrl-C or SIGTERM on a thread of its own; when one comes it says so on stderr, sets
// stopped and stops the server, or, while the books are still loading, ends the program at once
// (what loading leaves on disk is made to be resumed). Exit status 0 either way.
std::jthread start_stop_watch(httplib::Server& server, std::atomic<bool>& stopped);
