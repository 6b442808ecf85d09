#include "corpus/text_buffer.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace {

std::size_t page_rounded(std::size_t n) {
  constexpr std::size_t page = 4096;
  return n == 0 ? page : (n + page - 1) / page * page;
}

}  // namespace

TextBuffer::TextBuffer(std::size_t wanted) : capacity(page_rounded(wanted)) {
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<char*>(p);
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
  capacity = new_capacity;
}
