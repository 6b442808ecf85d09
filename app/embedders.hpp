#pragma once

#include <memory>
#include <optional>

#include "app/vector_cache.hpp"
#include "embedding/cohere_client.hpp"
#include "retrieval/ranking.hpp"

// How passages and questions are searched in this run: by their vectors from the service when a
// key is set, otherwise by the books' term indexes.
struct Embedders {
  std::unique_ptr<EmbeddingClient> client;    // none when offline
  std::optional<DocumentEmbedder> documents;  // none when offline
  QueryEmbedder query;
};

// The offline mode's questions: searched by the index, then by their exact score over a
// passage's words.
QueryEmbedder offline_query_embedder();

// Reads the settings from the environment; without a key, says on stderr that the offline
// mode is on.
Embedders choose_embedders();
