#pragma once

#include <memory>

#include "app/vector_cache.hpp"
#include "embedding/cohere_client.hpp"
#include "retrieval/ranking.hpp"

// How passages and questions get their vectors for this run: through the service when a key is
// set, otherwise through the built-in offline embedder (with caches of their own).
struct Embedders {
  std::unique_ptr<EmbeddingClient> client;  // none when offline
  DocumentEmbedder documents;
  QueryEmbedder query;
};

// The offline mode's questions: their vectors, and their exact score over a passage's words.
QueryEmbedder offline_query_embedder();

// Reads the settings from the environment; without a key, says on stderr that the offline
// mode is on.
Embedders choose_embedders();
