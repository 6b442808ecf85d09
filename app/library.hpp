#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corpus/matrix.hpp"
#include "corpus/passage_refs.hpp"
#include "corpus/passages.hpp"
#include "corpus/vector_cache.hpp"

// A map from book key that keeps insertion order (the table order). Five entries: a linear
// look-up is the fastest there is.
template <class T>
using BookMap = std::vector<std::pair<std::string, T>>;

template <class T>
const T* find_book(const BookMap<T>& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

struct BookLibrary {
  BookMap<PassageList> all_chunks;
  BookMap<Matrix> all_embeddings;
  BookMap<PassageRefs> all_refs;  // empty for a book without its places file
  std::string cache_suffix;       // of the cache files the vectors came from, for messages
};

// Loads every book of BOOK_FILES in table order from the working directory, each with its
// vectors and, when its {book}.refs is there, the place of each passage; one book finished (its
// cache written) before the next begins.
BookLibrary build_library(const DocumentEmbedder& embedder);
