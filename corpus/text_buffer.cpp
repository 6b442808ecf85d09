/*
 * Keeps bytes in mapped pages with a single owner, grown by remapping and unmapped on destruction.
 */
#include "corpus/text_buffer.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

#include "corpus/huge_pages.hpp"

namespace {

std::size_t page_rounded(std::size_t n) {
  constexpr std::size_t page = 4096;
  // 1 gives 4096 and 4097 gives 8192; zero still gets a page, as an empty mapping is refused.
  return n == 0 ? page : (n + page - 1) / page * page;
}

}  // namespace

TextBuffer::TextBuffer(std::size_t wanted)
    : data(map_pages(page_rounded(wanted))), capacity(page_rounded(wanted)) {}

TextBuffer::~TextBuffer() {
  if (data) unmap_pages(data, capacity);
}

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  // The old mapping goes to other, whose destructor unmaps it.
  std::swap(data, other.data);
  std::swap(size, other.size);
  std::swap(capacity, other.capacity);
  return *this;
}

void TextBuffer::reserve(std::size_t new_capacity) {
  new_capacity = page_rounded(new_capacity);
  if (new_capacity <= capacity) return;
  // The mapping may move, so earlier pointers and views into it no longer hold. On failure the
  // buffer stays as it was.
  void* p = ::mremap(data, capacity, new_capacity, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<char*>(p);
  prepare_pages(data + capacity, new_capacity - capacity);
  capacity = new_capacity;
}
