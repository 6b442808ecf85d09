#include "app/library.hpp"

#include "app/books.hpp"
#include "corpus/passages.hpp"

BookLibrary build_library() {
  BookLibrary library;
  for (const auto& [key, file] : BOOK_FILES) {
    auto passages = load_corpus(std::string(file));
    library.all_chunks.emplace_back(key, std::move(passages));
    library.all_embeddings.emplace_back(key, Matrix{});
  }
  return library;
}
