#pragma once

#include <thread>

#include "retrieval/book_library.hpp"

// On a thread of its own at the lowest priority once the port is open, book by book: makes the
// compact copy of each book's vectors, which searches then read (meanwhile they read the cache
// file), and reports rows that hold values that are not numbers. A failure leaves its book to the
// plain scan, or withdraws it (its file changed), with a line; never the program. Stops early
// when asked.
std::jthread start_cache_warm_up(const BookLibrary& library);

// The pass's thread's name, as ps and top show it: it ends when every copy is made.
inline constexpr const char* WARM_UP_THREAD = "mekorot-warm-up";
