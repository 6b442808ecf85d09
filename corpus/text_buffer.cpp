#include "corpus/text_buffer.hpp"

#include <sys/mman.h>

#include <new>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older glibc headers lack the name
#endif
#include <utility>

namespace {

std::size_t page_rounded(std::size_t n) {
  constexpr std::size_t page = 4096;
  return n == 0 ? page : (n + page - 1) / page * page;
}

// Huge pages make each later pass over a large buffer many times faster here (far fewer
// page-table misses), and filling the pages in one call avoids a fault per page.
void prepare(char* p, std::size_t size) {
  constexpr std::size_t huge_page = 2u << 20;
  if (size >= huge_page) ::madvise(p, size, MADV_HUGEPAGE);
  if (::madvise(p, size, MADV_POPULATE_WRITE) != 0) {
    // Kernels before 5.14: let the first write fault the pages in.
  }
}

}  // namespace

TextBuffer::TextBuffer(std::size_t wanted) : capacity(page_rounded(wanted)) {
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<char*>(p);
  prepare(data, capacity);
}

TextBuffer::~TextBuffer() {
  if (data) ::munmap(data, capacity);
}

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  std::swap(data, other.data);
  std::swap(size, other.size);
  std::swap(capacity, other.capacity);
  return *this;
}

void TextBuffer::reserve(std::size_t new_capacity) {
  new_capacity = page_rounded(new_capacity);
  if (new_capacity <= capacity) return;
  void* p = ::mremap(data, capacity, new_capacity, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<char*>(p);
  prepare(data + capacity, new_capacity - capacity);
  capacity = new_capacity;
}
