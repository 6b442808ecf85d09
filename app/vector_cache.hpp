#pragma once

#include <functional>
#include <string>

#include "corpus/matrix.hpp"
#include "corpus/passages.hpp"
#include "embedding/document_job.hpp"

// What the cache needs of an embedder: the ending of its cache files and a way to embed a book.
struct DocumentEmbedder {
  std::string
      cache_suffix;  // what ends its cache files: ".npy" (the service), ".local.npy" (built in)
  std::function<void(DocumentJob&)> embed;
  // The width of every vector it makes, when that is fixed (the built-in embedder); 0 when the
  // service decides. A cache of another width was made by an earlier version and is rebuilt.
  std::size_t width = 0;
  // Its rows depend on the whole book (the built-in embedder scales them by the book's longest
  // passage): a changed book is embedded again whole, as a fresh build would embed it.
  bool rows_of_whole_book = false;
};

// The book's vectors: read from `{book}{suffix}` when it exists (and is as wide as the embedder's
// fixed width, if it has one), otherwise embedded (resuming a partial file left by an
// interrupted run) and saved there.
Matrix load_or_create_embeddings(const std::string& book, const PassageList& passages,
                                 const DocumentEmbedder& embedder);
