#pragma once

#include <functional>
#include <string>

#include "corpus/matrix.hpp"
#include "corpus/passages.hpp"
#include "embedding/document_job.hpp"

// What the cache needs of an embedder: the ending of its cache files and a way to embed a book.
struct DocumentEmbedder {
  std::string cache_suffix;  // what ends its cache files: ".npy"
  std::function<void(DocumentJob&)> embed;
};

// The book's vectors: read from `{book}{suffix}` when it exists, otherwise embedded (resuming a
// partial file left by an interrupted run) and saved there.
Matrix load_or_create_embeddings(const std::string& book, const PassageList& passages,
                                 const DocumentEmbedder& embedder);
