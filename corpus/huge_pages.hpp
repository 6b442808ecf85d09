#pragma once

#include <cstddef>
#include <new>

// Huge pages make each later pass over a large buffer many times faster here (far fewer
// page-table misses), and filling the pages in one call avoids a fault per page: on virtual
// machines a first touch of a fresh 4 KiB page costs more than reading it.
void prepare_pages(char* p, std::size_t size);

// An anonymous mapping of at least size bytes, prepared so; throws std::bad_alloc.
char* map_pages(std::size_t size);
void unmap_pages(char* p, std::size_t size);

// For large vectors that are read over and over: their memory in huge pages.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(std::size_t n) { return reinterpret_cast<T*>(map_pages(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { unmap_pages(reinterpret_cast<char*>(p), n * sizeof(T)); }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};
