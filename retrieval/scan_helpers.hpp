#pragma once

#include <cstddef>
#include <functional>

// Runs work on the calling thread and on up to `helpers` of the program's scan helpers at once,
// and returns when the caller's run and every helper run that started have returned; a helper
// that comes to it after that skips it. The helpers, one fewer than the cores, are started once
// and shared by every search, so however many searches run, the threads they use stay bounded.
// work must split its task so that any number of runs (one or more) completes it. When a run
// throws, the first exception is rethrown here once every run has returned.
void run_with_helpers(std::size_t helpers, const std::function<void()>& work);

// How many helpers there are.
std::size_t scan_helper_count();
