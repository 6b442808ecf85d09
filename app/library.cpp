#include "app/library.hpp"

#include "app/books.hpp"
#include "corpus/passages.hpp"

BookLibrary build_library(const DocumentEmbedder& embedder) {
  BookLibrary library;
  library.cache_suffix = embedder.cache_suffix;
  for (const auto& [key, file] : BOOK_FILES) {
    const std::string book(key);
    PassageList passages = load_corpus(std::string(file));
    Matrix matrix = load_or_create_embeddings(book, passages, embedder);
    library.all_refs.emplace_back(book, load_passage_refs(book + ".refs", passages.size()));
    library.all_chunks.emplace_back(book, std::move(passages));
    library.all_embeddings.emplace_back(book, BookVectors(std::move(matrix)));
  }
  return library;
}
