#pragma once

#include <thread>

#include "app/library.hpp"

// On a thread of its own at the lowest priority once the port is open, book by book: makes the
// compact copy of each book's vectors, which searches then read (meanwhile they read the mapped
// cache; once a book's copy is made no change to its file can crash them or alter an answer
// unsaid), and reports rows that hold values that are not numbers. Stops early when asked.
std::jthread start_cache_warm_up(const BookLibrary& library);

// The pass's thread's name, as ps and top show it: it ends when every copy is made.
inline constexpr const char* WARM_UP_THREAD = "mekorot-warm-up";
