#pragma once

#include <cstddef>
#include <string_view>

// A growable byte buffer in an anonymous mapping of huge pages, filled in when made. On
// virtual machines a first touch of a fresh 4 KiB page costs more than reading it, so a 200 MB
// corpus read into a std::string spends most of its time in page faults.
struct TextBuffer {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;

  explicit TextBuffer(std::size_t capacity);
  ~TextBuffer();
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void reserve(std::size_t new_capacity);
  std::string_view view() const { return {data, size}; }
};
