/*
 * Replaces global new and delete with malloc and free, throwing from a set size up.
 */
#include "support/failing_allocations.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

std::atomic<std::size_t> failing_allocations_from{SIZE_MAX};

void* operator new(std::size_t size) {
  if (size >= failing_allocations_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, which would read as exhaustion.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
