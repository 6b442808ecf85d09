#pragma once

#include <thread>

#include "app/library.hpp"

// Reads every vector once on a thread of its own, so that the first question after start-up
// finds the mapped caches in memory and is as fast as the rest, and reports rows that hold
// values that are not numbers. Stops early when asked.
std::jthread start_cache_warm_up(const BookLibrary& library);
