#pragma once

#include <thread>

#include "app/library.hpp"

// On a thread of its own once the port is open, book by book: copies each mapped cache into the
// program's own memory (searches meanwhile read the mapping; once a book is copied no change to
// its file can crash or alter them), which also leaves every vector in memory for the first
// question, and reports rows that hold values that are not numbers. Stops early when asked.
std::jthread start_cache_warm_up(const BookLibrary& library);
