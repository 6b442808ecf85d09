#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// A fast 64-bit hash of bytes, stable across machines and builds (files store it). Not for
// adversaries: it tells a partial file's own data and passages from others.
struct ContentHash {
  std::uint64_t state;

  explicit ContentHash(std::uint64_t seed = 0x243F6A8885A308D3ull) : state(seed) {}

  void add_word(std::uint64_t v) {
    state ^= v * 0x9E3779B97F4A7C15ull;
    state = ((state << 31) | (state >> 33)) * 0xBF58476D1CE4E5B9ull;
  }

  void add(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    add_word(size);
    for (; size >= 8; p += 8, size -= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      add_word(v);
    }
    std::uint64_t tail = 0;
    if (size > 0) std::memcpy(&tail, p, size);  // p may be null when size is 0
    add_word(tail);
  }

  void add(std::string_view text) { add(text.data(), text.size()); }

  std::uint64_t digest() const {
    std::uint64_t h = state;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
  }
};
