#pragma once

// Five books of `rows` short passages with caches of rows x 1024, written into a folder, for the
// whole-program benchmarks.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus/books.hpp"
#include "corpus/npy.hpp"
#include "support/temp_dir.hpp"

struct BenchBooks {
  std::size_t corpus_bytes = 0;
  std::size_t cache_bytes = 0;
};

inline BenchBooks make_bench_books(const std::filesystem::path& folder, std::size_t rows,
                                   std::size_t width = 1024) {
  BenchBooks made;
  std::vector<double> data(rows * width);
  std::uint64_t h = 88172645463325252ull;
  for (auto& x : data) {  // xorshift: values that do not repeat in a pattern the kernel could use
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    x = static_cast<double>(h >> 11) / 9007199254740992.0 - 0.5;
  }
  for (const auto& [key, file, he_name] : BOOK_FILES) {
    std::string text;
    for (std::size_t i = 0; i < rows; ++i) {
      text += "קטע " + std::to_string(i) + " של " + std::string(key) + " ובו כמה מילים\nושורה\n\n";
    }
    write_file(folder / std::string(file), text);
    made.corpus_bytes += text.size();
    write_npy((folder / (std::string(key) + ".npy")).string(),
              rows_in_memory(rows, width, data.data()));
    made.cache_bytes += rows * width * 8;
    data[0] += 1;  // books differ a little
  }
  // Measuring while 4 GB of fresh writes go out to disk would measure the writeback too.
  ::sync();
  std::printf("made 5 books of %zu passages: corpus %.1f MB, caches %.1f MB\n", rows,
              static_cast<double>(made.corpus_bytes) / 1e6,
              static_cast<double>(made.cache_bytes) / 1e6);
  return made;
}
