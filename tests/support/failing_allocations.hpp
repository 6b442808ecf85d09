#pragma once

#include <atomic>
#include <cstddef>

// While set below SIZE_MAX, every operator new of at least this many bytes throws
// std::bad_alloc, as with too little memory (tests/support/failing_allocations.cpp replaces it).
extern std::atomic<std::size_t> failing_allocations_from;
