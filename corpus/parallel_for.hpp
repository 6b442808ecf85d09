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

// Calls body(begin, end, run) for chunks of `chunk` items that together cover [0, n), on up to
// `runs` runs at once (the caller and runs - 1 helpers; 0: the caller and every helper). Runs
// take chunks from a shared counter, so a helper that comes late (busy with another search)
// leaves its share to the others; run numbers each run from 0, below runs, for results of its
// own. Exceptions as run_with_helpers.
void parallel_for(
    std::size_t n, std::size_t chunk, std::size_t runs,
    const std::function<void(std::size_t begin, std::size_t end, std::size_t run)>& body);
