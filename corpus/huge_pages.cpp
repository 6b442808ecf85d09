#include "corpus/huge_pages.hpp"

#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older glibc headers lack the name
#endif

void prepare_pages(char* p, std::size_t size) {
  constexpr std::size_t huge_page = 2u << 20;
  if (size >= huge_page) ::madvise(p, size, MADV_HUGEPAGE);
  if (::madvise(p, size, MADV_POPULATE_WRITE) != 0) {
    // Kernels before 5.14: let the first write fault the pages in.
  }
}

char* map_pages(std::size_t size) {
  void* p = ::mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  prepare_pages(static_cast<char*>(p), size);
  return static_cast<char*>(p);
}

void unmap_pages(char* p, std::size_t size) { ::munmap(p, size == 0 ? 1 : size); }
